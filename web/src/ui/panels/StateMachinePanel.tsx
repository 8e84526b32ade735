// Per deck, its transport, loop and sync state as rows of chips, with the lead deck starred.

import { For, Index, Show } from 'solid-js';
import type { DeckSnapshot, EngineSnapshot } from '../../engine/engine';
import { Button } from '../widgets/Button';
import './panels.css';

export type LoopState = 'off' | 'armed' | 'active';
export type SyncChip = 'off' | 'on' | 'on·jog';

export function loopState(deck: Pick<DeckSnapshot, 'loop' | 'position'>): LoopState {
  const loop = deck.loop;
  if (!loop) return 'off';
  return deck.position >= loop.start && deck.position <= loop.end ? 'active' : 'armed';
}

export function syncState(deck: Pick<DeckSnapshot, 'synced' | 'syncBlip'>): SyncChip {
  if (!deck.synced) return 'off';
  return deck.syncBlip ? 'on·jog' : 'on';
}

/** What the panel reads of the engine besides its snapshots. */
export interface MachineEngine {
  readonly syncScope: string;
  readonly backend: { readonly id: string };
}

export interface StateMachinePanelProps {
  snapshot: () => EngineSnapshot;
  engine: MachineEngine;
  onClose: () => void;
}

function Chips(props: { group: string; chips: readonly string[]; on: string; blink?: string }) {
  return (
    <span class="dj-machine__group">
      <span class="dj-machine__group-label">{props.group}</span>
      <For each={props.chips}>
        {(chip) => (
          <span
            class={`dj-machine__chip${props.on === chip ? ' dj-machine__chip--on' : ''}${props.on === chip && props.blink === chip ? ' dj-machine__chip--blink' : ''}`}
          >
            {chip}
          </span>
        )}
      </For>
    </span>
  );
}

export function StateMachinePanel(props: StateMachinePanelProps) {
  const lead = () => props.snapshot().decks.find((d) => d.master);
  return (
    <aside class="dj-machine" aria-label="state machine">
      <div class="dj-machine__head">
        <span class="dj-machine__title">state machine</span>
        <span class="dj-machine__line">{`lead: ${lead()?.id ?? '—'} · sync: ${props.engine.syncScope} · ${props.engine.backend.id}`}</span>
        <Button size="sm" title="close (< key)" aria-label="close state machine panel" onClick={() => props.onClose()}>
          ✕
        </Button>
      </div>
      {/* Rows are kept by position: every snapshot brings new deck records. */}
      <Index each={props.snapshot().decks}>
        {(deck, i) => (
          <div class={`dj-machine__deck${deck().master ? ' dj-machine__deck--lead' : ''}`} data-deck={deck().id}>
            <span class="dj-machine__name">{`deck ${i + 1}${deck().master ? ' ★' : ''}`}</span>
            <Chips group="transport" chips={['empty', 'stopped', 'playing']} on={deck().state} />
            <Chips group="loop" chips={['off', 'armed', 'active']} on={loopState(deck())} />
            <Show when={deck().loop}>{(loop) => <span class="dj-machine__region">{`${loop().start.toFixed(1)}–${loop().end.toFixed(1)} s`}</span>}</Show>
            <Chips group="sync" chips={['off', 'on', 'on·jog']} on={syncState(deck())} blink="on·jog" />
            <span class="dj-machine__position">{`${deck().position.toFixed(2)} s`}</span>
          </div>
        )}
      </Index>
    </aside>
  );
}
