// One row of the explorer's list: a library track with its columns and status badge, or a folder,
// root, library or file with its icon and buttons.

import { For, Show, type JSX } from 'solid-js';
import { keyRelation, type MusicalKey } from '../../engine/keys';
import type { ScanProgress } from '../../library/scan';
import type { Entry, RootRow } from './controller';

export const ROW_HEIGHT = 26;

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
      onPointerDown={(e) => props.onPointerDown?.(e)}
      onClick={(e) => props.onClick?.(e)}
      onContextMenu={(e) => props.onContextMenu?.(e)}
    >
      <Show
        when={props.entry.track}
        fallback={
          <>
            <span class="app__explorer__icon">{icon()}</span>
            <span class="app__explorer__name">{props.entry.name}</span>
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
            <span class="app__explorer__name">{t().name}</span>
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
