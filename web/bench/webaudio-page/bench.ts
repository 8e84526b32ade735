// Four decks key-locked +2 semitones at rate 1.25 with a shimmering reverb and a stutter, rendered
// in an OfflineAudioContext by WebAudioBackend, beside four signalsmith-stretch nodes at the same
// ratio and pitch (the reference; never bundled into the product).
import SignalsmithStretch from 'signalsmith-stretch';
import type { GraphSpec } from '../../src/engine/backend';
import type { NodeSpec } from '../../src/engine/wire';
import { WebAudioBackend } from '../../src/audio-browser/webaudio-backend';

const SR = 48000;
const RATE = 1.25;
const PITCH = 2 ** (2 / 12);

function track(deck: number, seconds: number): Float32Array[] {
  let seed = 12345 + deck;
  return [0, 1].map((c) =>
    Float32Array.from({ length: seconds * SR }, (_, k) => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      const t = k / SR;
      return 0.3 * Math.sin(2 * Math.PI * 110 * (deck + 1) * t) + 0.2 * Math.sin(2 * Math.PI * 1375 * t + c) + (seed / 4294967296 - 0.5) * 0.05;
    }),
  );
}

/**
 * The mix; `effects` false leaves the four key-locked decks alone (the signalsmith reference's load),
 * `shimmer` false the reverb without its veil (the shimmer's share of the mix).
 */
function mix(seconds: number, effects: boolean, shimmer = true): GraphSpec {
  const nodes: NodeSpec[] = [];
  const edges: [string, string][] = [];
  const buffers = [];
  for (let d = 1; d <= 4; d++) {
    const channels = track(d, Math.ceil(seconds * RATE) + 2);
    buffers.push({ id: `deck-${d}:buffer`, audio: { sampleRate: SR, channels, duration: channels[0]!.length / SR } });
    nodes.push({ kind: 'source', id: `deck-${d}:source`, buffer: `deck-${d}:buffer`, input: null, offset: 0, playing: true, rate: RATE, pitch: PITCH, loop: null });
    nodes.push({ kind: 'analyser', id: `deck-${d}:meter` });
    edges.push([`deck-${d}:source`, `deck-${d}:meter`], [`deck-${d}:meter`, 'master']);
    if (effects) edges.push([`deck-${d}:meter`, d <= 2 ? 'fx1' : 'fx2']);
  }
  if (!effects) return { buffers, nodes, edges, master: { kind: 'gain', id: 'master', gain: 1 }, outputs: [], inputs: [] };
  const fx = { toneHz: 12000, toneType: 'lowpass', dampingHz: 9000, freeze: false, sendGate: true, wide: false, filter: false, lfoRate: 0, lfoAmp: 0, lfoBeats: 0 } as const;
  nodes.push({ kind: 'effect', id: 'fx1', effect: 'reverb', level: 0.5, time: 0.3, feedback: 0.7, shimmer, sub: 0, repeat: 0, ...fx });
  nodes.push({ kind: 'effect', id: 'fx2', effect: 'stutter', level: 0.5, time: 0.125, feedback: 0, shimmer: false, sub: 0.25, repeat: 3, ...fx });
  edges.push(['fx1', 'master'], ['fx2', 'master']);
  return { buffers, nodes, edges, master: { kind: 'gain', id: 'master', gain: 1 }, outputs: [], inputs: [] };
}

async function timed(ctx: OfflineAudioContext): Promise<number> {
  await new Promise((r) => setTimeout(r, 500)); // the processors take their tracks first
  const start = performance.now();
  await ctx.startRendering();
  return performance.now() - start;
}

const bench = {
  /** Milliseconds to render `seconds` of the mix (with its effects, or the decks alone). */
  async ours(seconds: number, effects: boolean, shimmer = true): Promise<number> {
    const ctx = new OfflineAudioContext(2, seconds * SR, SR);
    const backend = new WebAudioBackend({ ctx: ctx as unknown as AudioContext });
    await backend.workletModule;
    await Promise.resolve();
    backend.apply(mix(seconds, effects, shimmer));
    (backend.masterAnalyserNode as unknown as { mono: AnalyserNode }).mono.connect(ctx.destination);
    return timed(ctx);
  },

  async signalsmith(seconds: number): Promise<number> {
    const ctx = new OfflineAudioContext(2, seconds * SR, SR);
    for (let d = 1; d <= 4; d++) {
      const node = await SignalsmithStretch(ctx);
      await node.addBuffers(track(d, Math.ceil(seconds * RATE) + 2));
      node.schedule({ active: true, input: 0, rate: RATE, semitones: 2 });
      node.connect(ctx.destination);
    }
    return timed(ctx);
  },
};

(window as unknown as { bench: typeof bench }).bench = bench;
