// The BPM dialog's logic: what a typed tempo is, and tap tempo.

export const COARSE_STEP = 0.5;
export const FINE_STEP = 0.01;
/** A pause longer than this starts a new tap series. */
export const TAP_RESET_MS = 2000;
const MAX_TAPS = 8;

const DECIMAL = /^\+?(\d+([.,]\d*)?|[.,]\d+)$/;

/** A typed tempo: the whole trimmed text a positive decimal number (a comma works as the point). */
export function parseBpm(text: string): number | null {
  const s = text.trim();
  if (!DECIMAL.test(s)) return null;
  const v = Number(s.replace(',', '.'));
  return Number.isFinite(v) && v > 0 ? v : null;
}

/** Tap tempo over the last 8 taps; a pause, or a tap far off the mean interval, starts again. */
export class TapTempo {
  /** Tap times in ms on a monotonic clock. */
  private taps: number[] = [];

  /** Adds a tap at `now` (ms); gives the tempo once two taps are held, else null. */
  tap(now: number): number | null {
    const n = this.taps.length;
    if (n >= 2) {
      const mean = ((this.taps[n - 1] as number) - (this.taps[0] as number)) / (n - 1);
      const since = now - (this.taps[n - 1] as number);
      if (since > TAP_RESET_MS || since > 2 * mean || since < mean / 2) this.taps = [];
    }
    this.taps.push(now);
    if (this.taps.length > MAX_TAPS) this.taps.shift();
    const m = this.taps.length;
    if (m < 2) return null;
    const mean = ((this.taps[m - 1] as number) - (this.taps[0] as number)) / (m - 1);
    return mean > 0 ? 60000 / mean : null;
  }
}
