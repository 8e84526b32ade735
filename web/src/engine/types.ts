// Records of the page side that several engine modules share: decoded audio, the analysis of a
// track, the track a deck holds, and loop regions.

import type { SectionKind } from './structure';

/** Seconds in the track, end > start. */
export interface LoopRegion {
  start: number;
  end: number;
}

/** Decoded audio: one 32-bit float array per channel, all of one length. */
export interface TrackAudio {
  sampleRate: number;
  channels: Float32Array[];
  duration: number;
}

/** One song section, seconds. */
export interface TrackSection {
  start: number;
  end: number;
  kind: SectionKind;
  confidence: number;
}

/** The analysis record of a track. Times are seconds, lists ascending. */
export interface TrackAnalysis {
  /** 0 when no tempo was detected. */
  bpm: number;
  bpmConfidence?: number;
  /** A note name, a space and "maj" or "min"; "?" without a key. */
  key: string;
  camelot?: string;
  keyConfidence?: number;
  duration: number;
  peaks?: Float32Array;
  bandInterval?: number;
  bands?: Float32Array;
  bandLevels?: Float32Array;
  beatGrid: number[];
  downbeats: number[];
  sections?: TrackSection[];
  phrases?: number[];
  bpmDetected?: number;
}

/** The track a deck holds. */
export interface LoadedTrack {
  id?: string;
  name: string;
  audio: TrackAudio;
  analysis: TrackAnalysis | null;
  /** Native path of the file, when it came from the disk. */
  path?: string | null;
}

/** "now" or seconds on the back end's clock. */
export type When = 'now' | number;
