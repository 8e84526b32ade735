// One frame of the zoomed, scrolling waveform: a pure function of the context, the deck's inputs,
// the palette and the view's span and scrub state.

import type { TrackSection } from '../../engine/types';
import { withAlpha } from '../theme/color';
import type { CanvasPalette } from '../theme/palette';
import { CANVAS_FONT, type Ctx2D, type Size } from './canvas';
import type { MinMax, MinMaxPyramid } from './pyramid';
import {
  bandAt,
  bandsPresent,
  labelShown,
  mixRgba,
  sectionLabel,
  sectionsInView,
  waveColors,
  type WaveColors,
  type WaveformStyle,
} from './timeline';

export const SPAN_INITIAL = 7.5;
export const SPAN_MIN = 0.5;
export const SPAN_MAX = 600;
const ZOOM_FACTOR = 2;
/** Height of the section strip under the zoomed waveform. */
export const SECTION_STRIP = 12;
/** Longest window drawn from the decoded samples; longer ones use the peaks. */
export const SAMPLE_WINDOW_LIMIT = 1_500_000;
/** Narrowest visible section part that carries its label. */
const LABEL_MIN_WIDTH = 44;

export const zoomIn = (span: number) => Math.max(SPAN_MIN, span / ZOOM_FACTOR);
export const zoomOut = (span: number) => Math.min(SPAN_MAX, span * ZOOM_FACTOR);
export const canZoomIn = (span: number, duration: number) => duration > 0 && span > SPAN_MIN;
export const canZoomOut = (span: number, duration: number) => duration > 0 && span < SPAN_MAX;

/** Decoded samples with their pyramid (null while it is being built). */
export interface WaveSamples {
  channel: Float32Array;
  sampleRate: number;
  pyramid: MinMaxPyramid | null;
}

/** What the wave columns of both views read. */
export interface WaveData {
  peaks: ArrayLike<number> | null;
  bands: ArrayLike<number> | null;
  bandLevels: ArrayLike<number> | null;
  bandInterval: number;
  style: WaveformStyle;
  duration: number;
}

/** Marks shared by both views. */
export interface TimelineMarks {
  sections: readonly TrackSection[] | null;
  labelThreshold: number;
  hotCues: readonly (number | null)[] | null;
  hotCueColors: readonly number[];
  hotCueKinds: readonly (string | null)[] | null;
}

export interface WaveformInput extends WaveData, TimelineMarks {
  position: number;
  rate: number;
  samples: WaveSamples | null;
  beatGrid: readonly number[];
  downbeats: readonly number[] | null;
  phrases: readonly number[] | null;
  loop: { start: number; end: number } | null;
  deckIndex: number;
}

export interface WaveformView {
  span: number;
  /** The position at which a scrub began, or null while the view follows the playhead. */
  frozenCentre: number | null;
}

export interface TimeWindow {
  t0: number;
  t1: number;
}

/** The visible window of track time: span × rate wide, centred on the playhead or scrub start. */
export function waveformWindow(input: Pick<WaveformInput, 'position' | 'rate'>, view: WaveformView): TimeWindow {
  const w = view.span * (input.rate > 0 ? input.rate : 1);
  const centre = view.frozenCentre ?? input.position;
  return { t0: centre - w / 2, t1: centre + w / 2 };
}

/** Index of the first entry ≥ t of an ascending list. */
export function firstAtOrAfter(list: ArrayLike<number>, t: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if ((list[mid] as number) >= t) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** Pair count of a peak array; fewer than 2 pairs count as no peaks. */
export function peakPairs(peaks: ArrayLike<number> | null): number {
  return peaks ? Math.floor(peaks.length / 2) : 0;
}

/** Minimum of the minima and maximum of the maxima over pairs a..b (both included), from 0. */
export function peakRange(peaks: ArrayLike<number>, a: number, b: number, out: MinMax): MinMax {
  let mn = 0;
  let mx = 0;
  for (let j = a; j <= b; j += 1) {
    const lo = peaks[2 * j] as number;
    const hi = peaks[2 * j + 1] as number;
    if (lo < mn) mn = lo;
    if (hi > mx) mx = hi;
  }
  out.min = mn;
  out.max = mx;
  return out;
}

/**
 * Draws one column of wave: x, the column's min and max, the middle y and the half-height scale.
 * The caller has set nothing; colours come from `colors` and the played flag.
 */
export interface ColumnPainter {
  column(x: number, t: number, min: number, max: number, played: boolean): void;
  /** Draws what the columns queued, in their layers' order. */
  flush(): void;
}

/**
 * Columns are one CSS pixel wide and never overlap, so each layer (envelope, low, mid, high bar;
 * played and unplayed) can be drawn for all columns after the previous one with the same pixels
 * as column by column, setting each colour once per frame.
 */
export function columnPainter(ctx: Ctx2D, data: WaveData, colors: WaveColors, middle: number, scale: number): ColumnPainter {
  const byBands = data.style === 'bands' && bandsPresent(data.bandLevels, data.bandInterval);
  const byRgb = !byBands && data.style === 'rgb' && bandsPresent(data.bands, data.bandInterval);
  // Flat rectangles per layer: x, y, w, h.
  const layers: number[][] = byBands ? [[], [], [], [], [], [], [], []] : [[], []];
  const styles = byBands
    ? [colors.envPlayed, ...colors.bandPlayed, colors.envUnplayed, ...colors.bandUnplayed]
    : [colors.dimPlayed, colors.dimUnplayed];
  const push = (layer: number[], x: number, y: number, h: number) => {
    layer.push(x, y, 1, h);
  };
  return {
    column(x, t, min, max, played) {
      const top = middle - max * scale;
      const height = Math.max(1, middle + Math.abs(min) * scale - top);
      if (byRgb) {
        const c = (b: number) => Math.min(1, Math.max(0, bandAt(data.bands, data.bandInterval, t, b)));
        ctx.fillStyle = mixRgba(c(0), c(1), c(2), played, colors.low, colors.mid, colors.high);
        ctx.fillRect(x, top, 1, height);
        return;
      }
      const base = played ? 0 : byBands ? 4 : 1;
      push(layers[base] as number[], x, top, height);
      if (!byBands) return;
      for (let b = 0; b < 3; b += 1) {
        const level = Math.min(1, Math.max(0, bandAt(data.bandLevels, data.bandInterval, t, b)));
        const half = level * scale;
        push(layers[base + 1 + b] as number[], x, middle - half, Math.max(1, 2 * half));
      }
    },
    flush() {
      // One path per layer: a single fill is far cheaper than a fill per column.
      for (let i = 0; i < layers.length; i += 1) {
        const rects = layers[i] as number[];
        if (rects.length === 0) continue;
        ctx.fillStyle = styles[i] as string;
        ctx.beginPath();
        for (let k = 0; k < rects.length; k += 4) {
          ctx.rect(rects[k] as number, rects[k + 1] as number, rects[k + 2] as number, rects[k + 3] as number);
        }
        ctx.fill();
      }
    },
  };
}

/** The colour of hot-cue slot i: its section's when it is a section cue, else its colour index's. */
export function hotCueColor(marks: TimelineMarks, pal: CanvasPalette, i: number): string {
  const kind = marks.hotCueKinds?.[i];
  if (kind) return pal.section(kind);
  return pal.hotCue(marks.hotCueColors[i] ?? i + 1);
}

/** A diamond (a square turned 45°) of radius r centred on x, y. */
export function diamond(ctx: Ctx2D, x: number, y: number, r: number, color: string): void {
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.moveTo(x, y - r);
  ctx.lineTo(x + r, y);
  ctx.lineTo(x, y + r);
  ctx.lineTo(x - r, y);
  ctx.closePath();
  ctx.fill();
}

/** Draws the zoomed view; gives the visible window, or null when it shows no track. */
export function drawWaveform(
  ctx: Ctx2D,
  size: Size,
  input: WaveformInput,
  pal: CanvasPalette,
  view: WaveformView,
): TimeWindow | null {
  const { width: W, height: H } = size;
  ctx.fillStyle = pal.bgDeep;
  ctx.fillRect(0, 0, W, H);
  const hasSections = !!input.sections && input.sections.length > 0;
  const plotH = hasSections ? H - SECTION_STRIP : H;
  const h = plotH / 2 - 1;
  ctx.fillStyle = withAlpha(pal.dim, 0.5);
  ctx.fillRect(0, h, W, 1);

  const P = peakPairs(input.peaks);
  const duration = input.duration;
  if (P < 2 || !(duration > 0)) return null;
  const win = waveformWindow(input, view);
  const { t0 } = win;
  const w = win.t1 - win.t0;
  const xOf = (t: number) => ((t - t0) / w) * W;
  ctx.font = CANVAS_FONT;
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';

  drawBeatGrid(ctx, input, pal, W, plotH, t0, w, xOf);
  drawPhrases(ctx, input, pal, W, plotH, t0, w, xOf);
  drawColumns(ctx, input, pal, W, h, t0, w, P);
  if (hasSections) drawSectionStrip(ctx, input, pal, W, H, plotH, t0, w, xOf);
  drawLoop(ctx, input, pal, W, plotH, xOf);
  drawHotCues(ctx, input, pal, W, plotH, xOf, duration);

  ctx.fillStyle = pal.text;
  ctx.fillRect(W / 2 - 1, 0, 1, plotH);
  return win;
}

function drawBeatGrid(
  ctx: Ctx2D,
  input: WaveformInput,
  pal: CanvasPalette,
  W: number,
  plotH: number,
  t0: number,
  w: number,
  xOf: (t: number) => number,
): void {
  const grid = input.beatGrid;
  const downs = input.downbeats && input.downbeats.length > 0 ? input.downbeats : null;
  const gridLine = withAlpha(pal.dim, 0.1);
  const beatTick = withAlpha(pal.text, 0.8);
  const number = withAlpha(pal.text, 0.6);
  const beatPx = grid.length >= 2 ? (((grid[1] as number) - (grid[0] as number)) / w) * W : 0;
  const numbered = !!downs && 4 * beatPx >= 16;
  let d = downs ? firstAtOrAfter(downs, t0) : 0;
  for (let i = firstAtOrAfter(grid, t0); i < grid.length; i += 1) {
    const beat = grid[i] as number;
    if (beat > t0 + w) break;
    let bar: number | null = null;
    if (downs) {
      while (d < downs.length && (downs[d] as number) < beat) d += 1;
      if (d < downs.length && downs[d] === beat) bar = d;
    } else if (i % 4 === 0) {
      bar = -1;
    }
    const xi = Math.round(xOf(beat));
    if (xi + 0.5 < 0 || xi + 0.5 > W) continue;
    ctx.fillStyle = gridLine;
    ctx.fillRect(xi, 0, 1, plotH);
    const tick = bar !== null ? 12 : 8;
    ctx.fillStyle = bar !== null ? pal.text : beatTick;
    ctx.fillRect(xi, 0, 1, tick);
    ctx.fillRect(xi, plotH - tick, 1, tick);
    if (numbered && bar !== null && bar >= 0) {
      ctx.fillStyle = number;
      ctx.fillText(String(bar + 1), xi + 0.5 + 3, 10);
    }
  }
}

function drawPhrases(
  ctx: Ctx2D,
  input: WaveformInput,
  pal: CanvasPalette,
  W: number,
  plotH: number,
  t0: number,
  w: number,
  xOf: (t: number) => number,
): void {
  const phrases = input.phrases;
  if (!phrases || phrases.length === 0) return;
  const numbered = phrases.length >= 2 && (((phrases[1] as number) - (phrases[0] as number)) / w) * W >= 16;
  const number = withAlpha(pal.text, 0.6);
  for (let i = firstAtOrAfter(phrases, t0); i < phrases.length; i += 1) {
    const p = phrases[i] as number;
    if (p > t0 + w) break;
    const xi = Math.round(xOf(p));
    if (xi + 0.5 < 0 || xi + 0.5 > W) continue;
    ctx.fillStyle = pal.text;
    ctx.fillRect(xi, plotH - 12, 1, 12);
    if (numbered) {
      ctx.fillStyle = number;
      ctx.fillText(String(i + 1), xi + 0.5 + 3, plotH - 3);
    }
  }
}

function drawColumns(
  ctx: Ctx2D,
  input: WaveformInput,
  pal: CanvasPalette,
  W: number,
  h: number,
  t0: number,
  w: number,
  P: number,
): void {
  const duration = input.duration;
  const peaks = input.peaks as ArrayLike<number>;
  const painter = columnPainter(ctx, input, waveColors(pal, false), h, h);
  const colW = w / W;
  const s = input.samples;
  // Samples serve only while their pyramid is built and the channel still holds them; a channel
  // shorter than a column's range (detached, or shorter than the track) falls back to the peaks.
  const sr = s && s.pyramid && s.pyramid.usable() && w * s.sampleRate <= SAMPLE_WINDOW_LIMIT ? s : null;
  const out: MinMax = { min: 0, max: 0 };
  for (let c = 0; c < W; c += 1) {
    const t = t0 + ((c + 0.5) / W) * w;
    if (t < 0 || t > duration) continue;
    let mm: MinMax | null = null;
    if (sr) {
      const lo = Math.floor(t * sr.sampleRate);
      const hi = Math.floor((t + colW) * sr.sampleRate);
      if (hi <= sr.channel.length) mm = (sr.pyramid as MinMaxPyramid).range(lo, hi, out);
    }
    if (!mm) {
      const a = Math.min(P - 1, Math.floor((t / duration) * P));
      const b = Math.min(P - 1, Math.floor(((t + colW) / duration) * P));
      mm = peakRange(peaks, a, b, out);
    }
    painter.column(c, t, mm.min, mm.max, c + 0.5 < W / 2);
  }
  painter.flush();
}

function drawSectionStrip(
  ctx: Ctx2D,
  input: WaveformInput,
  pal: CanvasPalette,
  W: number,
  H: number,
  plotH: number,
  t0: number,
  w: number,
  xOf: (t: number) => number,
): void {
  const sections = input.sections as readonly TrackSection[];
  for (const i of sectionsInView(sections, t0, t0 + w)) {
    const s = sections[i] as TrackSection;
    const color = pal.section(s.kind);
    const x0 = Math.max(0, xOf(s.start));
    const x1 = Math.min(W, xOf(s.end));
    ctx.fillStyle = color;
    ctx.fillRect(x0, plotH, x1 - x0, SECTION_STRIP);
    if (s.start > 0 && s.start >= t0 && s.start <= t0 + w) {
      const x = Math.round(xOf(s.start)) + 0.5;
      diamond(ctx, x, plotH - 6, 5, pal.bgDeep);
      diamond(ctx, x, plotH - 6, 3, withAlpha(color, 0.9));
    }
    if (x1 - x0 >= LABEL_MIN_WIDTH && labelShown(s, input.labelThreshold)) {
      const label = sectionLabel(s);
      const tw = ctx.measureText(label).width;
      const x = Math.min(Math.max(2, (x0 + x1) / 2 - tw / 2), W - tw - 2);
      ctx.fillStyle = pal.bgDeep;
      ctx.textBaseline = 'middle';
      ctx.fillText(label, x, plotH + SECTION_STRIP / 2);
      ctx.textBaseline = 'alphabetic';
    }
  }
}

function drawLoop(
  ctx: Ctx2D,
  input: WaveformInput,
  pal: CanvasPalette,
  W: number,
  plotH: number,
  xOf: (t: number) => number,
): void {
  const loop = input.loop;
  if (!loop) return;
  const clampT = (t: number) => Math.min(input.duration, Math.max(0, t));
  const x0 = xOf(clampT(loop.start));
  const x1 = xOf(clampT(loop.end));
  if (!(x1 > 0 && x0 < W)) return;
  const color = pal.deckAccent(input.deckIndex);
  ctx.fillStyle = withAlpha(color, 0.14);
  const a = Math.max(0, x0);
  ctx.fillRect(a, 0, Math.min(W, x1) - a, plotH);
  ctx.fillStyle = color;
  for (const x of [x0, x1]) if (x >= 0 && x <= W) ctx.fillRect(Math.round(x), 0, 1, plotH);
}

function drawHotCues(
  ctx: Ctx2D,
  input: WaveformInput,
  pal: CanvasPalette,
  W: number,
  plotH: number,
  xOf: (t: number) => number,
  duration: number,
): void {
  const cues = input.hotCues;
  if (!cues) return;
  const box = withAlpha(pal.bgDeep, 0.75);
  for (let i = 0; i < cues.length; i += 1) {
    const t = cues[i];
    if (t == null || !(t >= 0 && t <= duration)) continue;
    const x = Math.round(xOf(t));
    if (x < -8 || x > W + 8) continue;
    const color = hotCueColor(input, pal, i);
    ctx.fillStyle = pal.bgDeep;
    ctx.fillRect(x - 3, 0, 6, plotH);
    ctx.fillStyle = color;
    ctx.fillRect(x - 1, 0, 2, plotH);
    const label = String(i + 1);
    const tw = ctx.measureText(label).width;
    ctx.fillStyle = box;
    ctx.fillRect(x + 1, 0, tw + 4, 11);
    ctx.fillStyle = color;
    ctx.fillText(label, x + 3, 9);
  }
}
