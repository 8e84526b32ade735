// The circle-of-fifths dialog: the deck's key, the detected key and the lead's key with their
// harmonic relations; a click picks a target key.

import { For, onCleanup, onMount, Show } from 'solid-js';
import { KEY_RELATION_LEGEND, keyRelation, semitoneShift, type MusicalKey } from '../../engine/keys';
import type { KeyNotation } from '../../engine/settings';
import { Button, read, type MaybeFn } from './Button';
import { wheelCentreLabel, wheelMajorLabel, wheelMinorLabel } from './key-labels';
import { CENTRE_RADIUS, FACE_RADIUS, WHEEL_CENTRE, WHEEL_SIZE, wheelWedges, type Wedge } from './wheel-geometry';
import './knob.css';

export interface KeyWheelProps {
  current: MaybeFn<MusicalKey | null | undefined>;
  detected: () => MusicalKey | null | undefined;
  masterKey: () => MusicalKey | null | undefined;
  notation: () => KeyNotation;
  onPick: (key: MusicalKey) => void;
  onClose: () => void;
}

const WEDGES = wheelWedges();

const sameKey = (a: MusicalKey | null | undefined, w: Wedge) => !!a && a.root === w.root && a.minor === w.minor;

/** "0", "+n" or "-n": the shift from the detected root to the wedge's, within −5..+6. */
export function semitoneText(from: number, to: number): string {
  const d = semitoneShift(from, to);
  return d > 0 ? `+${d}` : String(d);
}

export function KeyWheel(props: KeyWheelProps) {
  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') props.onClose();
    };
    window.addEventListener('keydown', onKey);
    onCleanup(() => window.removeEventListener('keydown', onKey));
  });

  const segClass = (w: Wedge) => {
    const names = ['dj-keywheel__seg'];
    if (sameKey(read(props.current), w)) names.push('dj-keywheel__seg--selected');
    const lead = props.masterKey();
    const relation = lead ? keyRelation({ root: w.root, minor: w.minor }, lead) : '';
    if (relation) names.push(`dj-keywheel__tone--${relation}`);
    return names.join(' ');
  };

  const legend = [
    ['selected', 'selected'],
    ['detected', 'detected'],
    ['master', 'lead track'],
    null,
    ['same', KEY_RELATION_LEGEND.same],
    ['step', KEY_RELATION_LEGEND.step],
    ['relative', KEY_RELATION_LEGEND.relative],
    ['l', KEY_RELATION_LEGEND.l],
  ] as const;

  return (
    <div class="dj-keywheel" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="dj-keywheel__box" role="dialog" aria-label="key — camelot wheel">
        <div class="dj-keywheel__title">
          <span>key — camelot wheel</span>
          <Button size="sm" aria-label="close" onClick={() => props.onClose()}>
            ×
          </Button>
        </div>
        <div class="dj-keywheel__body">
          <svg
            class="dj-keywheel__svg"
            viewBox={`0 0 ${WHEEL_SIZE} ${WHEEL_SIZE}`}
            role="group"
            aria-label="camelot wheel"
          >
            <circle class="dj-keywheel__face" cx={WHEEL_CENTRE} cy={WHEEL_CENTRE} r={FACE_RADIUS} />
            <For each={WEDGES}>
              {(w) => (
                <g class={segClass(w)} onClick={() => props.onPick({ root: w.root, minor: w.minor })}>
                  <path class="dj-keywheel__wedge" d={w.path} />
                  <Show when={sameKey(props.masterKey(), w)}>
                    <path class="dj-keywheel__master" d={w.path} />
                  </Show>
                  <Show when={sameKey(props.detected(), w)}>
                    <path
                      class={
                        sameKey(props.masterKey(), w)
                          ? 'dj-keywheel__detected dj-keywheel__detected--hashed'
                          : 'dj-keywheel__detected'
                      }
                      d={w.path}
                    />
                  </Show>
                  <text
                    class={w.minor ? 'dj-keywheel__camelot' : 'dj-keywheel__note'}
                    x={w.label.x.toFixed(2)}
                    y={w.label.y.toFixed(2)}
                    text-anchor="middle"
                  >
                    {w.minor ? wheelMinorLabel(w.root, props.notation()) : wheelMajorLabel(w.root, props.notation())}
                  </text>
                  <Show when={props.detected()}>
                    {(d) => (
                      <text
                        class="dj-keywheel__semitone"
                        x={w.semitone.x.toFixed(2)}
                        y={w.semitone.y.toFixed(2)}
                        text-anchor="middle"
                      >
                        {semitoneText(d().root, w.root)}
                      </text>
                    )}
                  </Show>
                </g>
              )}
            </For>
            <circle class="dj-keywheel__center" cx={WHEEL_CENTRE} cy={WHEEL_CENTRE} r={CENTRE_RADIUS} />
            <text class="dj-keywheel__cur-code" x={WHEEL_CENTRE} y={165} text-anchor="middle">
              {(() => {
                const key = read(props.current);
                return key ? wheelCentreLabel(key, props.notation()) : '';
              })()}
            </text>
          </svg>
          <ul class="dj-keywheel__legend" aria-label="legend">
            <For each={legend}>
              {(item) =>
                item === null ? (
                  <li class="dj-keywheel__divider" role="separator" />
                ) : (
                  <li class="dj-keywheel__legend-item">
                    <span class={`dj-keywheel__swatch dj-keywheel__swatch--${item[0]}`} />
                    {item[1]}
                  </li>
                )
              }
            </For>
          </ul>
        </div>
      </div>
    </div>
  );
}
