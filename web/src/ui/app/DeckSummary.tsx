// A deck's name, load status and its PLAY, SYNC and LEAD switches: what a deck cell shows until
// the deck panel takes its place.

import type { DeckRecord, LoadStatus } from '../../engine/session';

function statusText(s: LoadStatus): string {
  if (!s) return '';
  return s.phase === 'error' ? `error: ${s.message}` : s.phase;
}

export function DeckSummary(props: { deck: DeckRecord }) {
  const snap = () => props.deck.snapshot();
  return (
    <section class="app__deck" data-status={props.deck.status()?.phase ?? ''}>
      <h2>Deck {props.deck.index}</h2>
      <p class="app__track">{snap().track?.name ?? 'empty'}</p>
      <p class="app__load">{statusText(props.deck.status())}</p>
      <div class="app__transport">
        <button type="button" aria-label="PLAY" aria-pressed={snap().state === 'playing'} onClick={() => props.deck.actions.toggle()}>
          PLAY
        </button>
        <button type="button" aria-label="SYNC" aria-pressed={snap().synced} onClick={() => props.deck.actions.toggleSync()}>
          SYNC
        </button>
        <button type="button" aria-label="LEAD" aria-pressed={snap().master} onClick={() => props.deck.actions.setMaster(!snap().master)}>
          LEAD
        </button>
      </div>
    </section>
  );
}
