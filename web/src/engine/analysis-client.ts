// Decoding a file in the page and analysing the decoded audio in a module worker: peaks first,
// then the full analysis, then the song structure, which the worker counts in beats.

import type { BeatSection, FullMessage, StreamRequest, WorkerMessage } from './analysis-protocol';
import { startAnalysisWorker } from './analysis-worker';
import { readBlob } from './blob-read';
import { takeFileBytes } from './desktop';
import { adoptPyramid, pyramidElsewhere } from './pyramid';
import { isSectionKind, type SectionKind } from './structure';
import type { TrackAnalysis, TrackAudio, TrackSection } from './types';

/**
 * Samples of a channel copied in one task. A six-minute track's channels copied in one go held
 * the page's thread for 0.8-1.2 s on a loaded machine; a piece of 4 MB takes a few milliseconds.
 */
export const COPY_PIECE_SAMPLES = 1 << 20;

/** Lets the page's other tasks run before the next piece. */
const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The decoded buffer's channels taken over without a copy (the buffer is left empty), or null
 * where they cannot be: arrays that share a buffer, or a decoder that keeps its arrays. A copy of
 * a six-minute track's channels zeroes and fills 138 MB on the page's thread.
 */
function takeChannels(buffer: AudioBuffer): Float32Array[] | null {
  const views = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c));
  const buffers = views.map((v) => v.buffer as ArrayBuffer);
  const own = views.every((v, c) => v.byteOffset === 0 && v.byteLength === buffers[c]?.byteLength);
  if (!own || new Set(buffers).size !== buffers.length) return null;
  try {
    return structuredClone(buffers, { transfer: buffers }).map((b) => new Float32Array(b));
  } catch {
    return null;
  }
}

/**
 * Reads and decodes a file (a file read from a native path decodes the bytes the read gave, once);
 * the result owns (and may transfer) its channels: the decoder's own, taken over, or else copies,
 * made piece by piece, a task each, so the page keeps drawing and answering meanwhile.
 */
export async function decodeTrackFile(file: Blob, context: BaseAudioContext): Promise<TrackAudio> {
  const bytes = takeFileBytes(file) ?? (await readBlob(file));
  const buffer = await context.decodeAudioData(bytes);
  const audio = { sampleRate: buffer.sampleRate, duration: buffer.duration };
  const taken = takeChannels(buffer);
  if (taken) return { ...audio, channels: taken };
  const channels: Float32Array[] = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) {
    const source = buffer.getChannelData(c);
    const copy = new Float32Array(source.length);
    for (let at = 0; at < source.length; at += COPY_PIECE_SAMPLES) {
      await nextTurn();
      copy.set(source.subarray(at, at + COPY_PIECE_SAMPLES), at);
    }
    channels.push(copy);
  }
  return { ...audio, channels };
}

// --- worker protocol -----------------------------------------------------------------------------

export type { FullMessage, StreamRequest, WorkerMessage };

/** What the client needs of a worker (a module `Worker`, or a stand-in in tests). */
export interface AnalysisWorker {
  onmessage: ((e: MessageEvent<WorkerMessage>) => void) | null;
  onerror: ((e: ErrorEvent | Event) => void) | null;
  postMessage(message: StreamRequest, transfer: Transferable[]): void;
  terminate(): void;
}

export type AnalysisEvent =
  | { type: 'peaks'; peaks: Float32Array; duration: number }
  | { type: 'full'; analysis: TrackAnalysis; channels: Float32Array[] }
  | { type: 'structure'; analysis: TrackAnalysis };

export interface AnalyzeOptions {
  skipJsPeaks?: boolean;
  skipWasm?: boolean;
  skipStructure?: boolean;
}

export const HANDSHAKE_SECONDS = 10;
export const ANALYSIS_SECONDS = 120;
export const STRUCTURE_SECONDS = 30;

/** Starts one analysis worker. */
export type WorkerFactory = () => AnalysisWorker;

let workerFactory: WorkerFactory = () => startAnalysisWorker() as unknown as AnalysisWorker;

/** Sets how analyses start their worker (the build's worker module, or a test's stand-in). */
export function setAnalysisWorkerFactory(factory: WorkerFactory): void {
  workerFactory = factory;
}

// --- conversion ----------------------------------------------------------------------------------

/** Sections and phrases in seconds from their beat numbers, without gaps, ending at the track's end. */
export function sectionsFromBeats(
  record: { duration: number },
  sections: readonly BeatSection[],
  phraseBeats: ArrayLike<number>,
  bpm: number,
  firstBeat: number | null,
): { sections: TrackSection[]; phrases: number[] } | null {
  if (!(bpm > 0) || firstBeat === null) return null;
  const T = record.duration;
  const time = (k: number) => firstBeat + (k * 60) / bpm;
  const clampT = (x: number) => Math.min(T, Math.max(0, x));
  const phrases: number[] = [];
  let last = -1;
  for (const k of Array.from(phraseBeats).sort((a, b) => a - b)) {
    const t = clampT(time(k));
    if (t > last + 1e-6 && t < T - 1e-6) {
      phrases.push(t);
      last = t;
    }
  }
  const out: TrackSection[] = [];
  let covered = 0;
  for (const sec of [...sections].sort((a, b) => a.startBeats - b.startBeats)) {
    const s = time(sec.startBeats);
    const e = time(sec.endBeats);
    if (s >= T - 0.001 || (e <= s + 1e-6 && s <= covered + 1e-6)) continue;
    const start = out.length === 0 ? 0 : covered;
    let end = Math.max(start + 0.001, clampT(e));
    if (s > start) end = Math.max(end, clampT(s));
    const confidence = Number.isFinite(sec.confidence) ? Math.min(1, Math.max(0, sec.confidence)) : 0;
    const kind = sec.kind as SectionKind;
    if (end >= T - 0.001) {
      out.push({ start, end: T, kind, confidence });
      break;
    }
    out.push({ start, end, kind, confidence });
    covered = end;
  }
  const lastSection = out[out.length - 1];
  if (!lastSection) return null;
  lastSection.end = T;
  return { sections: out, phrases };
}

function analysisOf(m: FullMessage): TrackAnalysis {
  return {
    bpm: m.bpm,
    bpmConfidence: m.bpmConfidence,
    key: m.key,
    camelot: m.camelot,
    keyConfidence: m.keyConfidence,
    duration: m.duration,
    peaks: m.peaks,
    bandInterval: m.bandInterval,
    bands: m.bands,
    bandLevels: m.bandLevels,
    beatGrid: Array.from(m.beatGrid),
    downbeats: Array.from(m.downbeats),
  };
}

// --- client --------------------------------------------------------------------------------------

/**
 * Analyses decoded audio in its own worker. The channels travel to the worker and come back
 * with "full" (or with its failure); the callback gets peaks, the full analysis and the
 * structure in that order. Resolves with the full analysis.
 */
export function analyzeTrack(
  audio: TrackAudio,
  onEvent: (e: AnalysisEvent) => void,
  options: AnalyzeOptions = {},
): Promise<TrackAnalysis> {
  return new Promise<TrackAnalysis>((resolve, reject) => {
    let worker: AnalysisWorker;
    try {
      worker = workerFactory();
    } catch (e) {
      reject(e instanceof Error ? e : new Error(String(e)));
      return;
    }
    let ended = false;
    // The waveform's pyramid of the first channel comes back with the channels; the page builds
    // it only if they never left.
    let posted = false;
    const first = audio.channels[0];
    const pyramidOnPage = first ? pyramidElsewhere(first) : () => {};
    let kept: { analysis: TrackAnalysis; bpm: number; firstBeat: number | null } | null = null;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const timer = (seconds: number, fire: () => void) => {
      const t = setTimeout(() => {
        timers.delete(t);
        fire();
      }, seconds * 1000);
      timers.add(t);
      return t;
    };
    const stop = (t: ReturnType<typeof setTimeout> | null) => {
      if (t === null) return;
      clearTimeout(t);
      timers.delete(t);
    };
    const callback = (e: AnalysisEvent) => {
      try {
        onEvent(e);
      } catch {
        // The caller's trouble is not the analysis's.
      }
    };
    const finish = () => {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      worker.onmessage = null;
      worker.onerror = null;
      worker.terminate();
    };
    const fail = (message: string) => {
      if (ended) return;
      ended = true;
      if (!posted) pyramidOnPage();
      finish();
      reject(new Error(message));
    };
    let analysisTimer: ReturnType<typeof setTimeout> | null = null;
    let structureTimer: ReturnType<typeof setTimeout> | null = null;
    const handshake = timer(HANDSHAKE_SECONDS, () =>
      fail(`analysis worker did not start (no ready handshake in ${HANDSHAKE_SECONDS} s)`),
    );

    worker.onmessage = (event) => {
      const m = event.data;
      if (!m) return;
      if ('ready' in m) {
        if (ended || analysisTimer !== null) return;
        stop(handshake);
        analysisTimer = timer(ANALYSIS_SECONDS, () =>
          fail(`analysis timed out (worker silent for ${ANALYSIS_SECONDS} s)`),
        );
        const channels = audio.channels;
        posted = true;
        worker.postMessage(
          {
            kind: 'stream',
            channels,
            sampleRate: audio.sampleRate,
            duration: audio.duration,
            skipJsPeaks: options.skipJsPeaks,
            skipWasm: options.skipWasm,
            skipStructure: options.skipStructure,
          },
          channels.map((c) => c.buffer as ArrayBuffer),
        );
        return;
      }
      if (m.kind === 'peaks') {
        if (!ended) callback({ type: 'peaks', peaks: m.peaks, duration: m.duration });
      } else if (m.kind === 'full') {
        stop(analysisTimer);
        if (ended) return;
        if (m.error !== undefined) {
          if (m.channels?.length) audio.channels = m.channels;
          fail(`Track analysis failed: ${m.error}`);
          return;
        }
        const analysis = analysisOf(m);
        kept = { analysis, bpm: m.bpm, firstBeat: analysis.beatGrid[0] ?? null };
        ended = true;
        if (options.skipStructure) finish();
        else
          structureTimer = timer(STRUCTURE_SECONDS, () => {
            finish();
            console.warn(
              `[morva] song structure never arrived (worker silent for ${STRUCTURE_SECONDS} s after full)`,
            );
          });
        if (m.channels[0] && m.pyramid) adoptPyramid(m.channels[0], m.pyramid);
        callback({ type: 'full', analysis, channels: m.channels });
        resolve(analysis);
      } else if (m.kind === 'structure') {
        stop(analysisTimer);
        stop(structureTimer);
        finish();
        if (!kept) return;
        const known = (m.sections ?? []).filter((s) => isSectionKind(s.kind));
        const converted = sectionsFromBeats(kept.analysis, known, m.phraseStarts ?? [], kept.bpm, kept.firstBeat);
        if (converted) {
          kept.analysis.sections = converted.sections;
          kept.analysis.phrases = converted.phrases;
        }
        callback({ type: 'structure', analysis: kept.analysis });
        kept = null;
      }
    };
    worker.onerror = (event) => {
      const message = (event as ErrorEvent).message;
      if (ended) {
        finish();
        return;
      }
      fail(`Worker error: ${message || 'unknown'}`);
    };
  });
}
