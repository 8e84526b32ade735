import { createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import { isDesktop, subscribeDesktopDrop } from '../engine/desktop';
import { createSession, type LoadStatus, type Session } from '../engine/session';
import { settings } from '../engine/settings';

function statusText(s: LoadStatus): string {
  if (!s) return '';
  return s.phase === 'error' ? `error: ${s.message}` : s.phase;
}

/**
 * The application root. It holds the session and lists the decks side by side with their
 * transport, sync and lead switches. Inside the desktop shell a file dropped onto the window loads
 * onto the deck under the pointer; in a browser each deck has a file input, and the first gesture
 * on the page starts its audio (browsers keep audio suspended until then).
 */
export function App() {
  const [started, setStarted] = createSignal(false);
  const [session, setSession] = createSignal<Session | null>(null);
  onMount(() => {
    setStarted(true);
    const store = settings();
    const s = createSession({
      deckCount: store.deckCount.get(),
      syncScope: store.syncScope.get(),
      curve: store.crossfadeCurve.get(),
      bands: store.eqBands.get(),
      io: store.io(),
    });
    setSession(s);
    const unlock = () => void s.unlock();
    if (!isDesktop()) document.addEventListener('pointerdown', unlock, { once: true });
    const stop = subscribeDesktopDrop({
      onDrop(files, x) {
        const i = Math.floor((x / Math.max(1, window.innerWidth)) * s.decks.length);
        const deck = s.decks[Math.min(s.decks.length - 1, Math.max(0, i))];
        if (deck) void s.drop(deck.id, files);
      },
    });
    onCleanup(() => {
      document.removeEventListener('pointerdown', unlock);
      stop();
      void s.dispose();
    });
  });
  return (
    <div class="app" data-state={started() ? 'started' : 'starting'}>
      <h1 class="app__title">Morva</h1>
      <p class="app__status">{started() ? 'Ready' : 'Starting…'}</p>
      <Show when={session()}>
        {(s) => (
          <div class="app__decks" style={{ display: 'grid', 'grid-template-columns': `repeat(${s().decks.length}, 1fr)` }}>
            <For each={s().decks}>
              {(deck) => (
                <section class="app__deck" data-deck={deck.id} data-status={deck.status()?.phase ?? ''}>
                  <h2>Deck {deck.index}</h2>
                  <p class="app__track">{deck.snapshot().track?.name ?? 'empty'}</p>
                  <p class="app__load">{statusText(deck.status())}</p>
                  <Show when={!isDesktop()}>
                    <input
                      type="file"
                      accept="audio/*"
                      aria-label="LOAD"
                      onChange={(e) => void s().drop(deck.id, [...(e.currentTarget.files ?? [])])}
                    />
                  </Show>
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
