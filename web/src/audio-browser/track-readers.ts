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
  /** dest[to + k] = at(first + k) for k < count. */
  copy(dest: Float32Array, first: number, count: number, to?: number): void;
}

/** The index a loop maps track index i >= 0 to. */
function loopIndex(i: number, loop: SampleLoop | null): number {
  if (!loop || i < loop.start) return i;
  const span = loop.end - loop.start;
  return loop.start + ((((i - loop.start) % span) + span) % span);
}

/**
 * A reader over pieces of storage (the whole track, or its chunks). `copy` runs plain loops with
 * no per-run objects: it fills the vocoder's staging window on the audio thread every frame.
 */
abstract class PieceReader implements TrackReader {
  constructor(protected readonly loop: SampleLoop | null) {}

  /** The storage holding track index j >= 0 (null where none), and its first track index. */
  protected abstract pieceOf(j: number): Float32Array | null;
  protected abstract pieceStart(j: number): number;
  /** The first track index past the piece j belongs to, stored or not. */
  protected abstract pieceEnd(j: number): number;

  at(i: number): number {
    if (i < 0) return 0;
    const j = loopIndex(i, this.loop);
    const data = this.pieceOf(j);
    if (!data) return 0;
    const local = j - this.pieceStart(j);
    return local < data.length ? data[local]! : 0;
  }

  copy(dest: Float32Array, first: number, count: number, to = 0): void {
    const loop = this.loop;
    let k = 0;
    while (k < count) {
      const i = first + k;
      let j = i;
      let run = count - k;
      if (i < 0) {
        run = Math.min(run, -i);
      } else if (loop) {
        j = loopIndex(i, loop);
        run = Math.min(run, i < loop.start ? loop.start - i : loop.end - j);
      }
      if (j >= 0) {
        run = Math.min(run, Math.max(this.pieceEnd(j) - j, 1));
        const data = this.pieceOf(j);
        const from = j - this.pieceStart(j);
        if (data && from < data.length) {
          const n = Math.min(run, data.length - from);
          for (let t = 0; t < n; t++) dest[to + k + t] = data[from + t]!;
          k += n;
          continue;
        }
      }
      dest.fill(0, to + k, to + k + run);
      k += run;
    }
  }
}

/** A track in one array per channel. */
export class WholeTrackReader extends PieceReader {
  constructor(
    private readonly data: Float32Array,
    loop: SampleLoop | null,
  ) {
    super(loop);
  }

  protected pieceOf(j: number): Float32Array | null {
    return j < this.data.length ? this.data : null;
  }
  protected pieceStart(): number {
    return 0;
  }
  protected pieceEnd(j: number): number {
    return j < this.data.length ? this.data.length : Infinity;
  }
}

/** A track in chunks of 2^bits samples, in arrival order (missing chunks read 0). */
export class ChunkedTrackReader extends PieceReader {
  private readonly size: number;

  constructor(
    private readonly chunks: readonly Float32Array[],
    bits: number,
    loop: SampleLoop | null,
  ) {
    super(loop);
    this.size = 2 ** bits;
  }

  protected pieceOf(j: number): Float32Array | null {
    return this.chunks[Math.floor(j / this.size)] ?? null;
  }
  protected pieceStart(j: number): number {
    return Math.floor(j / this.size) * this.size;
  }
  protected pieceEnd(j: number): number {
    return (Math.floor(j / this.size) + 1) * this.size;
  }
}
