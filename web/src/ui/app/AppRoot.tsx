// The application root: the session for the stored deck count (rebuilt when it changes), the
// settings bound to it, desktop file drops onto the deck under the pointer, the unload guard, the
// masthead, the explorer pane and the application's dialogs.

import { Show, createEffect, createMemo, createSignal, getOwner, on, onCleanup, onMount, runWithOwner, untrack } from 'solid-js';
import { isDesktop, subscribeDesktopDrop } from '../../engine/desktop';
import { animationFrames, createSession, currentLibraryProvider, rememberDeckStates, type Session } from '../../engine/session';
import { settings, toMixerRoute, type IoSettings, type StoredRoute } from '../../engine/settings';
import { jobs } from '../../library/jobs';
import { createExplorerController, type Entry, type ExplorerController } from '../explorer/controller';
import { startTrackDrag } from '../explorer/drag';
import type { DeckInfo } from '../explorer/ExplorerPanel';
import { hasDirectoryPicker, pickAudioFiles } from '../explorer/files';
import { ConfirmModal } from '../dialogs/ConfirmModal';
import { consumeUpdateFlag, whatsNew, type Release } from '../dialogs/release-notes';
import { panelShortcut } from '../panels/panel-shortcuts';
import type { SettingsPageId } from '../settings/SettingsDialog';
import { Button } from '../widgets/Button';
import { frameLater } from '../widgets/fields';
import { pageStorage, updates } from '../update/service';
import { getVersion } from '@morva/shell/app';
import { AppLayout } from './AppLayout';
import {
  afterFirstFrame,
  EngineStateConsole,
  ExplorerPanel,
  JobsPanel,
  loadControllerRuntime,
  SettingsDialog,
  StateMachinePanel,
  UpdateDialog,
  WhatsNewDialog,
} from './late-parts';
import type { MicPermission } from '../../engine/wire';
import type { AppHooks } from '../../midi/executor';
import type { ControllerRuntime } from '../../midi/runtime';
import { midiPageProps } from './midi-page';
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

/** The explorer exists inside the shell and in any page that can pick folders or files. */
function explorerAvailable(): boolean {
  return isDesktop() || hasDirectoryPicker() || typeof document !== 'undefined';
}

/** What the explorer panel shows of each deck; equal while nothing it shows has changed. */
function deckInfos(s: Session): DeckInfo[] {
  return s.snapshot().decks.map((d, i) => ({
    index: i + 1,
    state: d.track === null ? 'empty' : d.state === 'playing' ? 'playing' : 'stopped',
    position: d.position,
    duration: d.track?.audio.duration ?? 0,
  }));
}
const atTrackEnd = (d: DeckInfo) => d.duration - d.position <= 0.5;
function sameDeckInfos(a: DeckInfo[], b: DeckInfo[]): boolean {
  return a.length === b.length && a.every((d, i) => d.state === b[i]!.state && atTrackEnd(d) === atTrackEnd(b[i]!));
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
  const [releaseNotes, setReleaseNotes] = createSignal<Release[] | null>(null);
  const [settingsPage, setSettingsPage] = createSignal<SettingsPageId | null>(null);
  const [consoleOpen, setConsoleOpen] = createSignal(false);
  const [machineOpen, setMachineOpen] = createSignal(false);
  const [jobsOpen, setJobsOpen] = createSignal(false);
  // The masthead's count of running jobs changes a frame after the jobs do. A load starts and ends
  // its job in the task that changes its deck, and WebKit's software drawing repaints most of the
  // window when one frame lays out both the masthead and a deck; a frame apart, each repaints its
  // own box.
  const runningJobs = frameLater(jobs.runningCount, animationFrames);
  const [pendingDeckCount, setPendingDeckCount] = createSignal<2 | 4 | null>(null);
  const [micPermission, setMicPermission] = createSignal<MicPermission | null>(null);
  const [explorerOpen, setExplorerOpen] = createSignal(false);
  const [pendingReplacement, setPendingReplacement] = createSignal<{ entry: Entry; deckIndex: number } | null>(null);
  // The explorer's controller opens its database when it is made: at its first use, which is
  // after the first frame at the latest.
  const owner = getOwner();
  let explorerController: ExplorerController | null | undefined;
  const explorer = (): ExplorerController | null => {
    explorerController ??= explorerAvailable()
      ? untrack(() => runWithOwner(owner, () => createExplorerController({ provider: currentLibraryProvider, desktop: isDesktop() })) ?? null)
      : null;
    return explorerController;
  };

  const onBeforeUnload = (e: BeforeUnloadEvent) => {
    if (!sessionHoldsTracks(session())) return;
    e.preventDefault();
    e.returnValue = '';
  };
  window.addEventListener('beforeunload', onBeforeUnload);
  onCleanup(() => window.removeEventListener('beforeunload', onBeforeUnload));

  // The library, the update check and "What's new" start once the deck grid is on screen.
  onMount(() =>
    afterFirstFrame(() => {
      if (!alive) return;
      void explorer()?.start();
      updates.startUpdateService(store.updateCheck.get());
      void consumeUpdateFlag({ storage: pageStorage(), desktop: isDesktop(), appVersion: getVersion }).then((from) =>
        setReleaseNotes(whatsNew(from)),
      );
    }),
  );
  // The automatic prompt waits while "What's new" is shown (an empty list counts as none).
  createEffect(() => {
    if (updates.promptVersion() !== null && releaseNotes() === null) setUpdateOpen(true);
  });
  createEffect(on(settingsPage, (page) => page !== null && void store.refreshDevices()));

  const onKey = (e: KeyboardEvent) => {
    const panel = panelShortcut(e);
    if (panel === 'console') setConsoleOpen((v) => !v);
    else if (panel === 'machine') setMachineOpen((v) => !v);
  };
  window.addEventListener('keydown', onKey);
  onCleanup(() => window.removeEventListener('keydown', onKey));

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
      s.getMicPermission().then(
        (p) => {
          if (session() === s) setMicPermission(p);
        },
        () => {},
      );
    }),
  );

  // An explorer entry's file onto a deck, without asking.
  const loadEntry = async (entry: Entry, deckId: string) => {
    const s = session();
    const ex = explorer();
    if (!ex || !entry.ref || !s?.decks.some((d) => d.id === deckId)) return;
    const file = await ex.fileFor(entry.ref);
    if (file && session() === s) await s.drop(deckId, [file]);
  };
  const deckIdAt = (index: number) => session()?.decks[index - 1]?.id ?? null;
  const loadTo = (entry: Entry, deckIndex: number) => {
    const deck = session()?.decks[deckIndex - 1];
    if (!deck) return;
    if (deck.snapshot().state === 'playing') setPendingReplacement({ entry, deckIndex });
    else void loadEntry(entry, deck.id);
  };
  const dragEntry = (entry: Entry, x: number, y: number) =>
    startTrackDrag(entry.name, x, y, {
      onMove: (mx, my) => setDragDeck(deckAtPoint(mx, my)),
      onCancel: () => setDragDeck(null),
      onDrop: (dx, dy) => {
        setDragDeck(null);
        const deck = deckAtPoint(dx, dy);
        if (deck) void loadEntry(entry, deck);
      },
    });
  const analyzeEntryFile = async (ref: string, rootId?: string, relPath?: string) => {
    const s = session();
    const ex = explorer();
    if (!ex || !s || rootId === undefined || relPath === undefined) return;
    try {
      const file = await ex.fileFor(ref);
      if (!file) throw new Error(`cannot read ${relPath}`);
      await s.analyzeFile({ file, rootId, relPath });
    } catch (e) {
      console.error('[morva] analyze file failed:', e);
      jobs.recordJobFailure('analysis', `analyze "${relPath}"`, e);
    }
  };
  const generateCrate = async (name: string, itemIds: string[]) => {
    const library = session()?.library;
    if (!library || itemIds.length === 0) return;
    try {
      const existing = (await library.listCrates()).find((c) => c.name === name);
      const id = existing?.id ?? (await library.createCrate(name));
      if (!id) return;
      await library.addTracksToCrate(id, itemIds);
      const n = itemIds.length;
      jobs.logActivity(
        `playlist « ${name} » generated from the folder — ${n} track${n > 1 ? 's' : ''}${existing ? ' (existing crate enriched)' : ''}`,
      );
    } catch (e) {
      console.error('[morva] generate playlist failed:', e);
    }
  };

  // Each session has its own controller runtime; the stored settings carry everything over.
  const [runtime, setRuntime] = createSignal<ControllerRuntime | null>(null);
  const hooks: AppHooks = {
    openSettings: () => setSettingsPage('display'),
    openExplorer: () => setExplorerOpen(explorer() !== null),
    closeExplorer: () => setExplorerOpen(false),
    explorerStep: (count) => explorer()?.step(count),
    explorerEnter: () => {
      const ex = explorer();
      const entry = ex?.selectedEntry();
      if (ex && entry) void ex.enter(entry);
    },
    explorerLeave: () => {
      const ex = explorer();
      if (ex?.canGoUp()) void ex.goUp();
      else setExplorerOpen(false);
    },
    loadSelected: (deckId) => {
      const entry = explorer()?.selectedEntry();
      if (entry && entry.isAudio && !entry.isDirectory) void loadEntry(entry, deckId);
    },
  };
  createEffect(
    on(session, (s) => {
      if (!s) return;
      let rt: ControllerRuntime | null = null;
      let current = true;
      afterFirstFrame(() => {
        if (!current) return;
        loadControllerRuntime().then(
          ({ createSessionRuntime, NativeMidiAccess }) => {
            if (!current) return;
            rt = createSessionRuntime(s, {
              store,
              phaseMode: store.phaseMode.get,
              hooks,
              ...(isDesktop() ? { access: new NativeMidiAccess() } : {}),
            });
            setRuntime(rt);
          },
          (e) => console.error('[morva] controller runtime failed to load:', e),
        );
      });
      onCleanup(() => {
        current = false;
        setRuntime(null);
        rt?.dispose();
      });
    }),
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

  const decksShown = createMemo(() => {
    const s = session();
    return s ? deckInfos(s) : [];
  }, [], { equals: sameDeckInfos });

  // A deck count that would drop loaded tracks is asked first.
  const requestDeckCount = (n: 2 | 4) => {
    const s = session();
    if (n === store.deckCount.get()) return;
    if (s && s.decks.some((d) => d.snapshot().track !== null)) setPendingDeckCount(n);
    else store.deckCount.set(n);
  };
  const setRoute = (anchor: string, change: Partial<StoredRoute>): boolean => {
    const s = session();
    if (!s) return false;
    const merged: StoredRoute = { device: 'default', left: 0, right: 1, ...store.io().routes[anchor], ...change };
    if (!s.setIORoute(anchor, toMixerRoute(merged))) return false;
    store.setRoute(anchor, merged);
    return true;
  };
  const requestMic = () => {
    const s = session();
    if (!s) return;
    s.requestMicPermission().then(
      (answer) => {
        if (answer !== null) setMicPermission(answer);
      },
      () => void s.getMicPermission().then(setMicPermission, () => {}),
    );
  };

  // A deck's open button shows the explorer; without one it picks audio files directly.
  const openFile = (s: Session, index: number) => {
    if (explorerAvailable()) {
      setExplorerOpen(true);
      return;
    }
    const deck = s.decks[index - 1];
    void pickAudioFiles()?.then((files) => {
      if (deck && files && files.length > 0) void s.drop(deck.id, files);
    });
  };

  return (
    <div class="dj-root app">
      <header class="app__masthead">
        <h1 class="app__title">Morva</h1>
        <div class="app__mast-right">
          <Show when={explorerAvailable()}>
            <Button size="sm" class="app__explorer-toggle" onClick={() => setExplorerOpen((v) => !v)}>
              {explorerOpen() ? 'hide explorer' : 'explorer'}
            </Button>
          </Show>
          <Button
            size="sm"
            class="app__jobs-toggle"
            title="running jobs, recent + log"
            active={() => runningJobs() > 0}
            onClick={() => setJobsOpen((v) => !v)}
          >
            {runningJobs() > 0 ? `⟳ ${runningJobs()} jobs` : 'jobs'}
          </Button>
          <Button size="sm" onClick={() => setSettingsPage('display')}>
            settings
          </Button>
        </div>
      </header>
      <Show when={jobsOpen()}>
        <JobsPanel onClose={() => setJobsOpen(false)} />
      </Show>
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
            <Show when={explorerOpen() && s().catalog && s().library ? explorer() : null}>
              {(ex) => (
                <ExplorerPanel
                  explorer={ex()}
                  list={s().catalog!}
                  catalog={s().library!}
                  decks={decksShown()}
                  masterKey={s().masterKey}
                  runningJobs={jobs.running}
                  onClose={() => setExplorerOpen(false)}
                  onTrackDrag={dragEntry}
                  onLoadTo={loadTo}
                  onReanalyze={(id) => void s().reanalyzeEntry(id)}
                  onReanalyzeFolder={(root, folder) => void s().reanalyzeFolder(root, folder)}
                  onAnalyzeFile={(ref, rootId, relPath) => void analyzeEntryFile(ref, rootId, relPath)}
                  onGenerateCrate={(name, ids) => void generateCrate(name, ids)}
                />
              )}
            </Show>
          </div>
        )}
      </Show>
      <Show when={session()}>
        {(s) => (
          <>
            <Show when={consoleOpen()}>
              <EngineStateConsole snapshot={s().snapshot} onClose={() => setConsoleOpen(false)} />
            </Show>
            <Show when={machineOpen()}>
              <StateMachinePanel snapshot={s().snapshot} engine={s().engine} onClose={() => setMachineOpen(false)} />
            </Show>
            <Show when={pendingReplacement()}>
              {(pending) => (
                <ConfirmModal
                  title="Replace the playing track?"
                  message={`Deck ${pending().deckIndex} is playing — loading this track will stop it and replace its current track.`}
                  confirmLabel="Replace"
                  onConfirm={() => {
                    const { entry, deckIndex } = pending();
                    setPendingReplacement(null);
                    const deck = deckIdAt(deckIndex);
                    if (deck) void loadEntry(entry, deck);
                  }}
                  onCancel={() => setPendingReplacement(null)}
                />
              )}
            </Show>
          </>
        )}
      </Show>
      <Show when={settingsPage()}>
        {(page) => (
          <SettingsDialog
            initialPage={page()}
            onClose={() => setSettingsPage(null)}
            midi={midiPageProps(runtime)}
            notation={store.keyNotation.get}
            onNotation={(v) => store.keyNotation.set(v)}
            phaseMode={store.phaseMode.get}
            onPhaseMode={(v) => store.phaseMode.set(v)}
            structureLabels={store.structureLabels.get}
            onStructureLabels={(v) => store.structureLabels.set(v)}
            waveform={store.waveform.get}
            onWaveform={(v) => store.waveform.set(v)}
            mixer={store.mixerVisible.get}
            onMixer={(v) => store.mixerVisible.set(v)}
            fxVisible={store.fxVisible.get}
            onFxVisible={(v) => store.fxVisible.set(v)}
            masterVisible={store.masterVisible.get}
            onMasterVisible={(v) => store.masterVisible.set(v)}
            outputs={store.outputDevices}
            inputDevices={store.inputDevices}
            ioRoutes={() => store.io().routes}
            onIoDevice={(id) => store.switchAllRoutesTo(id)}
            bufferSupported={isDesktop}
            ioDesktop={isDesktop}
            nativeLatency={store.nativeLatency.get}
            nativeBuffer={() => {
              const v = store.nativeBuffer.get();
              return v === 'auto' ? null : v;
            }}
            onNativeBuffer={(frames) => store.nativeBuffer.set(frames ?? 'auto')}
            deckCount={store.deckCount.get}
            onDeckCount={requestDeckCount}
            ioLastError={() => session()?.ioLastError() ?? null}
            onIORoute={setRoute}
            micPermission={micPermission}
            onRequestMicPermission={requestMic}
            onOpenMicSettings={() => void session()?.openMicSettings()}
            outputsMasked={store.outputsMasked}
            requestDeviceLabels={() => void store.requestDeviceLabels()}
            bpmRange={store.bpmRange.get}
            onBpmRange={(r) => store.bpmRange.set(r)}
            syncScope={store.syncScope.get}
            onSyncScope={(v) => store.syncScope.set(v)}
            crossfadeCurve={store.crossfadeCurve.get}
            onCrossfadeCurve={(v) => store.crossfadeCurve.set(v)}
            eqBands={store.eqBands.get}
            onEqBands={(v) => store.eqBands.set(v)}
            appVersion={updates.appVersion}
            updateState={updates.state}
            updateInfo={updates.info}
            updateProgress={() => updates.progress() ?? 0}
            onCheckForUpdate={() => updates.checkForUpdate('manual')}
            onUpdate={() => setUpdateOpen(true)}
            onRelaunchUpdate={() => updates.relaunchIntoUpdate()}
            updateCheck={store.updateCheck.get}
            onUpdateCheck={(on) => store.updateCheck.set(on)}
          />
        )}
      </Show>
      <Show when={pendingDeckCount()}>
        {(next) => (
          <ConfirmModal
            title="Rebuild the session?"
            message={`Switching from ${store.deckCount.get()} to ${next()} decks rebuilds the session in place: the surviving decks keep their tracks, the removed ones lose theirs, and the audio restarts for a moment.`}
            confirmLabel="Rebuild"
            onConfirm={() => {
              store.deckCount.set(next());
              setPendingDeckCount(null);
            }}
            onCancel={() => setPendingDeckCount(null)}
          />
        )}
      </Show>
      <Show when={!isDesktop() && !session()}>
        <p class="app__notice">Playback runs in the Morva desktop application; this browser has no audio engine yet.</p>
      </Show>
      <Show when={releaseNotes()}>
        {(releases) => <WhatsNewDialog releases={releases()} onClose={() => setReleaseNotes(null)} />}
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
