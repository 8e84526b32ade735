// The DSP core's WebAssembly module: our own loader (emscripten's generated JavaScript does not
// load in Node 20 or worklets) and the track-analysis glue `analyzeChannels`. One file serves the
// analysis worker, the browser tests and the Node tests.
//
// The module is standalone: it exports its memory, our own alloc/free and C functions; the few
// imports its C library declares are stubs here (nothing in the analysis prints or exits).
// Every view of the module's memory is made just before use, because the memory may grow (and
// its old buffer detach) during any call.

import { importStubs } from './wasm-imports';

/** What the loader accepts: a URL to fetch, the module's bytes, or a compiled module. */
export type DspSource = URL | string | ArrayBuffer | Uint8Array<ArrayBuffer> | WebAssembly.Module;

interface DspExports {
  memory: WebAssembly.Memory;
  sonalith_alloc(bytes: number): number;
  sonalith_free(block: number): void;
  downmix_begin(channels: number, frames: number): number;
  downmix_chunk(mix: number): number;
  downmix_chunk_frames(): number;
  downmix_add(mix: number, channel: number, offset: number, count: number): void;
  analyze(mix: number, sampleRate: number): number;
  analysis_error(): number;
  analysis_release(handle: number): number;
  [accessor: `analysis_${string}`]: (handle: number) => number;
}

export interface DspModule {
  readonly exports: DspExports;
}

/** The plain record `analyzeChannels` returns, the fields in the order they are read. */
export interface AnalysisRecord {
  bpm: number;
  bpmConfidence: number;
  key: string;
  camelot: string;
  keyConfidence: number;
  duration: number;
  peaks: Float32Array;
  bandInterval: number;
  bands: Float32Array;
  bandLevels: Float32Array;
  beatGrid: Float32Array;
  downbeats: Float32Array;
  structureSections: Float32Array;
  structureKinds: string[];
  structurePhraseStarts: Float32Array;
  structurePhraseBars: number;
}

const RESULT_COPY_ERROR = 'analysis result could not be copied out of the module';

async function compile(source: DspSource): Promise<WebAssembly.Module> {
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer || source instanceof Uint8Array) return WebAssembly.compile(source);
  const response = await fetch(source);
  if (!response.ok) throw new Error(`DSP module ${String(source)}: HTTP ${response.status}`);
  const type = response.headers.get('content-type') ?? '';
  if (type.startsWith('application/wasm')) return WebAssembly.compileStreaming(response);
  return WebAssembly.compile(await response.arrayBuffer());
}

/** The module as the build emits it (Vite turns this into the hashed asset's URL). */
export const DSP_MODULE_URL = new URL('../../../build/wasm/sonalith.wasm', import.meta.url);

/** Compiles and instantiates the module: streaming when served as application/wasm. */
export async function loadDspModule(source: DspSource = DSP_MODULE_URL): Promise<DspModule> {
  const module = await compile(source);
  // The module tells of its memory's growth; the views are made afresh before each use anyway.
  const instance = await WebAssembly.instantiate(module, importStubs(module, 'DSP module', ['emscripten_notify_memory_growth']));
  const exports = instance.exports as unknown as DspExports & { _initialize?: () => void };
  // A standalone module without an entry runs its static constructors here.
  exports._initialize?.();
  return { exports };
}

function readText(e: DspExports, pointer: number): string {
  const bytes = new Uint8Array(e.memory.buffer);
  let end = pointer;
  while (bytes[end] !== 0) end++;
  return new TextDecoder().decode(bytes.subarray(pointer, end));
}

/** A fresh text block of the module: read, then freed. */
function takeText(e: DspExports, block: number): string {
  const pointer = block >>> 0;
  if (pointer === 0) throw new Error(RESULT_COPY_ERROR);
  try {
    return readText(e, pointer);
  } finally {
    e.sonalith_free(pointer);
  }
}

/** A fresh array block of the module (u32 count, then the floats): copied out, then freed. */
function takeArray(e: DspExports, block: number): Float32Array {
  const pointer = block >>> 0;
  if (pointer === 0) throw new Error(RESULT_COPY_ERROR);
  try {
    const count = new Uint32Array(e.memory.buffer, pointer, 1)[0];
    return new Float32Array(e.memory.buffer, pointer + 4, count).slice();
  } finally {
    e.sonalith_free(pointer);
  }
}

/** Mixes the channels into the module, chunk by chunk, and returns the analysis handle. */
function runAnalysis(e: DspExports, channels: readonly Float32Array[], sampleRate: number): number {
  const frames = channels.length === 0 ? 0 : Math.min(...channels.map((c) => c.length));
  const mix = e.downmix_begin(channels.length, frames) >>> 0;
  if (mix === 0) throw new Error(readText(e, e.analysis_error() >>> 0));
  const chunk = e.downmix_chunk(mix) >>> 0;
  if (chunk !== 0) {
    const chunkFrames = e.downmix_chunk_frames();
    for (let offset = 0; offset < frames; offset += chunkFrames) {
      const count = Math.min(chunkFrames, frames - offset);
      channels.forEach((channel, c) => {
        new Float32Array(e.memory.buffer, chunk, count).set(channel.subarray(offset, offset + count));
        e.downmix_add(mix, c, offset, count);
      });
    }
  }
  const handle = e.analyze(mix, sampleRate >>> 0) >>> 0;
  if (handle === 0) throw new Error(readText(e, e.analysis_error() >>> 0));
  return handle;
}

/**
 * The track analysis of decoded channels: every accessor read once, in the order of the record,
 * every array copied out of the module. Throws the module's error text when it refuses.
 */
export function analyzeChannels(dsp: DspModule, channels: readonly Float32Array[], sampleRate: number): AnalysisRecord {
  const e = dsp.exports;
  const handle = runAnalysis(e, channels, sampleRate);
  try {
    const number = (field: string) => {
      const accessor = e[`analysis_${field}`];
      if (accessor === undefined) throw new Error(`DSP module lacks analysis_${field}`);
      return accessor(handle);
    };
    const text = (field: string) => takeText(e, number(field));
    const array = (field: string) => takeArray(e, number(field));
    const bpm = number('bpm');
    const bpmConfidence = number('bpmConfidence');
    const key = text('key');
    const camelot = text('camelot');
    const keyConfidence = number('keyConfidence');
    const duration = number('duration');
    const peaks = array('peaks');
    const bandInterval = number('bandInterval');
    const bands = array('bands');
    const bandLevels = array('bandLevels');
    const beatGrid = array('beatGrid');
    const downbeats = array('downbeats');
    const structureSections = array('structureSections');
    const kinds = text('structureKinds');
    const structureKinds = kinds === '' ? [] : kinds.split('\n');
    const structurePhraseStarts = array('structurePhraseStarts');
    const structurePhraseBars = number('structurePhraseBars') >>> 0;
    return {
      bpm,
      bpmConfidence,
      key,
      camelot,
      keyConfidence,
      duration,
      peaks,
      bandInterval,
      bands,
      bandLevels,
      beatGrid,
      downbeats,
      structureSections,
      structureKinds,
      structurePhraseStarts,
      structurePhraseBars,
    };
  } finally {
    e.analysis_release(handle);
  }
}
