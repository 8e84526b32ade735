// The dialog that corrects a track's detected tempo: halves and doubles, 3 : 2, steps, typed entry,
// tap tempo and reset to the detected value.

import { createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import { Button } from './Button';
import { COARSE_STEP, FINE_STEP, parseBpm, TapTempo } from './bpm';
import './knob.css';

export interface BpmModalProps {
  current: () => number;
  detected: () => number | null;
  onHalf: () => void;
  onDouble: () => void;
  onTwoThirds: () => void;
  onTripleHalf: () => void;
  onStep: (direction: -1 | 1, step: number) => void;
  onTap: (bpm: number) => void;
  onApply: (bpm: number) => void;
  onReset: () => void;
  onClose: () => void;
  /** Monotonic milliseconds for tap tempo (performance.now by default). */
  now?: () => number;
}

interface RowButton {
  text: string;
  title: string;
  action: () => void;
  solid?: boolean;
}

/** Differences below this count as the detected tempo. */
const SAME_TEMPO = 0.000000001;

export function BpmModal(props: BpmModalProps) {
  const [editing, setEditing] = createSignal(false);
  const [text, setText] = createSignal('');
  const taps = new TapTempo();
  const now = () => (props.now ?? (() => performance.now()))();

  const rows: readonly (readonly [string, readonly RowButton[]])[] = [
    [
      'half / double',
      [
        { text: '½', title: 'half the BPM (beat-rate ambiguity)', action: () => props.onHalf() },
        { text: '2×', title: 'double the BPM', action: () => props.onDouble() },
      ],
    ],
    [
      '3 : 2',
      [
        { text: '×⅔', title: '×2/3 — 3:2 down (e.g. 152 → 101.33)', action: () => props.onTwoThirds() },
        { text: '×1½', title: '×3/2 — 3:2 up (e.g. 101.33 → 152)', action: () => props.onTripleHalf() },
      ],
    ],
    [
      'coarse',
      [
        { text: '−0.5', title: '−0.5 BPM', action: () => props.onStep(-1, COARSE_STEP) },
        { text: '+0.5', title: '+0.5 BPM', action: () => props.onStep(1, COARSE_STEP) },
      ],
    ],
    [
      'fine',
      [
        { text: '−0.01', title: '−0.01 BPM', action: () => props.onStep(-1, FINE_STEP) },
        { text: '+0.01', title: '+0.01 BPM', action: () => props.onStep(1, FINE_STEP) },
      ],
    ],
    [
      'tap tempo',
      [
        {
          text: 'TAP',
          title: 'tap in time with the beats',
          solid: true,
          action: () => {
            const bpm = taps.tap(now());
            if (bpm !== null) props.onTap(bpm);
          },
        },
      ],
    ],
  ];

  let input: HTMLInputElement | undefined;
  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && e.target !== input) props.onClose();
    };
    window.addEventListener('keydown', onKey);
    onCleanup(() => window.removeEventListener('keydown', onKey));
  });

  const onInputKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      const bpm = parseBpm(text());
      setEditing(false);
      if (bpm !== null) props.onApply(bpm);
    } else if (e.key === 'Escape') {
      setEditing(false);
    }
  };

  return (
    <div class="dj-bpm-modal" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="dj-bpm-modal__box" role="dialog" aria-label="bpm — correct the detection">
        <div class="dj-bpm-modal__title">
          <span>bpm — correct the detection</span>
          <Button size="sm" aria-label="close" onClick={() => props.onClose()}>
            ×
          </Button>
        </div>
        <div class="dj-bpm-modal__value">
          <input
            ref={input}
            class="dj-bpm-modal__input"
            inputMode="decimal"
            autocomplete="off"
            aria-label="BPM value — Enter to apply, Escape to revert"
            title="type a value · Enter applies"
            value={editing() ? text() : props.current().toFixed(2)}
            onFocus={() => {
              setText(props.current().toFixed(2));
              setEditing(true);
            }}
            onInput={(e) => {
              setText(e.currentTarget.value);
              setEditing(true);
            }}
            onKeyDown={onInputKey}
            onBlur={() => setEditing(false)}
          />
          <span class="dj-bpm-modal__unit">BPM</span>
        </div>
        <For each={rows}>
          {([label, buttons]) => (
            <div class="dj-bpm-modal__row">
              <span class="dj-bpm-modal__row-label">{label}</span>
              <div class="dj-bpm-modal__buttons">
                <For each={buttons}>
                  {(b) => (
                    <Button size="sm" solid={b.solid === true} title={b.title} onClick={() => b.action()}>
                      {b.text}
                    </Button>
                  )}
                </For>
              </div>
            </div>
          )}
        </For>
        <Show when={props.detected()}>
          {(detected) => (
            <div class="dj-bpm-modal__reset">
              <span class="dj-bpm-modal__detected">{`detected ${detected().toFixed(2)}`}</span>
              <Show when={Math.abs(props.current() - detected()) > SAME_TEMPO}>
                <Button size="sm" onClick={() => props.onReset()}>
                  reset
                </Button>
              </Show>
            </div>
          )}
        </Show>
      </div>
    </div>
  );
}
