// Minimum and maximum of any range of a track's samples in a few dozen reads: a pyramid of block
// extremes built once per channel, away from the animation frames, instead of a scan of up to a
// million and a half samples per column sweep. The analysis worker builds the pyramid of the
// channel the waveform shows while it holds the channels, and hands the levels back with them.

/** Samples per block of the finest level. */
const BASE = 16;
/** Blocks of one level per block of the next. */
const FANOUT = 4;

export interface MinMax {
  min: number;
  max: number;
}

export class MinMaxPyramid {
  /** levels[k] holds min, max pairs of blocks of BASE × FANOUT^k samples. */
  private readonly levels: Float32Array[] = [];
  private readonly length: number;

  constructor(private readonly channel: Float32Array) {
    this.length = channel.length;
  }

  /**
   * The channel's pyramid from levels built elsewhere (`built` of a pyramid of the same samples,
   * in a worker), or null when they are not the levels of a channel of its length.
   */
  static adopt(channel: Float32Array, levels: readonly Float32Array[]): MinMaxPyramid | null {
    const blocks = [Math.floor(channel.length / BASE)];
    for (let n = blocks[0] as number; n >= FANOUT; blocks.push(n)) n = Math.floor(n / FANOUT);
    if (levels.length !== blocks.length || levels.some((level, k) => level.length !== 2 * (blocks[k] as number))) return null;
    const pyramid = new MinMaxPyramid(channel);
    pyramid.levels.push(...levels);
    return pyramid;
  }

  /** The levels once built, finest first. */
  get built(): readonly Float32Array[] {
    return this.levels;
  }

  /** Whether the levels are complete. */
  get ready(): boolean {
    return this.levels.length > 0;
  }

  /** Whether the channel still holds the samples it was built from (a transfer detaches it). */
  usable(): boolean {
    return this.channel.length === this.length && this.length > 0;
  }

  /**
   * Min and max of the samples [lo, hi) into out; an empty range gives 0 and 0. Only once ready,
   * and the range must lie inside the channel (callers check `usable` and the length).
   */
  range(lo: number, hi: number, out: MinMax): MinMax {
    const s = this.channel;
    let mn = Infinity;
    let mx = -Infinity;
    // Loose samples at both ends, up to the first and from the last whole block.
    while (lo < hi && lo % BASE !== 0) {
      const v = s[lo++] as number;
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    while (hi > lo && hi % BASE !== 0) {
      const v = s[--hi] as number;
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    let a = lo / BASE;
    let b = hi / BASE;
    for (let k = 0; a < b; k += 1) {
      const level = this.levels[k] as Float32Array;
      const last = k === this.levels.length - 1;
      // Whole blocks of this level that do not fill a block of the next one.
      while (a < b && (last || a % FANOUT !== 0)) {
        const lmn = level[2 * a] as number;
        const lmx = level[2 * a + 1] as number;
        if (lmn < mn) mn = lmn;
        if (lmx > mx) mx = lmx;
        a += 1;
      }
      while (b > a && b % FANOUT !== 0) {
        b -= 1;
        const lmn = level[2 * b] as number;
        const lmx = level[2 * b + 1] as number;
        if (lmn < mn) mn = lmn;
        if (lmx > mx) mx = lmx;
      }
      a /= FANOUT;
      b /= FANOUT;
    }
    if (mn === Infinity) {
      out.min = 0;
      out.max = 0;
    } else {
      out.min = mn;
      out.max = mx;
    }
    return out;
  }

  /**
   * Builds the levels, pausing after about `budget` reads (samples, or block extremes of the
   * upper levels: built in one go they took six times a slice's time); stops if the channel is
   * detached. The levels are taken up once all are built, so the pyramid is ready only then.
   */
  *build(budget = 1 << 20): Generator<void, void, void> {
    const s = this.channel;
    const blocks = Math.floor(this.length / BASE);
    const base = new Float32Array(2 * blocks);
    let done = 0;
    for (let j = 0; j < blocks; j += 1) {
      let mn = Infinity;
      let mx = -Infinity;
      const end = (j + 1) * BASE;
      for (let i = j * BASE; i < end; i += 1) {
        const v = s[i] as number;
        if (v < mn) mn = v;
        if (v > mx) mx = v;
      }
      base[2 * j] = mn;
      base[2 * j + 1] = mx;
      done += BASE;
      if (done >= budget) {
        done = 0;
        yield;
        if (!this.usable()) return;
      }
    }
    const levels = [base];
    let below = base;
    while (below.length / 2 >= FANOUT) {
      const n = Math.floor(below.length / 2 / FANOUT);
      const level = new Float32Array(2 * n);
      for (let j = 0; j < n; j += 1) {
        let mn = Infinity;
        let mx = -Infinity;
        for (let i = j * FANOUT; i < (j + 1) * FANOUT; i += 1) {
          const lmn = below[2 * i] as number;
          const lmx = below[2 * i + 1] as number;
          if (lmn < mn) mn = lmn;
          if (lmx > mx) mx = lmx;
        }
        level[2 * j] = mn;
        level[2 * j + 1] = mx;
        done += 2 * FANOUT;
        if (done >= budget) {
          done = 0;
          yield;
          if (!this.usable()) return;
        }
      }
      levels.push(level);
      below = level;
    }
    this.levels.push(...levels);
  }
}

const pyramids = new WeakMap<Float32Array, MinMaxPyramid>();

/**
 * The channel's pyramid once built, else null: the first request starts a build in slices
 * between frames (one per macrotask), so no animation frame pays for it.
 */
export function pyramidFor(channel: Float32Array): MinMaxPyramid | null {
  const known = pyramids.get(channel);
  if (known) return known.ready && known.usable() ? known : null;
  const pyramid = new MinMaxPyramid(channel);
  pyramids.set(channel, pyramid);
  if (!pyramid.usable()) return null;
  const steps = pyramid.build();
  const slice = () => {
    if (!steps.next().done) setTimeout(slice, 0);
  };
  setTimeout(slice, 0);
  return null;
}

/**
 * Leaves the channel's pyramid to a worker that is to take the channel over (the analysis): the
 * page starts no build of its own for it, which the transfer would waste. The returned function
 * gives the build back to the page (the channel stayed).
 */
export function pyramidElsewhere(channel: Float32Array): () => void {
  if (pyramids.has(channel)) return () => {};
  const waiting = new MinMaxPyramid(channel);
  pyramids.set(channel, waiting);
  return () => {
    if (pyramids.get(channel) === waiting) pyramids.delete(channel);
  };
}

/** Takes up the levels a worker built of the channel's samples, so its pyramid is ready at once. */
export function adoptPyramid(channel: Float32Array, levels: readonly Float32Array[]): void {
  const pyramid = MinMaxPyramid.adopt(channel, levels);
  if (pyramid) pyramids.set(channel, pyramid);
}
