// One frame of the zoomed, scrolling waveform: what it shows is a function of the deck's inputs, the
// palette and the view's span and scrub state; the raster it draws into remembers its last image.

import type { TrackSection } from '../../engine/types';
import { parseColor, UNREADABLE, withAlpha } from '../theme/color';
import type { CanvasPalette } from '../theme/palette';
import { CANVAS_FONT, type Ctx2D, type Size } from './canvas';
import type { MinMax, MinMaxPyramid } from '../../engine/pyramid';
import { paint, sameEntries, type Paint, type WaveRaster } from './raster';
import {
  bandAt,
  bandsPresent,
  labelShown,
  mixBandPaint,
  sectionLabel,
  sectionsInView,
  wavePaints,
  type WavePaints,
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

/** The width of the visible window in track time: span × rate (a stopped rate still shows the span). */
const windowWidth = (rate: number, view: WaveformView) => view.span * (rate > 0 ? rate : 1);

/** The visible window of track time: span × rate wide, centred on the playhead or scrub start. */
export function waveformWindow(input: Pick<WaveformInput, 'position' | 'rate'>, view: WaveformView): TimeWindow {
  const w = windowWidth(input.rate, view);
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

/** Paints a column of wave at x from its min and max, around the middle y at the scale. */
export type ColumnPainter = (x: number, t: number, min: number, max: number, played: boolean) => void;

/** The column painter of the data's style: colours from the table of styles and sides. */
export function columnPainter(raster: WaveRaster, data: WaveData, paints: WavePaints, middle: number, scale: number): ColumnPainter {
  const byBands = data.style === 'bands' && bandsPresent(data.bandLevels, data.bandInterval);
  const byRgb = !byBands && data.style === 'rgb' && bandsPresent(data.bands, data.bandInterval);
  const band = (array: ArrayLike<number> | null, t: number, b: number) =>
    Math.min(1, Math.max(0, bandAt(array, data.bandInterval, t, b)));
  const tops = new Float64Array(4);
  const heights = new Float64Array(4);
  const played4 = [paints.envPlayed, ...paints.bandPlayed];
  const unplayed4 = [paints.envUnplayed, ...paints.bandUnplayed];
  return (x, t, min, max, played) => {
    const top = middle - max * scale;
    tops[0] = top;
    heights[0] = Math.max(1, middle + Math.abs(min) * scale - top);
    if (byRgb) {
      const c = mixBandPaint(band(data.bands, t, 0), band(data.bands, t, 1), band(data.bands, t, 2), played, paints.low, paints.mid, paints.high);
      raster.stack(x, 1, 1, tops, heights, [c]);
    } else if (byBands) {
      for (let b = 0; b < 3; b += 1) {
        const half = band(data.bandLevels, t, b) * scale;
        tops[b + 1] = middle - half;
        heights[b + 1] = Math.max(1, 2 * half);
      }
      raster.stack(x, 1, 4, tops, heights, played ? played4 : unplayed4);
    } else {
      raster.stack(x, 1, 1, tops, heights, [played ? paints.dimPlayed : paints.dimUnplayed]);
    }
  };
}

/** A palette colour as a paint at the alpha (mid-grey when it cannot be read). */
export const colorPaint = (color: string, alpha = 1) => paint(parseColor(color) ?? UNREADABLE, alpha);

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

/**
 * Draws the zoomed view; gives the visible window, or null when it shows no track. Background,
 * grid, phrase lines and wave go into the raster's pixels; marks and text are drawn over them.
 *
 * The window starts on a whole column of track time, so a column's pixels depend on the track and
 * the zoom alone: while those stay the same, the raster keeps its image, moves it by the columns the
 * playhead moved, and paints only the columns that came into view or crossed the playhead; a frame
 * that would show what the last one did draws nothing.
 */
export function drawWaveform(
  ctx: Ctx2D,
  size: Size,
  input: WaveformInput,
  pal: CanvasPalette,
  view: WaveformView,
  raster: WaveRaster,
): TimeWindow | null {
  const { width: W, height: H } = size;
  const ratio = size.ratio ?? 1;
  const hasSections = !!input.sections && input.sections.length > 0;
  const plotH = hasSections ? H - SECTION_STRIP : H;
  const h = plotH / 2 - 1;
  const P = peakPairs(input.peaks);
  const duration = input.duration;
  if (P < 2 || !(duration > 0)) {
    raster.begin(W, H, ratio, colorPaint(pal.bgDeep));
    raster.fill(0, h, W, 1, colorPaint(pal.dim, 0.5));
    raster.memo = null;
    raster.put(ctx);
    return null;
  }
  const free = waveformWindow(input, view);
  // From the span and rate alone, not t1 − t0: that difference wobbles in its last bits with the
  // position, and a column's duration that changed would repaint every column.
  const w = windowWidth(input.rate, view);
  const colDur = w / W;
  const first = Math.round(free.t0 / colDur);
  const t0 = first * colDur;
  const win = { t0, t1: t0 + w };
  const xOf = (t: number) => ((t - t0) / w) * W;

  const wave = new WaveColumns(raster, input, pal, W, H, plotH, colDur);
  const played = first + Math.ceil(W / 2 - 0.5);
  const m = raster.memo;
  const look = [W, H, ratio, pal, input.peaks, input.bands, input.bandLevels, input.bandInterval, input.style, duration,
    wave.samples?.channel, wave.samples?.pyramid, input.beatGrid, input.downbeats, input.phrases, plotH, colDur];
  // The window moves in whole columns, so at the wider zooms most frames show what the last one did.
  const cues = input.hotCues ?? [];
  const scene = [...look, first, played, input.sections, input.labelThreshold, input.loop?.start, input.loop?.end,
    input.deckIndex, ...cues, ...cues.map((_, i) => hotCueColor(input, pal, i))];
  if (m && m.scene && sameEntries(m.scene, scene)) return win;
  if (m && Number.isInteger(ratio) && sameEntries(m.look, look) && Math.abs(first - m.first) < W) {
    raster.shiftColumns(first - m.first);
    if (first > m.first) wave.paint(Math.max(m.first + W, first), first + W, first, played);
    else wave.paint(first, Math.min(m.first, first + W), first, played);
    wave.paint(Math.min(m.played, played), Math.max(m.played, played), first, played);
  } else {
    raster.begin(W, H, ratio, colorPaint(pal.bgDeep));
    wave.paint(first, first + W, first, played);
  }
  raster.memo = { look, first, played, scene };
  raster.put(ctx);

  ctx.font = CANVAS_FONT;
  ctx.textBaseline = 'alphabetic';
  ctx.textAlign = 'left';
  for (const l of gridLabels(input, pal, W, plotH, first, colDur)) {
    ctx.fillStyle = l.color;
    ctx.fillText(l.text, l.x, l.y);
  }
  if (hasSections) drawSectionStrip(ctx, input, pal, W, H, plotH, t0, w, xOf);
  drawLoop(ctx, input, pal, W, plotH, xOf);
  drawHotCues(ctx, input, pal, W, plotH, xOf, duration);

  ctx.fillStyle = pal.text;
  ctx.fillRect(W / 2 - 1, 0, 1, plotH);
  return win;
}

/** Text drawn once the raster is on the canvas. */
interface Label {
  text: string;
  x: number;
  y: number;
  color: string;
}

/** The view column of track time t when the view's left edge is track column `first`. */
const columnOf = (t: number, first: number, colDur: number) => Math.round(t / colDur) - first;

/**
 * The beats whose lines fall on view columns [c0, c1), with their bar number (0-based), -1 for a
 * bar without downbeats, or null for a plain beat.
 */
function* beatsIn(input: WaveformInput, first: number, colDur: number, c0: number, c1: number) {
  const grid = input.beatGrid;
  const downs = input.downbeats && input.downbeats.length > 0 ? input.downbeats : null;
  const tFrom = (first + c0 - 1) * colDur;
  const tTo = (first + c1 + 1) * colDur;
  let d = downs ? firstAtOrAfter(downs, tFrom) : 0;
  for (let i = firstAtOrAfter(grid, tFrom); i < grid.length; i += 1) {
    const beat = grid[i] as number;
    if (beat > tTo) break;
    let bar: number | null = null;
    if (downs) {
      while (d < downs.length && (downs[d] as number) < beat) d += 1;
      if (d < downs.length && downs[d] === beat) bar = d;
    } else if (i % 4 === 0) {
      bar = -1;
    }
    const x = columnOf(beat, first, colDur);
    if (x >= c0 && x < c1) yield { x, bar };
  }
}

/** The phrase starts whose ticks fall on view columns [c0, c1), with their index. */
function* phrasesIn(input: WaveformInput, first: number, colDur: number, c0: number, c1: number) {
  const phrases = input.phrases;
  if (!phrases) return;
  for (let i = firstAtOrAfter(phrases, (first + c0 - 1) * colDur); i < phrases.length; i += 1) {
    const p = phrases[i] as number;
    if (p > (first + c1 + 1) * colDur) break;
    const x = columnOf(p, first, colDur);
    if (x >= c0 && x < c1) yield { x, i };
  }
}

/** Bar numbers (when four beats span 16 px) and phrase numbers (when phrases do) of the view. */
function gridLabels(input: WaveformInput, pal: CanvasPalette, W: number, plotH: number, first: number, colDur: number): Label[] {
  const labels: Label[] = [];
  const color = withAlpha(pal.text, 0.6);
  const grid = input.beatGrid;
  const beatPx = grid.length >= 2 ? ((grid[1] as number) - (grid[0] as number)) / colDur : 0;
  if (input.downbeats && input.downbeats.length > 0 && 4 * beatPx >= 16) {
    for (const { x, bar } of beatsIn(input, first, colDur, 0, W)) {
      if (bar !== null && bar >= 0) labels.push({ text: String(bar + 1), x: x + 0.5 + 3, y: 10, color });
    }
  }
  const phrases = input.phrases;
  if (phrases && phrases.length >= 2 && ((phrases[1] as number) - (phrases[0] as number)) / colDur >= 16) {
    for (const { x, i } of phrasesIn(input, first, colDur, 0, W)) labels.push({ text: String(i + 1), x: x + 0.5 + 3, y: plotH - 3, color });
  }
  return labels;
}

/** Paints the raster's pixels of ranges of track columns: background, middle line, grid, phrases and wave. */
class WaveColumns {
  /** The decoded samples, when they serve this zoom; else the columns read the peaks. */
  readonly samples: WaveSamples | null;
  private readonly column: ColumnPainter;
  private readonly out: MinMax = { min: 0, max: 0 };
  private readonly bg: Paint;
  private readonly middle: Paint;
  private readonly gridLine: Paint;
  private readonly barTick: Paint;
  private readonly beatTick: Paint;
  private readonly phraseTick: Paint;

  constructor(
    private readonly raster: WaveRaster,
    private readonly input: WaveformInput,
    pal: CanvasPalette,
    private readonly W: number,
    private readonly H: number,
    private readonly plotH: number,
    private readonly colDur: number,
  ) {
    const h = plotH / 2 - 1;
    this.column = columnPainter(raster, input, wavePaints(pal, false), h, h);
    const s = input.samples;
    // Samples serve only while their pyramid is built and the channel still holds them; a channel
    // shorter than a column's range (detached, or shorter than the track) falls back to the peaks.
    this.samples = s && s.pyramid && s.pyramid.usable() && colDur * W * s.sampleRate <= SAMPLE_WINDOW_LIMIT ? s : null;
    this.bg = colorPaint(pal.bgDeep);
    this.middle = colorPaint(pal.dim, 0.5);
    this.gridLine = colorPaint(pal.dim, 0.1);
    this.barTick = colorPaint(pal.text);
    this.beatTick = colorPaint(pal.text, 0.8);
    this.phraseTick = colorPaint(pal.text);
  }

  /**
   * Paints track columns [k0, k1) of the view whose left edge is track column `first`; columns
   * before `played` in the played colours.
   */
  paint(k0: number, k1: number, first: number, played: number): void {
    const c0 = Math.max(0, k0 - first);
    const c1 = Math.min(this.W, k1 - first);
    if (c0 >= c1) return;
    const { raster, plotH } = this;
    raster.fill(c0, 0, c1 - c0, this.H, this.bg);
    raster.fill(c0, plotH / 2 - 1, c1 - c0, 1, this.middle);
    for (const { x, bar } of beatsIn(this.input, first, this.colDur, c0, c1)) {
      raster.fill(x, 0, 1, plotH, this.gridLine);
      const tick = bar !== null ? 12 : 8;
      const tickPaint = bar !== null ? this.barTick : this.beatTick;
      raster.fill(x, 0, 1, tick, tickPaint);
      raster.fill(x, plotH - tick, 1, tick, tickPaint);
    }
    for (const { x } of phrasesIn(this.input, first, this.colDur, c0, c1)) raster.fill(x, plotH - 12, 1, 12, this.phraseTick);
    for (let c = c0; c < c1; c += 1) this.paintWave(first + c, c, first + c < played);
  }

  /** The wave of track column k at view column c. */
  private paintWave(k: number, c: number, played: boolean): void {
    const { input, colDur, out } = this;
    const t = (k + 0.5) * colDur;
    if (t < 0 || t > input.duration) return;
    let mm: MinMax | null = null;
    const sr = this.samples;
    if (sr) {
      const lo = Math.floor(t * sr.sampleRate);
      const hi = Math.floor((t + colDur) * sr.sampleRate);
      if (hi <= sr.channel.length) mm = (sr.pyramid as MinMaxPyramid).range(lo, hi, out);
    }
    if (!mm) {
      const P = peakPairs(input.peaks);
      const a = Math.min(P - 1, Math.floor((t / input.duration) * P));
      const b = Math.min(P - 1, Math.floor(((t + colDur) / input.duration) * P));
      mm = peakRange(input.peaks as ArrayLike<number>, a, b, out);
    }
    this.column(c, t, mm.min, mm.max, played);
  }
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
