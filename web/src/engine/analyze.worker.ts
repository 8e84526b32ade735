// The analysis worker: one per track. It answers a "stream" request with the script's peaks,
// then the DSP module's full analysis and the song structure in beats.

/// <reference lib="webworker" />

import type { FullMessage, StreamRequest, StructureMessage, WorkerMessage } from './analysis-protocol';
import { computePeaks, structureToBeats } from './analysis-protocol';
import { MinMaxPyramid } from './pyramid';

declare const self: DedicatedWorkerGlobalScope;

type Glue = typeof import('./dsp-module');

// The glue and the module, loaded once per worker on first use.
let module: Promise<{ glue: Glue; dsp: import('./dsp-module').DspModule }> | null = null;
function loadModule() {
  module ??= import('./dsp-module').then(async (glue) => ({
    glue,
    dsp: await glue.loadDspModule(),
  }));
  return module;
}

function post(message: WorkerMessage, transfer: Transferable[] = []): void {
  self.postMessage(message, transfer);
}

function emptyFull(channels: Float32Array[], duration: number, error?: string): FullMessage {
  const empty = () => new Float32Array(0);
  const full: FullMessage = {
    kind: 'full',
    bpm: 0,
    bpmConfidence: 0,
    key: '?',
    camelot: '?',
    keyConfidence: 0,
    duration,
    peaks: empty(),
    bandInterval: 0,
    bands: empty(),
    bandLevels: empty(),
    beatGrid: empty(),
    downbeats: empty(),
    channels,
  };
  if (error !== undefined) full.error = error;
  return full;
}

const buffers = (channels: Float32Array[]) => channels.map((c) => c.buffer as ArrayBuffer);

/**
 * The levels of the waveform's pyramid of the first channel, built here where the channels are:
 * on the page its finest level alone is several megabytes of fresh memory, faulted in on the
 * page's thread.
 */
function pyramidLevels(channels: Float32Array[]): Float32Array[] {
  const first = channels[0];
  if (!first) return [];
  const pyramid = new MinMaxPyramid(first);
  for (const _ of pyramid.build(Infinity));
  return [...pyramid.built];
}

async function analyse(request: StreamRequest): Promise<void> {
  const { channels, sampleRate, duration } = request;
  if (!request.skipJsPeaks) {
    const peaks = computePeaks(channels, sampleRate);
    post({ kind: 'peaks', peaks, duration }, [peaks.buffer]);
  }
  const pyramid = pyramidLevels(channels);
  const levels = pyramid.map((level) => level.buffer as ArrayBuffer);
  if (request.skipWasm) {
    post({ ...emptyFull(channels, duration), pyramid }, [...buffers(channels), ...levels]);
    if (!request.skipStructure) post({ kind: 'structure', sections: [], phraseStarts: new Float32Array(0) });
    return;
  }
  const { glue, dsp } = await loadModule();
  const record = glue.analyzeChannels(dsp, channels, sampleRate);
  const beats = structureToBeats(record);
  const structure: StructureMessage = { kind: 'structure', ...beats };
  const { structureSections, structureKinds, structurePhraseStarts, structurePhraseBars, ...values } = record;
  const full: FullMessage = { kind: 'full', ...values, channels, pyramid };
  const arrays = [record.peaks, record.bands, record.bandLevels, record.beatGrid, record.downbeats];
  post(full, [...arrays.map((a) => a.buffer as ArrayBuffer), ...buffers(channels), ...levels]);
  if (!request.skipStructure) post(structure, [beats.phraseStarts.buffer as ArrayBuffer]);
}

self.onmessage = (event: MessageEvent<StreamRequest>) => {
  const request = event.data;
  if (request?.kind !== 'stream') return;
  analyse(request).catch((error: unknown) => {
    const text = error instanceof Error ? error.message : String(error);
    post(emptyFull(request.channels, 0, text), buffers(request.channels));
  });
};

post({ ready: true });
