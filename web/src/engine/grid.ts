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

/** The first line at or after t; the last line when every line lies before t; null without lines. */
export function nextGridLine(lines: readonly number[], t: number): number | null {
  if (lines.length === 0) return null;
  let lo = 0;
  let hi = lines.length - 1;
  if ((lines[hi] as number) < t) return lines[hi] as number;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((lines[mid] as number) >= t) hi = mid;
    else lo = mid + 1;
  }
  return lines[lo] as number;
}

/**
 * The fraction in [0, 1) of a cell of the given length reached at position, counted from
 * cellStart and repeating in both directions. A position up to one cell before cellStart still
 * has a phase; further before it, a negative position or a cell length ≤ 0 gives null.
 */
export function cellPhase(position: number, cellStart: number, cellLength: number): number | null {
  if (!(cellLength > 0) || !(position >= 0)) return null;
  const r = position - cellStart;
  if (!Number.isFinite(r) || r < -cellLength) return null;
  const phase = (((r % cellLength) + cellLength) % cellLength) / cellLength;
  // Rounding can carry a remainder just under the length up to exactly 1.
  return phase >= 1 ? 0 : phase;
}
