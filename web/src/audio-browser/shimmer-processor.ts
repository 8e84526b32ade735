// "shimmer-processor": the reverb's veil, a copy of its sound one octave up. Each channel runs the
// DSP core's one-channel phase vocoder at pitch 2 over a ring of the recent input, with the native
// renderer's constants, so both back ends render the same veil from the same spec. The output is
// the veil alone; the reverb network adds it to its wet signal.
//
// Render thread only: the streams belong to the audio rendering thread; the switch arrives as a
// message between two rendering quanta.

import type { TrackReader } from './track-readers';
import { MonoVoice, VocoderInstance } from './vocoder-module';
import { ProcessorBase, registerWhereAvailable } from './worklet-scope';

export const FX_SHIMMER_WINDOW = 2048;
export const FX_SHIMMER_PITCH = 2.0;
export const FX_SHIMMER_RING = 16384;
export const FX_SHIMMER_CHUNK = 128;
export const FX_SHIMMER_OFFSET = FX_SHIMMER_WINDOW + FX_SHIMMER_CHUNK; // 2176
export const FX_SHIMMER_GAIN = 1.0;
export const FX_SHIMMER_SILENCE = 1e-5;
export const FX_SHIMMER_WARMUP = FX_SHIMMER_OFFSET + FX_SHIMMER_WINDOW; // 4224

export type ShimmerMessage = { type: 'wasm'; module: WebAssembly.Module } | { type: 'shimmer'; on: boolean };

/**
 * One channel: its ring of recent input and its octave-up vocoder reading the ring. The ring lives
 * in the vocoder's own memory, so the staging of a frame's window is a native copy within it.
 */
export class ShimmerStream implements TrackReader {
  readonly voc: MonoVoice;
  readonly ring: Float32Array;
  private readonly heap: Float32Array;
  pos = 0;

  constructor(
    vm: VocoderInstance,
    public on: boolean,
  ) {
    this.voc = new MonoVoice(vm, 1.0, FX_SHIMMER_WINDOW);
    this.voc.setPitch(FX_SHIMMER_PITCH);
    this.ring = vm.allocFloats(FX_SHIMMER_RING);
    this.heap = vm.heap;
  }

  /** Content index i is input sample i − offset; what the ring no longer (or not yet) holds is 0. */
  at(i: number): number {
    const j = i - FX_SHIMMER_OFFSET;
    if (j < 0 || j >= this.pos || j < this.pos - FX_SHIMMER_RING) return 0;
    return this.ring[j % FX_SHIMMER_RING]!;
  }

  copy(dest: Float32Array, first: number, count: number, to = 0): void {
    let k = 0;
    while (k < count) {
      const j = first + k - FX_SHIMMER_OFFSET;
      if (j < 0 || j < this.pos - FX_SHIMMER_RING || j >= this.pos) {
        const run = j < 0 ? Math.min(count - k, -j) : j >= this.pos ? count - k : Math.min(count - k, this.pos - FX_SHIMMER_RING - j);
        dest.fill(0, to + k, to + k + run);
        k += run;
        continue;
      }
      const slot = j % FX_SHIMMER_RING;
      const run = Math.min(count - k, FX_SHIMMER_RING - slot, this.pos - j);
      if (dest.buffer === this.heap.buffer) {
        const from = this.ring.byteOffset / 4 + slot;
        this.heap.copyWithin(dest.byteOffset / 4 + to + k, from, from + run);
      } else {
        dest.set(this.ring.subarray(slot, slot + run), to + k);
      }
      k += run;
    }
  }

  /** Appends input[begin ... begin + len - 1] (len <= the ring) to the ring. */
  private write(input: Float32Array, begin: number, len: number): void {
    const piece = begin === 0 && len === input.length ? input : input.subarray(begin, begin + len);
    const slot = this.pos % FX_SHIMMER_RING;
    const head = Math.min(len, FX_SHIMMER_RING - slot);
    // A whole quantum lands in one piece: the ring's length is a multiple of it.
    if (head === len) this.ring.set(piece, slot);
    else {
      this.ring.set(piece.subarray(0, head), slot);
      this.ring.set(piece.subarray(head));
    }
    this.pos += len;
  }

  /** Restarts the vocoder on the fresh ring content as it stood after `head` input samples. */
  reanchor(head: number): void {
    this.voc.seek(Math.max(head - FX_SHIMMER_OFFSET - FX_SHIMMER_WINDOW, 0));
  }

  /** After a gated stretch longer than the ring's reach the next windows would read only overwritten history. */
  private stale(): boolean {
    return this.voc.contentPos() - FX_SHIMMER_OFFSET - FX_SHIMMER_WINDOW < this.pos - FX_SHIMMER_RING;
  }

  /** Writes the block into the ring; switched on, adds the veil of each loud (or warm-up) piece. */
  render(input: Float32Array, out: Float32Array): void {
    const n = input.length;
    if (!this.on) {
      for (let begin = 0; begin < n; begin += FX_SHIMMER_CHUNK) this.write(input, begin, Math.min(FX_SHIMMER_CHUNK, n - begin));
      out.fill(0);
      return;
    }
    for (let begin = 0; begin < n; begin += FX_SHIMMER_CHUNK) {
      const len = Math.min(FX_SHIMMER_CHUNK, n - begin);
      let loud = false;
      for (let k = begin; k < begin + len && !loud; k++) loud = Math.abs(input[k]!) > FX_SHIMMER_SILENCE;
      this.write(input, begin, len);
      if (this.pos <= FX_SHIMMER_WARMUP || loud) {
        if (this.stale()) this.reanchor(this.pos - len);
        this.voc.render(this, out, begin, len);
        for (let k = begin; k < begin + len; k++) out[k]! *= FX_SHIMMER_GAIN;
      } else {
        out.fill(0, begin, begin + len);
      }
    }
  }
}

export class ShimmerProcessor extends ProcessorBase {
  on: boolean;
  streams: [ShimmerStream, ShimmerStream] | null = null;

  constructor(options?: { processorOptions?: { on?: boolean } }) {
    super();
    this.on = options?.processorOptions?.on ?? false;
    this.port.onmessage = (event) => this.handle(event.data as ShimmerMessage);
  }

  handle(m: ShimmerMessage): void {
    if (m?.type === 'wasm') {
      const vm = new VocoderInstance(m.module);
      const make = () => new ShimmerStream(vm, this.on);
      this.streams = [make(), make()];
    } else if (m?.type === 'shimmer' && typeof m.on === 'boolean') {
      if (m.on && !this.on) this.streams?.forEach((s) => s.reanchor(s.pos));
      this.on = m.on;
      this.streams?.forEach((s) => (s.on = m.on));
    }
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const input = inputs[0];
    const out = outputs[0];
    if (!input || input.length === 0 || !out || out.length === 0 || !this.streams) return true;
    const [left, right] = this.streams;
    left.render(input[0]!, out[0]!);
    right.render(input[1] ?? input[0]!, out[1] ?? out[0]!);
    return true;
  }
}

registerWhereAvailable('shimmer-processor', ShimmerProcessor);
