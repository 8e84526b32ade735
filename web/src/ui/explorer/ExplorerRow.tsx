// One row of the explorer's list: a library track with its columns and status badge, or a folder,
// root, library or file with its icon and buttons.

import { createEffect, createSignal, For, onCleanup, Show, type JSX } from 'solid-js';
import { keyRelation, type MusicalKey } from '../../engine/keys';
import type { ScanProgress } from '../../library/scan';
import { matchMediaSignal } from '../theme/media';
import type { Entry, RootRow } from './controller';

export const ROW_HEIGHT = 26;
/** How fast a name too wide for its box scrolls, in px per second. */
const MARQUEE_PX_PER_SECOND = 80;
/** The gap behind the name before it scrolls in again, in font sizes. */
const MARQUEE_GAP_EM = 1.8;

/** Seconds of one pass of a name of that width, with two decimals. */
export function marqueeSeconds(textWidth: number, fontSize: number): string {
  return ((textWidth + MARQUEE_GAP_EM * fontSize) / MARQUEE_PX_PER_SECOND).toFixed(2);
}

/**
 * The row's name; it scrolls sideways while `moving` holds and it is wider than its box, unless
 * the user asked for reduced motion.
 */
function RowName(props: { text: string; moving: boolean }) {
  const reduced = matchMediaSignal('(prefers-reduced-motion: reduce)');
  const [duration, setDuration] = createSignal<string | null>(null);
  let box: HTMLSpanElement | undefined;
  let inner: HTMLSpanElement | undefined;
  createEffect(() => {
    void props.text;
    if (!props.moving || reduced() || !box || !inner) {
      setDuration(null);
      return;
    }
    const textWidth = inner.scrollWidth;
    const fontSize = parseFloat(getComputedStyle(box).fontSize) || 12;
    setDuration(textWidth > box.clientWidth ? marqueeSeconds(textWidth, fontSize) : null);
  });
  onCleanup(() => setDuration(null));
  return (
    <span
      ref={box}
      class={duration() !== null ? 'app__explorer__name app__explorer__name--marquee' : 'app__explorer__name'}
      style={duration() !== null ? { '--dj-marquee-dur': `${duration()}s` } : undefined}
    >
      <span ref={inner} class="app__explorer__name-text">
        {props.text}
      </span>
    </span>
  );
}

export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !(seconds >= 0)) return '0:00';
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function keyToneClass(key: MusicalKey | null | undefined, master: MusicalKey | null | undefined): string {
  if (!key || !master) return '';
  const r = keyRelation(key, master);
  return r ? `app__lib__keytone--${r}` : '';
}

export interface RowButton {
  label: string;
  title: string;
  text: string | JSX.Element;
  onClick: () => void;
}

export interface ExplorerRowProps {
  entry: Entry;
  index: number;
  selected: boolean;
  analyzing: boolean;
  masterKey: MusicalKey | null;
  root?: RootRow;
  scan?: ScanProgress | null;
  buttons?: RowButton[];
  class?: string;
  onPointerDown?: (e: PointerEvent) => void;
  onClick?: (e: MouseEvent) => void;
  onContextMenu?: (e: MouseEvent) => void;
}

export function ExplorerRow(props: ExplorerRowProps) {
  const [pointerOver, setPointerOver] = createSignal(false);
  const moving = () => pointerOver() || props.selected;
  const track = () => props.entry.track ?? props.entry.lib;
  const classes = () => {
    const t = props.entry.track;
    const base = t
      ? ['app__explorer__row', 'app__explorer__row--track', t.missing ? 'app__explorer__row--missing' : '']
      : [
          'app__explorer__row',
          props.entry.isDirectory ? 'app__explorer__row--dir' : props.entry.isAudio ? 'app__explorer__row--audio' : '',
          props.entry.isParent ? 'app__explorer__row--parent' : '',
        ];
    if (props.selected) base.push('app__explorer__row--selected');
    if (props.class) base.push(props.class);
    return base.filter(Boolean).join(' ');
  };
  const tooltip = () => {
    const e = props.entry;
    if (e.track?.missing) return 'missing — the file is no longer at the recorded location';
    if (e.track || e.isAudio) return 'drag to a deck (or the ⤵ load-to picker)';
    if (e.isParent) return 'up one level';
    return e.isDirectory ? 'open' : undefined;
  };
  const icon = () => (props.entry.isParent ? '↑' : props.entry.isDirectory ? '▸' : props.entry.isAudio ? '♫' : '·');
  const status = () => {
    const t = track();
    if (props.analyzing) return { text: '⟳', title: 'analyzing…', cls: 'app__lib__status app__lib__status--analyzing' };
    if (t?.analysis) return { text: '✓', title: 'analyzed (BPM + key cached)', cls: 'app__lib__status app__lib__status--done' };
    return { text: '·', title: 'never analyzed — analyzed on next load', cls: 'app__lib__status' };
  };
  return (
    <div
      class={classes()}
      role="option"
      aria-selected={props.selected}
      title={tooltip()}
      style={{ position: 'absolute', top: `${props.index * ROW_HEIGHT}px`, height: `${ROW_HEIGHT}px`, left: '0', right: '0' }}
      onPointerEnter={(e) => setPointerOver(e.pointerType !== 'touch')}
      onPointerLeave={() => setPointerOver(false)}
      onPointerDown={(e) => props.onPointerDown?.(e)}
      onClick={(e) => props.onClick?.(e)}
      onContextMenu={(e) => props.onContextMenu?.(e)}
    >
      <Show
        when={props.entry.track}
        fallback={
          <>
            <span class="app__explorer__icon">{icon()}</span>
            <RowName text={props.entry.name} moving={moving()} />
            <Show when={props.buttons && props.buttons.length > 0}>
              <span class="app__explorer__buttons">
                <For each={props.buttons}>
                  {(b) => (
                    <button
                      type="button"
                      class="app__explorer__button"
                      aria-label={b.label}
                      title={b.title}
                      onPointerDown={(e) => e.stopPropagation()}
                      onClick={(e) => {
                        e.stopPropagation();
                        b.onClick();
                      }}
                    >
                      {b.text}
                    </button>
                  )}
                </For>
              </span>
            </Show>
          </>
        }
      >
        {(t) => (
          <>
            <span class="app__lib__chip" style={{ background: t().colorHex ?? 'transparent' }} />
            <RowName text={t().name} moving={moving()} />
            <span class="app__lib__artist" title={t().artist}>
              {t().artist ?? '—'}
            </span>
            <span class={status().cls} title={status().title}>
              {status().text}
            </span>
            <span class={`app__lib__key ${keyToneClass(t().effectiveKey, props.masterKey)}`.trim()}>{t().keyLabel ?? '—'}</span>
            <span class="app__lib__bpm">{t().bpm !== null ? t().bpm!.toFixed(1) : '—'}</span>
            <span class="app__lib__duration">{formatDuration(t().duration)}</span>
          </>
        )}
      </Show>
    </div>
  );
}
