// The detail of the selected library track: its names, overview waveform, marker slots, tempo and
// key, rating, colour and notes. Rating and colour are saved at once, notes when the field is left.

import { createEffect, createSignal, For, on, onCleanup, Show } from 'solid-js';
import type { MusicalKey } from '../../engine/keys';
import { isSectionKind } from '../../engine/structure';
import type { TrackSection } from '../../engine/types';
import type { AnalysisRecord } from '../../library/cache';
import type { CatalogList, CatalogRow } from '../../library/catalog-list';
import { ITEM_COLORS, type LibraryItem } from '../../library/records';
import { WaveformOverview } from '../widgets/WaveformOverview';
import { formatDuration, keyToneClass } from './ExplorerRow';

const numbers = (v: unknown): ArrayLike<number> | null =>
  v instanceof Float32Array || v instanceof Float64Array || (Array.isArray(v) && v.every((x) => typeof x === 'number'))
    ? (v as ArrayLike<number>)
    : null;

/** The overview's inputs from an analysis that carries peaks; null when it has none. */
export function detailWave(analysis: AnalysisRecord | null, item: LibraryItem) {
  const peaks = numbers(analysis?.peaks);
  if (!analysis || !peaks || peaks.length === 0) return null;
  const interval = analysis.bandInterval;
  const sections = Array.isArray(analysis.sections)
    ? (analysis.sections as unknown[]).filter(
        (s): s is TrackSection => !!s && typeof s === 'object' && isSectionKind((s as TrackSection).kind),
      )
    : [];
  return {
    peaks,
    bands: numbers(analysis.bands),
    bandLevels: numbers(analysis.bandLevels),
    bandInterval: typeof interval === 'number' && Number.isFinite(interval) ? interval : 0,
    duration: item.duration,
    hotCues: Array.from({ length: 8 }, (_, i) => item.markers[i]?.time ?? null),
    hotCueColors: Array.from({ length: 8 }, (_, i) => item.markers[i]?.color ?? i + 1),
    sections,
  };
}

export interface TrackDetailProps {
  row: CatalogRow;
  list: CatalogList;
  masterKey: MusicalKey | null;
  class?: string;
}

export function TrackDetail(props: TrackDetailProps) {
  const [notes, setNotes] = createSignal(props.row.item.notes);
  const [analysis, setAnalysis] = createSignal<AnalysisRecord | null>(null);
  const item = () => props.row.item;
  const saveNotes = (id: string, text: string, stored: string) => {
    if (text !== stored) props.list.setNotes(id, text);
  };
  // Notes are saved when the selection moves on and when the detail goes away, too.
  createEffect(
    on(
      () => item().id,
      (id, prev) => {
        if (prev !== undefined && prev !== id) saveNotes(prev, notes(), props.list.allRows().find((r) => r.item.id === prev)?.item.notes ?? '');
        setNotes(item().notes);
        // The row's own analysis serves when it carries peaks; else the full one is fetched once
        // for this selection, and what arrives after the selection moved on is dropped.
        const own = props.row.analysis;
        if (detailWave(own, item())) {
          setAnalysis(own);
          return;
        }
        setAnalysis(null);
        const wanted = id;
        void props.list.fullAnalysis(id).then((a) => {
          if (item().id === wanted) setAnalysis(a);
        });
      },
    ),
  );
  onCleanup(() => saveNotes(item().id, notes(), item().notes));
  const secondary = () => [item().album, item().genre].filter(Boolean).join(' · ');
  return (
    <div class={`app__lib__detail ${props.class ?? ''}`.trim()}>
      <div class="app__lib__detail-head" title={item().name}>
        {item().artist ? `${item().artist} — ` : ''}
        {item().name}
      </div>
      <Show when={secondary()}>
        <div class="app__lib__detail-sub">{secondary()}</div>
      </Show>
      <Show when={detailWave(analysis(), item())} fallback={<div class="app__lib__detail-wave">will be analyzed on next load</div>}>
        {(wave) => (
          <div class="app__lib__detail-wave" data-peaks="1">
            <WaveformOverview
              peaks={() => wave().peaks}
              bands={() => wave().bands}
              bandLevels={() => wave().bandLevels}
              bandInterval={() => wave().bandInterval}
              duration={() => wave().duration}
              position={0}
              hotCues={() => wave().hotCues}
              hotCueColors={() => wave().hotCueColors}
              sections={() => wave().sections}
            />
          </div>
        )}
      </Show>
      <div class="app__lib__markers">
        <For each={Array.from({ length: 8 }, (_, i) => i)}>
          {(i) => {
            const m = () => item().markers[i] ?? null;
            return (
              <span class={m() ? 'app__lib__marker app__lib__marker--set' : 'app__lib__marker'} title={`slot ${i + 1} — ${m() ? 'deck mirror' : 'empty'}`}>
                {`${i + 1}`}
                {m() ? ` ${formatDuration(m()!.time)}${m()!.loop ? ' ⟳' : ''}` : ''}
              </span>
            );
          }}
        </For>
      </div>
      <div class="app__lib__field" title="read-only">
        BPM <span>{props.row.effectiveBpm !== null ? props.row.effectiveBpm.toFixed(2) : '—'}</span>
      </div>
      <div class={`app__lib__field ${keyToneClass(props.row.effectiveKey, props.masterKey)}`.trim()} title="read-only">
        key <span>{props.row.keyNameLabel ? `${props.row.keyNameLabel} (${props.row.camelotLabel})` : '— unknown —'}</span>
      </div>
      <div class="app__lib__rating">
        rating
        <For each={[1, 2, 3, 4, 5]}>
          {(n) => (
            <button
              type="button"
              class={n <= item().rating ? 'app__lib__star app__lib__star--on' : 'app__lib__star'}
              aria-label={`${n} star${n > 1 ? 's' : ''}`}
              onClick={() => props.list.setRating(item().id, item().rating === n ? 0 : n)}
            >
              ★
            </button>
          )}
        </For>
      </div>
      <div class="app__lib__colors">
        color
        <button type="button" class="app__lib__swatch" title="none" aria-label="none" onClick={() => props.list.setColor(item().id, null)}>
          ×
        </button>
        <For each={ITEM_COLORS}>
          {(c) => (
            <button
              type="button"
              class={item().color === c.name ? 'app__lib__swatch app__lib__swatch--current' : 'app__lib__swatch'}
              style={{ background: c.color }}
              title={c.name}
              aria-label={c.name}
              onClick={() => props.list.setColor(item().id, c.name)}
            />
          )}
        </For>
      </div>
      <textarea
        class="app__lib__notes"
        rows={2}
        placeholder="DJ notes"
        value={notes()}
        onInput={(e) => setNotes(e.currentTarget.value)}
        onBlur={() => saveNotes(item().id, notes(), item().notes)}
      />
    </div>
  );
}
