// Bars, phrases and song sections: the arithmetic of a track's structure. A bar has 4 beats.

import { nextBeat } from './grid';
import { roundHalfAway } from './laws';
import type { TrackAnalysis, TrackSection } from './types';

/** The 14 section kinds, in menu order. */
export const SECTION_KINDS = [
  'intro',
  'outro',
  'break',
  'trim',
  'verse',
  'pre-chorus',
  'chorus',
  'post-chorus',
  'bridge',
  'instrumental',
  'breakdown',
  'buildup',
  'drop',
  'groove',
] as const;

export type SectionKind = (typeof SECTION_KINDS)[number];

export const BEATS_PER_BAR = 4;

/** Seconds within which a phrase start counts as lying on a bar start. */
const BAR_MATCH_TOLERANCE = 0.001;

export function isSectionKind(value: unknown): value is SectionKind {
  return typeof value === 'string' && (SECTION_KINDS as readonly string[]).includes(value);
}

type GridAnalysis = Pick<TrackAnalysis, 'bpm' | 'beatGrid' | 'downbeats'>;

/** Index of the first downbeat in the beat grid, mod 4 (0..3). */
export function barPhase(analysis: GridAnalysis): number {
  const first = analysis.downbeats[0];
  const g0 = analysis.beatGrid[0];
  if (first === undefined || g0 === undefined || !(analysis.bpm > 0)) return 0;
  const beat = 60 / analysis.bpm;
  const index = Math.max(0, roundHalfAway((first - g0) / beat));
  return index % BEATS_PER_BAR;
}

function mod4(n: number): number {
  return ((Math.trunc(n) % 4) + 4) % 4;
}

/** Bar starts under the user's downbeat shift (0 gives the analysed downbeats). */
export function barStartTimes(analysis: GridAnalysis | null | undefined, shift: number): readonly number[] {
  if (!analysis || !(analysis.bpm > 0)) return [];
  if (analysis.downbeats.length === 0 || analysis.beatGrid.length < 2) return [];
  const s = mod4(shift);
  if (s === 0) return analysis.downbeats;
  const wanted = (barPhase(analysis) + s) % BEATS_PER_BAR;
  return analysis.beatGrid.filter((_, i) => i % BEATS_PER_BAR === wanted);
}

/** Phrase starts under the user's downbeat shift (0 gives the analysed phrases). */
export function phraseStartTimes(
  analysis: (GridAnalysis & Pick<TrackAnalysis, 'phrases'>) | null | undefined,
  shift: number,
): readonly number[] {
  if (!analysis || !analysis.phrases || analysis.phrases.length === 0) return [];
  if (mod4(shift) === 0) return analysis.phrases;
  return reprojectPhrases(analysis.phrases, analysis.downbeats, barStartTimes(analysis, shift)) ?? [];
}

/** Index of the bar start that a phrase start lies on, or -1. */
function matchBar(t: number, bars: readonly number[]): number {
  let lo = 0;
  let hi = bars.length - 1;
  let at = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if ((bars[mid] as number) <= t) {
      at = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  if (at >= 0 && Math.abs(t - (bars[at] as number)) <= BAR_MATCH_TOLERANCE) return at;
  const after = bars[at + 1];
  if (after !== undefined && Math.abs(after - t) <= BAR_MATCH_TOLERANCE) return at + 1;
  return -1;
}

/**
 * Carries phrase starts over to a new set of bar starts: each phrase start is matched to an old
 * bar, the phrase length in bars is the most frequent gap between matched bars (the smaller one
 * on a tie), and every new bar on that period, counted from the first matched bar, starts a
 * phrase. With a single matched phrase there is no period: only its own bar is kept.
 */
export function reprojectPhrases(
  phrases: readonly number[] | null | undefined,
  oldBars: readonly number[],
  newBars: readonly number[],
): number[] | undefined {
  if (phrases === null || phrases === undefined) return undefined;
  if (phrases.length === 0 || oldBars.length === 0 || newBars.length === 0) return [];
  const matched: number[] = [];
  for (const p of phrases) {
    const i = matchBar(p, oldBars);
    if (i >= 0) matched.push(i);
  }
  const first = matched[0];
  if (first === undefined) return [];
  const counts = new Map<number, number>();
  for (let k = 1; k < matched.length; k++) {
    const d = (matched[k] as number) - (matched[k - 1] as number);
    if (d > 0) counts.set(d, (counts.get(d) ?? 0) + 1);
  }
  let length = 0;
  let best = 0;
  for (const [d, n] of counts) {
    if (n > best || (n === best && d < length)) {
      length = d;
      best = n;
    }
  }
  if (length === 0) {
    const only = newBars[first];
    return only === undefined ? [] : [only];
  }
  const phase = first % length;
  return newBars.filter((_, i) => i % length === phase);
}

type SectionSource = Pick<TrackAnalysis, 'sections'> | null | undefined;

/** The section that holds t (the first one before the first start), or null. */
export function sectionAt(analysis: SectionSource, t: number): TrackSection | null {
  const sections = analysis?.sections;
  if (!sections || sections.length === 0) return null;
  const first = sections[0] as TrackSection;
  const last = sections[sections.length - 1] as TrackSection;
  if (t < first.start) return first;
  if (t >= last.end) return null;
  let lo = 0;
  let hi = sections.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if ((sections[mid] as TrackSection).start <= t) lo = mid;
    else hi = mid - 1;
  }
  return sections[lo] ?? null;
}

/** Start of the first section after t (of one of the given kinds, when a list is given). */
export function nextSectionStart(
  analysis: SectionSource,
  t: number,
  kinds?: readonly string[] | null,
): number | null {
  const sections = analysis?.sections;
  if (!sections) return null;
  for (const s of sections) {
    if (s.start > t && (!kinds || kinds.includes(s.kind))) return s.start;
  }
  return null;
}

/** The next phrase start after t, from the given list or else the analysis's phrases. */
export function nextPhraseStart(
  t: number,
  analysis: Pick<TrackAnalysis, 'phrases'> | null | undefined,
  list?: readonly number[] | null,
): number | null {
  return nextBeat(t, list ?? analysis?.phrases ?? []);
}

export interface StructureCue {
  at: number;
  kind: SectionKind;
}

/** Cue points from the song structure: one per change of kind, trims skipped, at most max. */
export function structureCues(
  source: SectionSource | readonly TrackSection[],
  max = 8,
): StructureCue[] {
  const sections = Array.isArray(source) ? (source as readonly TrackSection[]) : (source as SectionSource)?.sections;
  const cues: StructureCue[] = [];
  if (!sections || !(max > 0)) return cues;
  for (const s of sections) {
    if (cues.length >= max) break;
    if (s.kind === 'trim') continue;
    if (cues.length > 0 && cues[cues.length - 1]?.kind === s.kind) continue;
    cues.push({ at: s.start, kind: s.kind });
  }
  return cues;
}
