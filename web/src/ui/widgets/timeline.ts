// What the timeline views read from a track's analysis: sections in a window, band weights at a
// time, and the colour of a wave column.

import { clamp } from '../../engine/laws';
import { sectionAt as sectionOfAnalysis } from '../../engine/structure';
import type { TrackSection } from '../../engine/types';
import { parseColor, rgbaText, type Rgba } from '../theme/color';
import type { CanvasPalette } from '../theme/palette';
import { paint, type Paint } from './raster';

export type WaveformStyle = 'rgb' | 'bands';

/** Band colours of style "bands": low, mid, high. */
export const BAND_COLORS = ['#4da3ff', '#ff9033', '#f5f5f5'] as const;

/** The first section before its start, null from the last end on, else the one holding t. */
export function sectionAt(sections: readonly TrackSection[] | null | undefined, t: number): TrackSection | null {
  return sectionOfAnalysis(sections ? { sections: sections as TrackSection[] } : null, t);
}

/** Indices of the sections that end after t0 and start before t1, in order. */
export function sectionsInView(sections: readonly TrackSection[] | null | undefined, t0: number, t1: number): number[] {
  const out: number[] = [];
  if (!sections) return out;
  // Sections are contiguous and ordered: the first candidate is the first that ends after t0.
  let lo = 0;
  let hi = sections.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((sections[mid] as TrackSection).end > t0) hi = mid;
    else lo = mid + 1;
  }
  for (let i = lo; i < sections.length && (sections[i] as TrackSection).start < t1; i += 1) {
    if ((sections[i] as TrackSection).end > t0) out.push(i);
  }
  return out;
}

export function labelShown(section: Pick<TrackSection, 'confidence'>, threshold: number): boolean {
  return section.confidence >= threshold;
}

/** PRE-CHORUS for pre-chorus. */
export function sectionLabel(section: Pick<TrackSection, 'kind'>): string {
  return section.kind.toUpperCase();
}

/** Whether a band array can be read: at least one triple and a positive step. */
export function bandsPresent(array: ArrayLike<number> | null | undefined, interval: number): array is ArrayLike<number> {
  return !!array && array.length >= 3 && interval > 0;
}

/** Band b (0 low, 1 mid, 2 high) at time t, interpolated between its two steps. */
export function bandAt(array: ArrayLike<number> | null | undefined, interval: number, t: number, b: number): number {
  if (!array) return 0;
  const n = Math.floor(array.length / 3);
  if (n < 1 || !(interval > 0) || !(t >= 0)) return 0;
  const a = t / interval;
  const i = Math.min(n - 1, Math.floor(a));
  const j = Math.min(n - 1, i + 1);
  const f = clamp(a - i, 0, 1);
  const v0 = array[3 * i + b] as number;
  const v1 = array[3 * j + b] as number;
  return v0 + (v1 - v0) * f;
}

const BLACK: Rgba = { r: 0, g: 0, b: 0, a: 1 };
const readable = (c: string) => parseColor(c) ?? BLACK;

/**
 * The colour of a column of style "rgb": the three band colours weighted and added, each channel
 * at most 255, alpha 1 for the played side and 0.8 for the rest. A colour's own alpha scales its
 * contribution; one that cannot be read counts as black.
 */
export function mixBandColor(
  low: number,
  mid: number,
  high: number,
  played: boolean,
  danger: string,
  ok: string,
  accent: string,
): string {
  const c = mixBandPaint(low, mid, high, played, readable(danger), readable(ok), readable(accent));
  return rgbaText({ ...c, a: 1 }, c.a);
}

export function mixBandPaint(low: number, mid: number, high: number, played: boolean, l: Rgba, m: Rgba, h: Rgba): Paint {
  const wl = low * l.a;
  const wm = mid * m.a;
  const wh = high * h.a;
  const ch = (x: number, y: number, z: number) => Math.round(Math.min(255, wl * x + wm * y + wh * z));
  return { r: ch(l.r, m.r, h.r), g: ch(l.g, m.g, h.g), b: ch(l.b, m.b, h.b), a: played ? 1 : 0.8 };
}

/** The paints one frame of a wave view needs, read from the palette once. */
export interface WavePaints {
  dimPlayed: Paint;
  dimUnplayed: Paint;
  /** Envelope behind the band bars. */
  envPlayed: Paint;
  envUnplayed: Paint;
  bandPlayed: readonly [Paint, Paint, Paint];
  bandUnplayed: readonly [Paint, Paint, Paint];
  low: Rgba;
  mid: Rgba;
  high: Rgba;
}

/** Paints of the zoomed view (envelope 55 % / 30 %) or the overview (50 % / 25 %). */
export function wavePaints(pal: CanvasPalette, overview: boolean): WavePaints {
  const dim = readable(pal.dim);
  const bands = BAND_COLORS.map(readable) as [Rgba, Rgba, Rgba];
  return {
    dimPlayed: paint(dim, 0.85),
    dimUnplayed: paint(dim, 0.55),
    envPlayed: paint(dim, overview ? 0.5 : 0.55),
    envUnplayed: paint(dim, overview ? 0.25 : 0.3),
    bandPlayed: [paint(bands[0]), paint(bands[1]), paint(bands[2])],
    bandUnplayed: [paint(bands[0], 0.8), paint(bands[1], 0.8), paint(bands[2], 0.8)],
    low: readable(pal.danger),
    mid: readable(pal.ok),
    high: readable(pal.accent),
  };
}
