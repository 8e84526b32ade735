// The contract between the engine controller and an audio back end: the whole mix as one graph,
// timed transport and parameter operations, and the events that report positions and levels.

import type { TrackAudio, LoopRegion, When } from './types';
import type { Edge, GridRef, InputSpec, MasterSpec, NodeSpec, OutputSpec, ParamName, PhaseAlignment } from './wire';

/** A buffer of the graph as the engine builds it: the decoded audio and, from disk, its path. */
export interface GraphBuffer {
  id: string;
  audio: TrackAudio;
  ref?: { path: string };
}

/** The graph specification with page-side buffers; the native back end turns them into wire buffers. */
export interface GraphSpec {
  buffers: GraphBuffer[];
  nodes: NodeSpec[];
  edges: Edge[];
  master: MasterSpec;
  outputs: OutputSpec[];
  inputs: InputSpec[];
}

export interface TelemetryEntry {
  sourceId: string;
  /** Seconds in the buffer; null when the engine reported no number (the deck keeps its last). */
  position: number | null;
  level: number;
  levelL?: number;
  levelR?: number;
  /** Back-end clock time at which `position` was measured. */
  at?: number;
}

export type BackendEvent =
  | {
      type: 'telemetry';
      entries: TelemetryEntry[];
      masterLevel: number;
      masterLevelL?: number;
      masterLevelR?: number;
    }
  | { type: 'source-ended'; sourceId: string };

/** The master scope as the scope widgets read it. */
export interface ScopeNode {
  readonly fftSize: number;
  readonly frequencyBinCount: number;
  readonly context: { sampleRate: number };
  getFloatTimeDomainData(out: Float32Array): void;
  getByteFrequencyData(out: Uint8Array): void;
  getFloatStereoTimeDomain(left: Float32Array, right: Float32Array): void;
}

/** A deck's log-spaced spectrum. */
export interface SpectrumNode {
  readonly binCount: number;
  readonly fMin: number;
  readonly fMax: number;
  getLogSpectrum(out: Uint8Array): void;
}

export interface AudioBackend {
  readonly id: string;
  now(): number;
  commandLatency?(): number;
  subscribe(listener: (event: BackendEvent) => void): () => void;
  apply(spec: GraphSpec): void;
  setPlaying(sourceId: string, playing: boolean, when?: When): void;
  seek(sourceId: string, offset: number, when?: When): void;
  seekRelative?(sourceId: string, rel: number, when?: When): void;
  phaseAlignTo?(alignment: PhaseAlignment, when?: When): void;
  alignGrid?(targetId: string, refId: string, targetGrid: number[], refGrid: number[], when?: When): void;
  seekAtBeat?(sourceId: string, offset: number, beat: number, cell: number, loopEnd?: number, when?: When): void;
  setLoop(sourceId: string, region: LoopRegion | null, when?: When): void;
  setParam(nodeId: string, param: ParamName, value: number, when?: When): void;
  setGrid(nodeId: string, grid: GridRef | null, when?: When): void;
  resume(): Promise<void>;
  /**
   * Gets ready for a track whose samples the back end will copy when a graph first plays it;
   * resolves when ready (a back end that copies nothing has no such step).
   */
  preparePack?(audio: TrackAudio): Promise<void>;
  /** Releases everything; resolves once the back end has let go of the engine. */
  close(): Promise<void>;
  readonly masterAnalyserNode: ScopeNode | null;
  deckSpectrumNode(deck: string): SpectrumNode | null;
}
