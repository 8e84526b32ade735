// A page for the browser test of the analysis worker: it starts the worker as the interface does,
// sends a generated track and records every message in order.
import '../../src/shell-names';
import { startAnalysisWorker } from '../../src/engine/analysis-worker';
import { analyzeChannels, DSP_MODULE_URL, loadDspModule } from '../../src/engine/dsp-module';
import type { StreamRequest, WorkerMessage } from '../../src/engine/analysis-protocol';
import { FIXTURE_TRACKS, stereoChannels } from '../../../tests/fixtures/analysis/signals.mjs';

type Summary = Record<string, unknown>;

function summarise(message: WorkerMessage): Summary {
  const out: Summary = {};
  for (const [key, value] of Object.entries(message)) {
    if (value instanceof Float32Array) out[key] = Array.from(value);
    else if (Array.isArray(value) && value[0] instanceof Float32Array) out[key] = value.map((c: Float32Array) => c.length);
    else out[key] = value;
  }
  return out;
}

async function run(channels: Float32Array[], sampleRate: number, options: Partial<StreamRequest>): Promise<Summary[]> {
  const worker = startAnalysisWorker();
  const messages: Summary[] = [];
  return new Promise((resolve, reject) => {
    worker.onerror = (e) => reject(new Error(e.message));
    worker.onmessage = (event: MessageEvent<WorkerMessage>) => {
      const m = event.data;
      messages.push(summarise(m));
      if ('ready' in m) {
        const request: StreamRequest = { kind: 'stream', channels, sampleRate, duration: channels[0]!.length / sampleRate, ...options };
        worker.postMessage(request, channels.map((c) => c.buffer as ArrayBuffer));
        // The page loses its arrays until "full" brings them back.
        messages.push({ sentLength: channels[0]!.length });
      }
      const ended = m.kind === 'structure' || (m.kind === 'full' && (options.skipStructure || m.error !== undefined));
      if (ended) {
        worker.terminate();
        resolve(messages);
      }
    };
  });
}

const harness = {
  fixture(name: string, options: Partial<StreamRequest> = {}) {
    const spec = FIXTURE_TRACKS[name]!;
    return run(stereoChannels(spec), spec.rate, options);
  },
  // A request the module refuses (sample rate 0).
  refused() {
    return run([new Float32Array(48000), new Float32Array(48000)], 0, {});
  },
  // The glue on a module whose memory is taken up to its 4 GiB limit: the analysis must fail with
  // the module's text, not abort, and work again once memory is free.
  async exhausted() {
    const dsp = await loadDspModule();
    const blocks: number[] = [];
    for (let size = 256 << 20; size >= 1 << 20; ) {
      const block = dsp.exports.sonalith_alloc(size) >>> 0;
      if (block === 0) size >>= 1;
      else blocks.push(block);
    }
    const track = [new Float32Array(48000 * 20)];
    let error = '';
    try {
      analyzeChannels(dsp, track, 48000);
    } catch (e) {
      error = (e as Error).message;
    }
    for (const block of blocks) dsp.exports.sonalith_free(block);
    return { error, pages: dsp.exports.memory.buffer.byteLength / 65536, after: analyzeChannels(dsp, track, 48000).duration };
  },
  // The module fetched with a content type other than application/wasm is compiled from bytes.
  async fromBytes() {
    const bytes = await (await fetch(DSP_MODULE_URL)).arrayBuffer();
    const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    const dsp = await loadDspModule(url);
    return analyzeChannels(dsp, [new Float32Array(48000 * 3)], 48000).duration;
  },
};

(window as unknown as { harness: typeof harness }).harness = harness;
