// @vitest-environment node
// The shimmer veil outside a worklet, with the real vocoder module.
import { describe, expect, it } from 'vitest';
import { FX_SHIMMER_OFFSET, FX_SHIMMER_RING, FX_SHIMMER_WARMUP, ShimmerProcessor, ShimmerStream } from './shimmer-processor';
import { peak, render, sine, vocoderModule } from './test-scope';
import { VocoderInstance } from './vocoder-module';

const SR = 48000;

function shimmer(on: boolean) {
  const p = new ShimmerProcessor({ processorOptions: { on } });
  p.handle({ type: 'wasm', module: vocoderModule });
  return p;
}

/** Zero crossings per sample over [from, to), as a frequency in Hz. */
function frequency(x: Float32Array, from: number, to: number): number {
  let crossings = 0;
  for (let i = from + 1; i < to; i++) if (x[i - 1]! < 0 !== x[i]! < 0) crossings++;
  return (crossings / 2 / (to - from)) * SR;
}

const feed = (signal: Float32Array) => (b: number) => [signal.subarray(b * 128, b * 128 + 128)];

describe('the shimmer veil', { timeout: 60_000 }, () => {
  it('switched off gives exact zero while the rings keep filling; switching on re-anchors at pos − 4224', () => {
    const p = shimmer(false);
    const tone = sine(10 * SR, 440 / SR);
    const [l, r] = render(p, tone.length / 128, feed(tone));
    expect(peak(l) + peak(r)).toBe(0);
    p.handle({ type: 'shimmer', on: true });
    const [left] = p.streams!;
    expect(left.pos).toBe(10 * SR);
    expect(left.voc.contentPos()).toBe(10 * SR - FX_SHIMMER_WARMUP);
    const [veil] = render(p, 100, (b) => [sine(128, 440 / SR, 0.5, 10 * SR + b * 128)]);
    // No burst at the switch: the first frame after the seek reproduces its window, up to rounding
    // that its own squared window amplifies near y = 0 (1e-4 of the level).
    expect(peak(veil, 0, 64)).toBeLessThan(peak(veil, 8000) * (1 + 1e-3));
  });

  it('a steady 440 Hz tone becomes an 880 Hz veil that starts 2176 samples late', () => {
    const p = shimmer(true);
    // Silence first, so the warm-up vocoder runs on nothing, then the tone from sample 4224 on.
    const start = 4224;
    const signal = new Float32Array(2 * SR);
    signal.set(sine(2 * SR - start, 440 / SR), start);
    const [veil] = render(p, signal.length / 128, feed(signal));
    // The veil is centred 2176 samples behind its source; its vocoder windows reach half a window
    // either side of that.
    expect(peak(veil, 0, start + FX_SHIMMER_OFFSET - 1024)).toBeLessThan(1e-6);
    expect(peak(veil, start + FX_SHIMMER_OFFSET - 256, start + FX_SHIMMER_OFFSET + 256)).toBeGreaterThan(0.05);
    expect(frequency(veil, SR, 2 * SR)).toBeCloseTo(880, -1);
  });

  it('runs the vocoder through the warm-up, then gates silent pieces', () => {
    const p = shimmer(true);
    const [left] = p.streams!;
    render(p, FX_SHIMMER_WARMUP / 128, () => [new Float32Array(128)]);
    const warm = left.voc.contentPos();
    expect(warm).toBeGreaterThan(0);
    const [gated] = render(p, 100, () => [new Float32Array(128)]);
    expect(left.voc.contentPos()).toBe(warm);
    expect(peak(gated)).toBe(0);
  });

  it('a one-channel input feeds both streams alike', () => {
    const p = shimmer(true);
    const tone = sine(SR, 440 / SR);
    const [l, r] = render(p, tone.length / 128, feed(tone));
    expect(r).toEqual(l);
  });

  it('comes back after a gated stretch longer than the ring (tone, 1 s of silence, tone)', () => {
    const p = shimmer(true);
    const signal = new Float32Array(3 * SR);
    signal.set(sine(SR, 440 / SR));
    signal.set(sine(SR, 440 / SR, 0.5, 2 * SR), 2 * SR);
    const [veil] = render(p, signal.length / 128, feed(signal));
    const first = peak(veil, SR / 2, SR);
    expect(first).toBeGreaterThan(0.05);
    expect(peak(veil, 2 * SR + SR / 2, 3 * SR)).toBeGreaterThan(0.5 * first);
    expect(frequency(veil, 2 * SR + SR / 2, 3 * SR)).toBeCloseTo(880, -1);
  });

  it("stages what the ring holds, into the module's memory and into any array alike: zeros before the input, past its head and where it was overwritten", () => {
    const vm = new VocoderInstance(vocoderModule);
    const stream = new ShimmerStream(vm, false);
    // More than a ring's worth, so the ring has wrapped and its oldest content is gone.
    const input = Float32Array.from({ length: FX_SHIMMER_RING + 5000 }, (_, i) => i + 1);
    stream.render(input, new Float32Array(input.length));
    const inModule = vm.allocFloats(FX_SHIMMER_RING + 4);
    const plain = new Float32Array(FX_SHIMMER_RING + 4);
    const cases: [first: number, count: number][] = [
      [0, 3000], // before the first input sample (content index < offset)
      [FX_SHIMMER_OFFSET + 4990, 100], // the oldest sample still held, and what was overwritten before it
      [FX_SHIMMER_OFFSET + FX_SHIMMER_RING - 50, 100], // across the ring's wrap
      [FX_SHIMMER_OFFSET + input.length - 20, 60], // the newest samples and past the head
      [FX_SHIMMER_OFFSET + 5000, FX_SHIMMER_RING], // the whole ring
    ];
    for (const [first, count] of cases) {
      stream.copy(inModule, first, count, 4);
      stream.copy(plain, first, count, 4);
      const expected = Array.from({ length: count }, (_, k) => stream.at(first + k));
      expect([...inModule.subarray(4, 4 + count)]).toEqual(expected);
      expect([...plain.subarray(4, 4 + count)]).toEqual(expected);
    }
    expect(stream.at(FX_SHIMMER_OFFSET + 5000)).toBe(5001);
    expect(stream.at(FX_SHIMMER_OFFSET + 4999)).toBe(0);
  });
});
