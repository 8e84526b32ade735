// Sample readers of a track delivered to a key-lock processor: absolute sample index -> sample,
// with the deck's loop applied, over a whole track or one that arrives in chunks. `copy` fills a
// staging window for the vocoder in runs instead of sample by sample.

/** A loop in samples; a region with end <= start is no loop. */
export interface SampleLoop {
  start: number;
  end: number;
}

export function validLoop(region: SampleLoop | null | undefined): SampleLoop | null {
  if (!region || !Number.isFinite(region.start) || !Number.isFinite(region.end)) return null;
  return region.end > region.start ? { start: region.start, end: region.end } : null;
}

export interface TrackReader {
  at(i: number): number;
  /** dest[k] = at(first + k) for k < count. */
  copy(dest: Float32Array, first: number, count: number): void;
}

/** The index a loop maps i to, and how many following indices map contiguously from there. */
function mapped(i: number, loop: SampleLoop | null): [j: number, run: number] {
  if (!loop) return [i, Infinity];
  if (i < loop.start) return [i, loop.start - i];
  const span = loop.end - loop.start;
  const j = loop.start + ((((i - loop.start) % span) + span) % span);
  return [j, loop.end - j];
}

/** The runs of one piece of storage: samples [offset, offset + data.length) of the track. */
function copyRuns(
  dest: Float32Array,
  first: number,
  count: number,
  loop: SampleLoop | null,
  piece: (j: number) => [data: Float32Array | null, offset: number, end: number],
): void {
  let k = 0;
  while (k < count) {
    const i = first + k;
    const [j, loopRun] = i < 0 ? [i, -i] : mapped(i, loop);
    const [data, offset, end] = piece(j);
    const run = Math.min(count - k, loopRun, Math.max(end - j, 1));
    if (data && j >= offset && j < offset + data.length) {
      const from = j - offset;
      const n = Math.min(run, data.length - from);
      dest.set(data.subarray(from, from + n), k);
      k += n;
    } else {
      dest.fill(0, k, k + run);
      k += run;
    }
  }
}

/** A track in one array per channel. */
export class WholeTrackReader implements TrackReader {
  constructor(
    private readonly data: Float32Array,
    private readonly loop: SampleLoop | null,
  ) {}

  at(i: number): number {
    if (i < 0) return 0;
    const j = mapped(i, this.loop)[0];
    return j < this.data.length ? this.data[j]! : 0;
  }

  copy(dest: Float32Array, first: number, count: number): void {
    const data = this.data;
    copyRuns(dest, first, count, this.loop, (j) =>
      j < 0 ? [null, 0, 0] : j < data.length ? [data, 0, data.length] : [null, 0, Infinity],
    );
  }
}

/** A track in chunks of 2^bits samples, in arrival order (missing chunks read 0). */
export class ChunkedTrackReader implements TrackReader {
  private readonly size: number;

  constructor(
    private readonly chunks: readonly Float32Array[],
    bits: number,
    private readonly loop: SampleLoop | null,
  ) {
    this.size = 2 ** bits;
  }

  at(i: number): number {
    if (i < 0 || this.chunks.length === 0) return 0;
    const j = mapped(i, this.loop)[0];
    const k = Math.floor(j / this.size);
    const chunk = this.chunks[k];
    if (!chunk) return 0;
    const local = j - k * this.size;
    return local < chunk.length ? chunk[local]! : 0;
  }

  copy(dest: Float32Array, first: number, count: number): void {
    copyRuns(dest, first, count, this.loop, (j) => {
      if (j < 0) return [null, 0, 0];
      const k = Math.floor(j / this.size);
      return [this.chunks[k] ?? null, k * this.size, (k + 1) * this.size];
    });
  }
}
