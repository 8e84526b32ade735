// The application root: the session for the stored deck count (rebuilt when it changes), the
// settings bound to it, desktop file drops onto the deck under the pointer, the unload guard, the
// masthead and the application's dialogs.

import { Show, createEffect, createSignal, on, onCleanup, onMount } from 'solid-js';
import { isDesktop, subscribeDesktopDrop } from '../../engine/desktop';
import { createSession, rememberDeckStates, type Session } from '../../engine/session';
import { settings, toMixerRoute, type IoSettings } from '../../engine/settings';
import { jobs } from '../../library/jobs';
import { pickAudioFiles } from '../explorer/files';
import { UpdateDialog } from '../update/UpdateDialog';
import { updates } from '../update/service';
import { AppLayout } from './AppLayout';
import type { MobilePage } from './pages';

/** The anchors whose stored routes reach the session: the fixed ones and each deck's two. */
export function knownAnchors(deckIds: readonly string[]): Set<string> {
  return new Set(['mix:out', 'monitor', 'mix:in', 'fx1:out', 'fx2:out', 'fx:out', ...deckIds.flatMap((id) => [`${id}:out`, `${id}:in`])]);
}

/** The deck id of the element at a window position or of its nearest ancestor that names one. */
export function deckAtPoint(x: number, y: number): string | null {
  return document.elementFromPoint(x, y)?.closest('[data-deck]')?.getAttribute('data-deck') ?? null;
}

/** Whether leaving the page would lose something: a deck holds a track or plays. */
export function sessionHoldsTracks(s: Session | null): boolean {
  return s !== null && s.snapshot().decks.some((d) => d.track !== null || d.state === 'playing');
}

function applyIo(s: Session, io: IoSettings): void {
  const anchors = knownAnchors(s.decks.map((d) => d.id));
  for (const [anchor, route] of Object.entries(io.routes)) if (anchors.has(anchor)) s.setIORoute(anchor, toMixerRoute(route));
  for (const [deck, source] of Object.entries(io.deckSources)) if (s.decks.some((d) => d.id === deck)) s.setDeckSource(deck, source);
}

export function AppRoot() {
  const store = settings();
  const [session, setSession] = createSignal<Session | null>(null);
  const [dragDeck, setDragDeck] = createSignal<string | null>(null);
  const [mobilePage, setMobilePage] = createSignal<MobilePage>('t1');
  const [updateOpen, setUpdateOpen] = createSignal(false);

  const onBeforeUnload = (e: BeforeUnloadEvent) => {
    if (!sessionHoldsTracks(session())) return;
    e.preventDefault();
    e.returnValue = '';
  };
  window.addEventListener('beforeunload', onBeforeUnload);
  onCleanup(() => window.removeEventListener('beforeunload', onBeforeUnload));

  onMount(() => updates.startUpdateService(store.updateCheck.get()));
  createEffect(() => {
    if (updates.promptVersion() !== null) setUpdateOpen(true);
  });

  // Sessions follow the deck count; the old one is saved and disposed of before the next starts.
  let turn: Promise<void> = Promise.resolve();
  const retire = async (old: Session) => {
    rememberDeckStates(old);
    await old.dispose();
    jobs.abandonJobs();
  };
  let alive = true;
  createEffect(
    on(
      () => store.deckCount.get(),
      (deckCount) => {
        turn = turn.then(async () => {
          const old = session();
          if (old) {
            setSession(null);
            await retire(old);
          }
          if (!alive) return;
          try {
            setSession(
              createSession({
                deckCount,
                syncScope: store.syncScope.get(),
                curve: store.crossfadeCurve.get(),
                bands: store.eqBands.get(),
                io: store.io(),
              }),
            );
          } catch (e) {
            // A page without an audio back end (a plain browser for now) runs without a session.
            console.warn('[morva] no session:', e);
          }
        });
      },
    ),
  );
  onCleanup(() => {
    alive = false;
    const last = session();
    if (last) void retire(last);
  });

  createEffect(on(() => store.syncScope.get(), (v) => session()?.setSyncScope(v), { defer: true }));
  createEffect(on(() => store.crossfadeCurve.get(), (v) => session()?.setCrossfadeCurve(v), { defer: true }));
  createEffect(on(() => store.eqBands.get(), (v) => session()?.setEqBands(v), { defer: true }));
  createEffect(
    on(
      () => store.io(),
      (io) => {
        const s = session();
        if (s) applyIo(s, io);
      },
      { defer: true },
    ),
  );

  const readLatency = (s: Session) =>
    s.getNativeLatency().then(
      (report) => {
        if (session() === s) store.nativeLatency.set(report);
      },
      () => {},
    );
  createEffect(
    on([() => store.nativeBuffer.get(), session], ([value, s]) => {
      if (!s) return;
      s.setNativeBufferSize(value === 'auto' ? null : value).catch(() => {
        if (store.nativeBuffer.get() === value) store.nativeBuffer.set('auto');
      });
      void readLatency(s);
    }),
  );
  createEffect(
    on(
      () => store.io().routes['mix:out']?.device ?? '',
      () => {
        const s = session();
        if (s) void readLatency(s);
      },
      { defer: true },
    ),
  );
  createEffect(
    on(session, (s) => {
      if (!s) return;
      const stop = subscribeDesktopDrop({
        onHover: (x, y) => setDragDeck(deckAtPoint(x, y)),
        onLeave: () => setDragDeck(null),
        onDrop: (files, x, y) => {
          setDragDeck(null);
          const deck = deckAtPoint(x, y);
          if (deck) void s.drop(deck, files);
        },
      });
      onCleanup(stop);
    }),
  );

  // Without an explorer a deck's open button picks audio files directly.
  const openFile = (s: Session, index: number) => {
    const deck = s.decks[index - 1];
    void pickAudioFiles()?.then((files) => {
      if (deck && files && files.length > 0) void s.drop(deck.id, files);
    });
  };

  return (
    <div class="dj-root app">
      <header class="app__masthead">
        <h1 class="app__title">Morva</h1>
        <div class="app__mast-right" />
      </header>
      <Show when={session()}>
        {(s) => (
          <div class="app__body">
            <AppLayout
              session={s()}
              dragDeck={dragDeck()}
              mobilePage={mobilePage()}
              setMobilePage={setMobilePage}
              onOpenFile={(index) => openFile(s(), index)}
            />
          </div>
        )}
      </Show>
      <Show when={!isDesktop() && !session()}>
        <p class="app__notice">Playback runs in the Morva desktop application; this browser has no audio engine yet.</p>
      </Show>
      <Show when={updateOpen()}>
        <UpdateDialog
          updateState={updates.state}
          updateInfo={updates.info}
          updateProgress={updates.progress}
          onDownload={() => updates.downloadUpdate()}
          onRelaunch={() => updates.relaunchIntoUpdate()}
          onRetry={() => updates.checkForUpdate('manual')}
          onDismiss={() => {
            updates.dismissUpdatePrompt();
            setUpdateOpen(false);
          }}
          onIgnoreVersion={(v) => {
            updates.ignoreVersion(v);
            setUpdateOpen(false);
          }}
        />
      </Show>
    </div>
  );
}
