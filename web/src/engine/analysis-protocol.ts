// The analysis worker's messages and the two steps it runs in script: the quick overview peaks
// and the conversion of the module's song structure from seconds to beats.

import type { AnalysisRecord } from './dsp-module';
import { roundHalfAway } from './laws';
import { isSectionKind, type SectionKind } from './structure';

/** worker → page, once when the worker script has started. */
export interface ReadyMessage {
  ready: true;
}

/** page → worker: the track to analyse (channels transferred). */
export interface StreamRequest {
  kind: 'stream';
  channels: Float32Array[];
  sampleRate: number;
  duration: number;
  skipJsPeaks?: boolean;
  skipWasm?: boolean;
  skipStructure?: boolean;
}

/** worker → page: the script's overview peaks, before the full analysis. */
export interface PeaksMessage {
  kind: 'peaks';
  peaks: Float32Array;
  duration: number;
}

/** The module's values that travel in the full message (the structure follows on its own). */
export type FullValues = Omit<
  AnalysisRecord,
  'beatGrid' | 'downbeats' | 'structureSections' | 'structureKinds' | 'structurePhraseStarts' | 'structurePhraseBars'
>;

/**
 * worker → page: the module's values and the request's channels with the levels of the first
 * channel's min/max pyramid (none on failure); `error` on failure.
 */
export interface FullMessage extends FullValues {
  kind: 'full';
  beatGrid: Float32Array | number[];
  downbeats: Float32Array | number[];
  channels: Float32Array[];
  pyramid?: Float32Array[];
  error?: string;
}

/** A section in beats; the page keeps only the kinds it knows. */
export interface BeatSection {
  startBeats: number;
  endBeats: number;
  kind: SectionKind | string;
  confidence: number;
}

/** worker → page: the song structure, in beats from the first grid beat. */
export interface StructureMessage {
  kind: 'structure';
  sections: BeatSection[];
  phraseStarts: Float32Array | number[];
}

export type WorkerMessage = ReadyMessage | PeaksMessage | FullMessage | StructureMessage;

/**
 * (min, max) pairs, 150 columns per second, of the mono mix: the only channel, or the mean of all
 * channels (a channel shorter than the first counts 0 beyond its end).
 */
export function computePeaks(channels: readonly Float32Array[], sampleRate: number): Float32Array {
  const first = channels[0];
  if (first === undefined || !(sampleRate > 0)) return new Float32Array(0);
  const n = first.length;
  const columns = Math.floor((n * 150) / sampleRate);
  if (n === 0 || columns === 0) return new Float32Array(0);
  const per = Math.floor(n / columns);
  if (per === 0) return new Float32Array(0);
  const out = new Float32Array(columns * 2);
  const sample =
    channels.length === 1
      ? (i: number) => first[i] ?? 0
      : (i: number) => {
          let sum = 0;
          for (const c of channels) sum += c[i] ?? 0;
          return sum / channels.length;
        };
  for (let col = 0; col < columns; col++) {
    const begin = col * per;
    const end = col === columns - 1 ? n : begin + per;
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = begin; i < end; i++) {
      const v = sample(i);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    out[2 * col] = lo <= hi ? lo : 0;
    out[2 * col + 1] = lo <= hi ? hi : 0;
  }
  return out;
}

/** The module's sections and phrase starts as beat numbers from the first grid beat. */
export function structureToBeats(record: AnalysisRecord): { sections: BeatSection[]; phraseStarts: Float32Array } {
  const { beatGrid, bpm } = record;
  const g0 = beatGrid[0];
  if (g0 === undefined || !(bpm > 0)) return { sections: [], phraseStarts: new Float32Array(0) };
  const beat = (t: number) => roundHalfAway(((t - g0) * bpm) / 60);
  const sections: BeatSection[] = [];
  const triples = record.structureSections;
  for (let i = 0; 3 * i + 2 < triples.length; i++) {
    const kind = record.structureKinds[i];
    if (!isSectionKind(kind)) continue;
    const [start = 0, end = 0, confidence = 0] = triples.subarray(3 * i, 3 * i + 3);
    sections.push({ startBeats: beat(start), endBeats: beat(end), kind, confidence });
  }
  const phraseStarts = Float32Array.from(record.structurePhraseStarts, beat);
  return { sections, phraseStarts };
}
