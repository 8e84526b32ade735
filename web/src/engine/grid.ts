// Tempo folding and searches in ascending lists of times (beat grids, bar and phrase starts).

/**
 * Doubles a tempo below the range and halves one above it (at most 8 doublings, 16 steps in
 * all). Invalid tempos or ranges come back unchanged; a range narrower than an octave can leave
 * the result outside it.
 */
export function foldBpm(bpm: number, range: readonly [number, number]): number {
  const [lo, hi] = range;
  if (!Number.isFinite(bpm) || bpm <= 0 || !(lo > 0) || !(hi > lo)) return bpm;
  let value = bpm;
  let steps = 0;
  while (value < lo && steps < 8) {
    value *= 2;
    steps += 1;
  }
  while (value > hi && steps < 16) {
    value /= 2;
    steps += 1;
  }
  return value;
}

/** Index of the last entry ≤ t; the list is ascending and t lies inside [first, last]. */
function lastAtOrBefore(t: number, list: readonly number[]): number {
  let lo = 0;
  let hi = list.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if ((list[mid] as number) <= t) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The entry nearest to t; the lower neighbour wins a tie. An empty list gives t. */
export function nearestBeat(t: number, list: readonly number[]): number {
  if (list.length === 0) return t;
  const first = list[0] as number;
  const last = list[list.length - 1] as number;
  if (t <= first) return first;
  if (t >= last) return last;
  const i = lastAtOrBefore(t, list);
  const below = list[i] as number;
  const above = list[i + 1] as number;
  return t - below <= above - t ? below : above;
}

/** The first entry strictly after t, or null when t is at or after the last entry. */
export function nextBeat(t: number, list: readonly number[]): number | null {
  if (list.length === 0) return null;
  const first = list[0] as number;
  const last = list[list.length - 1] as number;
  if (t < first) return first;
  if (t >= last) return null;
  return list[lastAtOrBefore(t, list) + 1] ?? null;
}

/** Where t lies within the cell of the list that contains it. */
export function phaseWithinList(
  t: number,
  list: readonly number[],
): { phase: number; cell: number } | null {
  if (list.length < 2) return null;
  const first = list[0] as number;
  const last = list[list.length - 1] as number;
  if (!(t >= first && t < last)) return null;
  const i = lastAtOrBefore(t, list);
  const a = list[i] as number;
  const next = list[i + 1];
  if (next === undefined) return null;
  const cell = next - a;
  if (!(cell > 0)) return null;
  return { phase: (t - a) / cell, cell };
}
