// The engine state console: the snapshot as a tree with what changed since the last display
// marked, the number of snapshots and their smoothed rate. It recomputes at most every 100 ms.

import { createEffect, createSignal, Index, on } from 'solid-js';
import type { EngineSnapshot } from '../../engine/engine';
import { Button } from '../widgets/Button';
import { ConsoleState, type ConsoleDisplay } from './console-tree';
import './panels.css';

const INDENT = 8;
const INDENT_STEP = 14;

export interface EngineStateConsoleProps {
  snapshot: () => EngineSnapshot;
  onClose: () => void;
  /** Milliseconds, `performance.now` by default. */
  now?: () => number;
}

export function rateText(rate: number | null): string {
  return rate === null ? '—' : `${rate.toFixed(1)} Hz`;
}

export function EngineStateConsole(props: EngineStateConsoleProps) {
  const state = new ConsoleState();
  const now = () => (props.now ?? (() => performance.now()))();
  const [display, setDisplay] = createSignal<ConsoleDisplay>({ emits: 0, rate: null, lines: [] });
  createEffect(
    on(props.snapshot, (snap) => {
      const next = state.push(snap, now());
      if (next) setDisplay(next);
    }),
  );
  return (
    <aside class="dj-console" aria-label="engine state">
      <div class="dj-console__head">
        <span class="dj-console__title">engine state</span>
        <span class="dj-console__stats">{`${display().emits} emits · ${rateText(display().rate)}`}</span>
        <Button size="sm" title="close (> key)" aria-label="close state console" onClick={() => props.onClose()}>
          ✕
        </Button>
      </div>
      <div class="dj-console__body">
        <Index each={display().lines}>
          {(line) => (
            <div
              class={`dj-console__line${line().changed ? ' dj-console__line--changed' : ''}`}
              data-path={line().path}
              style={{ 'padding-left': `${INDENT + INDENT_STEP * line().depth}px` }}
            >
              <span class="dj-console__label">{line().label}</span>
              {line().value !== '' ? `: ${line().value}` : ''}
            </div>
          )}
        </Index>
      </div>
    </aside>
  );
}
