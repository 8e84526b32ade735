import { createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import { isDesktop, subscribeDesktopDrop } from '../engine/desktop';
import { createSession, type LoadStatus, type Session } from '../engine/session';
import { settings } from '../engine/settings';

function statusText(s: LoadStatus): string {
  if (!s) return '';
  return s.phase === 'error' ? `error: ${s.message}` : s.phase;
}

/**
 * The application root. Inside the desktop shell it holds the session, lists the decks side by
 * side with their transport, sync and lead switches, and loads a file dropped onto the window onto
 * the deck under the pointer; in a browser it says that playback needs the desktop application.
 */
export function App() {
  const [started, setStarted] = createSignal(false);
  const [session, setSession] = createSignal<Session | null>(null);
  onMount(() => {
    setStarted(true);
    if (!isDesktop()) return;
    const store = settings();
    const s = createSession({
      deckCount: store.deckCount.get(),
      syncScope: store.syncScope.get(),
      curve: store.crossfadeCurve.get(),
      bands: store.eqBands.get(),
      io: store.io(),
    });
    setSession(s);
    const stop = subscribeDesktopDrop({
      onDrop(files, x) {
        const i = Math.floor((x / Math.max(1, window.innerWidth)) * s.decks.length);
        const deck = s.decks[Math.min(s.decks.length - 1, Math.max(0, i))];
        if (deck) void s.drop(deck.id, files);
      },
    });
    onCleanup(() => {
      stop();
      void s.dispose();
    });
  });
  return (
    <div class="app" data-state={started() ? 'started' : 'starting'}>
      <h1 class="app__title">Morva</h1>
      <p class="app__status">{started() ? 'Ready' : 'Starting…'}</p>
      <Show
        when={session()}
        fallback={
          <Show when={started() && !isDesktop()}>
            <p class="app__notice">Playback runs in the Morva desktop application; this browser has no audio engine yet.</p>
          </Show>
        }
      >
        {(s) => (
          <div class="app__decks" style={{ display: 'grid', 'grid-template-columns': `repeat(${s().decks.length}, 1fr)` }}>
            <For each={s().decks}>
              {(deck) => (
                <section class="app__deck" data-deck={deck.id} data-status={deck.status()?.phase ?? ''}>
                  <h2>Deck {deck.index}</h2>
                  <p class="app__track">{deck.snapshot().track?.name ?? 'empty'}</p>
                  <p class="app__load">{statusText(deck.status())}</p>
                  <div class="app__transport">
                    <button type="button" aria-label="PLAY" aria-pressed={deck.snapshot().state === 'playing'} onClick={() => deck.actions.toggle()}>
                      PLAY
                    </button>
                    <button type="button" aria-label="SYNC" aria-pressed={deck.snapshot().synced} onClick={() => deck.actions.toggleSync()}>
                      SYNC
                    </button>
                    <button type="button" aria-label="LEAD" aria-pressed={deck.snapshot().master} onClick={() => deck.actions.setMaster(!deck.snapshot().master)}>
                      LEAD
                    </button>
                  </div>
                </section>
              )}
            </For>
          </div>
        )}
      </Show>
    </div>
  );
}
