import { describe, expect, it } from 'vitest';
import { adoptPyramid, MinMaxPyramid, pyramidElsewhere, pyramidFor } from './pyramid';

function built(channel: Float32Array, budget?: number): MinMaxPyramid {
  const p = new MinMaxPyramid(channel);
  for (const _ of p.build(budget));
  return p;
}

function scan(channel: Float32Array, lo: number, hi: number) {
  let min = Infinity;
  let max = -Infinity;
  for (let i = lo; i < hi; i += 1) {
    const v = channel[i] as number;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  return min === Infinity ? { min: 0, max: 0 } : { min, max };
}

/** A repeatable generator, so a failing window can be replayed. */
function lcg(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

describe('MinMaxPyramid', () => {
  it('gives the direct scan’s min and max for random windows over many lengths', () => {
    const rnd = lcg(7);
    const misses: string[] = [];
    for (const length of [0, 1, 15, 16, 17, 63, 64, 65, 255, 1000, 4096, 4097, 65536 + 13, 300_001]) {
      const ch = new Float32Array(length);
      for (let i = 0; i < length; i += 1) ch[i] = (rnd() * 2 - 1) * (1 - i / (length + 1));
      const p = built(ch, 1000);
      const out = { min: 0, max: 0 };
      for (let k = 0; k < 400; k += 1) {
        const a = Math.floor(rnd() * (length + 1));
        const span = k % 3 === 0 ? Math.floor(rnd() * 40) : Math.floor(rnd() * (length + 1));
        const b = Math.min(length, a + span);
        const got = p.range(a, b, out);
        const want = scan(ch, a, b);
        if (got.min !== want.min || got.max !== want.max) misses.push(`${length}:[${a},${b})`);
      }
    }
    expect(misses).toEqual([]);
  });

  it('is exact on ranges that straddle block edges at every level', () => {
    const ch = new Float32Array(16 * 4 ** 5);
    for (let i = 0; i < ch.length; i += 1) ch[i] = Math.sin(i * 0.37) * ((i % 97) / 97);
    // A lone extreme on each side of an edge, which only an exact edge treatment keeps apart.
    const p = built(ch);
    const out = { min: 0, max: 0 };
    const misses: string[] = [];
    for (const edge of [16, 64, 256, 1024, 4096, 16384]) {
      for (const [da, db] of [[-1, 1], [-17, 0], [0, 17], [-65, 65], [-1, 0], [0, 1], [-edge, edge]]) {
        const a = Math.max(0, edge + (da as number));
        const b = Math.min(ch.length, edge + (db as number));
        const got = p.range(a, b, out);
        const want = scan(ch, a, b);
        if (got.min !== want.min || got.max !== want.max) misses.push(`[${a},${b})`);
      }
    }
    expect(misses).toEqual([]);
    expect(p.range(5, 5, out)).toEqual({ min: 0, max: 0 });
  });

  it('pauses in the upper levels as in the finest, and is ready only once every level is built', () => {
    // 65,536 samples in slices of 2,048 reads: 32 pauses over the samples, five more over the
    // 10,920 block extremes the upper levels read.
    const ch = new Float32Array(16 * 4 ** 6).map((_, i) => Math.sin(i * 0.01));
    const p = new MinMaxPyramid(ch);
    let pauses = 0;
    for (const _ of p.build(2048)) {
      pauses += 1;
      expect(p.ready).toBe(false);
    }
    expect(pauses).toBe(37);
    expect(p.ready).toBe(true);
    expect(p.range(3, ch.length - 3, { min: 0, max: 0 })).toEqual(scan(ch, 3, ch.length - 3));
  });

  it('stops being usable when its channel is detached by a transfer', () => {
    const ch = new Float32Array(1024).fill(0.5);
    const p = built(ch);
    expect(p.usable()).toBe(true);
    structuredClone(ch.buffer, { transfer: [ch.buffer] });
    expect(ch.length).toBe(0);
    expect(p.usable()).toBe(false);
  });

  it('builds between frames: null at first, the pyramid once the slices have run', async () => {
    const ch = new Float32Array(5000).map((_, i) => Math.cos(i));
    expect(pyramidFor(ch)).toBeNull();
    await new Promise((r) => setTimeout(r, 20));
    const p = pyramidFor(ch);
    expect(p?.ready).toBe(true);
    expect(p?.range(10, 4000, { min: 0, max: 0 })).toEqual(scan(ch, 10, 4000));
    expect(pyramidFor(new Float32Array(0))).toBeNull();
  });

  it('takes up levels built elsewhere of the same samples, and refuses levels of another length', () => {
    const ch = new Float32Array(16 * 4 ** 3 + 21).map((_, i) => Math.sin(i * 0.3) * (i % 7));
    const copy = ch.slice();
    // The levels travel as a worker hands them over: copies, not the builder's arrays.
    const levels = built(copy).built.map((level) => level.slice());
    const p = MinMaxPyramid.adopt(ch, levels);
    const out = { min: 0, max: 0 };
    expect(p?.ready).toBe(true);
    for (const [a, b] of [[0, ch.length], [3, 1000], [17, 18], [64, 1040]] as const) expect(p?.range(a, b, out)).toEqual(scan(ch, a, b));
    expect(MinMaxPyramid.adopt(ch.subarray(0, ch.length - 16), levels)).toBeNull();
    expect(MinMaxPyramid.adopt(ch, levels.slice(0, -1))).toBeNull();
    expect(MinMaxPyramid.adopt(ch, [])).toBeNull();
  });

  it('starts no build for a channel left to a worker, until the page is given it back', async () => {
    const settle = () => new Promise((r) => setTimeout(r, 20));
    const away = new Float32Array(5000).map((_, i) => Math.cos(i));
    pyramidElsewhere(away);
    expect(pyramidFor(away)).toBeNull();
    await settle();
    expect(pyramidFor(away)).toBeNull();
    adoptPyramid(away, built(away.slice()).built);
    expect(pyramidFor(away)?.range(10, 4000, { min: 0, max: 0 })).toEqual(scan(away, 10, 4000));

    const stayed = new Float32Array(5000).map((_, i) => Math.sin(i));
    const giveBack = pyramidElsewhere(stayed);
    await settle();
    expect(pyramidFor(stayed)).toBeNull();
    giveBack();
    expect(pyramidFor(stayed)).toBeNull();
    await settle();
    expect(pyramidFor(stayed)?.ready).toBe(true);
  });
});
