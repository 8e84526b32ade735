// One line of text: the song section at the playhead, the next one and the bars until it.

import { createMemo, onMount, Show } from 'solid-js';
import type { TrackAnalysis, TrackSection } from '../../engine/types';
import { read, type MaybeFn } from './Button';
import { appendHidden } from './hidden';
import { barLength, structureRecord, type StructureRecord } from './phase-frame';
import './timeline.css';

export interface StructureStripProps {
  position: MaybeFn<number>;
  analysis?: MaybeFn<Pick<TrackAnalysis, 'sections'> | null | undefined>;
  downbeats?: MaybeFn<readonly number[] | null | undefined>;
  sections?: MaybeFn<readonly TrackSection[] | null | undefined>;
  labelThreshold?: MaybeFn<number | undefined>;
  class?: string;
}

const sectionColor = (kind: string) => ({ color: `var(--dj-section-${kind})` });

let facesLookedUp = false;

/**
 * Lays a hidden line in the strip's two faces out for one frame, once a page, as the first strip
 * mounts. The strip's text first shows when a track's analysis arrives, in the busiest frame of its
 * load, and finding its faces there (fontconfig's look-up of every family of the list that the
 * machine lacks, 4-8 ms a face on a loaded machine, not shared with a canvas's look-up of the same
 * font) took that frame over 50 ms.
 */
function lookUpFaces(): void {
  if (facesLookedUp) return;
  facesLookedUp = true;
  const sample = document.createElement('div');
  sample.className = 'dj-struct';
  const part = (cls: string, text: string) => {
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
    return span;
  };
  sample.append(part('dj-struct__cur', 'INTRO 0123456789'), part('dj-struct__arrow', '▸'), part('dj-struct__dim', 'next in bars'));
  appendHidden(sample);
  requestAnimationFrame(() => requestAnimationFrame(() => sample.remove()));
}

export function StructureStrip(props: StructureStripProps) {
  onMount(lookUpFaces);
  const bar = createMemo(() => barLength(read(props.downbeats)));
  // Recomputed on every position change, rendered again only when the text would change.
  const record = createMemo<StructureRecord | null>(
    () =>
      structureRecord(
        read(props.position) || 0,
        read(props.sections) ?? read(props.analysis)?.sections ?? null,
        bar(),
        read(props.labelThreshold) ?? 0.5,
      ),
    null,
    { equals: (a, b) => (a?.key ?? null) === (b?.key ?? null) },
  );
  return (
    <Show when={record()}>
      {(r) => (
        <div role="status" aria-label="song structure" class={props.class ? `dj-struct ${props.class}` : 'dj-struct'}>
          <span class="dj-struct__cur" style={sectionColor(r().kind)}>
            {r().label}
          </span>
          <Show when={r().next}>
            {(next) => (
              <>
                <span class="dj-struct__arrow">▸</span>
                <Show when={next().shown} fallback={<span class="dj-struct__dim">next</span>}>
                  <span class="dj-struct__next" style={sectionColor(next().kind)}>
                    {next().label}
                  </span>
                </Show>
                <span class="dj-struct__bars">{`in ${r().bars} bar${r().bars === 1 ? '' : 's'}`}</span>
              </>
            )}
          </Show>
        </div>
      )}
    </Show>
  );
}
