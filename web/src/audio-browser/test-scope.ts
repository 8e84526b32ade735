// Processors outside a worklet for the unit tests: the vocoder module compiled from the build,
// a recording port, and blocks rendered by calling process() as the audio thread would.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { PortLike } from './worklet-scope';

export const vocoderModule = new WebAssembly.Module(
  readFileSync(fileURLToPath(new URL('../../../build/wasm/sonalith-vocoder.wasm', import.meta.url))),
);

/** Replaces a processor's port with one that records what it posts. */
export function recordPort(processor: { readonly port: PortLike }): unknown[] {
  const posted: unknown[] = [];
  (processor.port as { postMessage: (m: unknown) => void }).postMessage = (m) => posted.push(m);
  return posted;
}

interface Processor {
  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean;
}

const scope = globalThis as { currentFrame?: number };

/**
 * Renders `blocks` quanta of 128 frames; returns the two output channels joined. The scope's
 * frame counter runs on from `clock.frame`, as the audio thread's does.
 */
export const clock = { frame: 0 };
export function render(p: Processor, blocks: number, input?: (block: number) => Float32Array[]): [Float32Array, Float32Array] {
  const left = new Float32Array(blocks * 128), right = new Float32Array(blocks * 128);
  for (let b = 0; b < blocks; b++) {
    const out = [new Float32Array(128), new Float32Array(128)];
    scope.currentFrame = clock.frame;
    p.process([input ? input(b) : []], [out]);
    clock.frame += 128;
    left.set(out[0]!, b * 128);
    right.set(out[1]!, b * 128);
  }
  return [left, right];
}

export function sine(n: number, cyclesPerSample: number, amplitude = 0.5, from = 0): Float32Array {
  return Float32Array.from({ length: n }, (_, i) => amplitude * Math.sin(2 * Math.PI * cyclesPerSample * (i + from)));
}

export const peak = (x: Float32Array, from = 0, to = x.length) => {
  let m = 0;
  for (let i = from; i < to; i++) m = Math.max(m, Math.abs(x[i]!));
  return m;
};
