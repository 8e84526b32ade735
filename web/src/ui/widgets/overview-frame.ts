// One frame of the track overview, and what its pointer finds under it.

import type { TrackSection } from '../../engine/types';
import { withAlpha } from '../theme/color';
import { formatTime } from '../theme/format';
import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D, Size } from './canvas';
import type { MinMax } from '../../engine/pyramid';
import { sameEntries, type Paint, type WaveRaster } from './raster';
import { sectionLabel, wavePaints } from './timeline';
import {
  colorPaint,
  columnPainter,
  diamond,
  type ColumnPainter,
  hotCueColor,
  peakPairs,
  peakRange,
  type TimelineMarks,
  type TimeWindow,
  type WaveData,
} from './waveform-frame';

/** Height of the overview's section strip. */
export const OVERVIEW_STRIP = 8;
export const END_WARNING_SECONDS = 30;
/** The end warning washes the canvas for the first 250 ms of every 500 ms. */
const BLINK_PERIOD_MS = 500;
const BLINK_ON_MS = 250;

export interface OverviewInput extends WaveData, TimelineMarks {
  position: number;
}

/**
 * Draws the overview at wall-clock time `now` (ms): the window of the zoomed view (or null) is
 * shaded, and the last `endWarning` seconds before the end blink. The raster keeps the wave: a frame
 * repaints only the columns the playhead crossed, and draws nothing when nothing it shows changed.
 */
export function drawOverview(
  ctx: Ctx2D,
  size: Size,
  input: OverviewInput,
  pal: CanvasPalette,
  window: TimeWindow | null,
  now: number,
  raster: WaveRaster,
  endWarning = END_WARNING_SECONDS,
): void {
  const { width: W, height: H } = size;
  const ratio = size.ratio ?? 1;
  const sections = input.sections && input.sections.length > 0 ? input.sections : null;
  const plotH = sections ? H - OVERVIEW_STRIP : H;
  const duration = input.duration;
  const P = peakPairs(input.peaks);
  const hasTrack = duration > 0;
  const hasWave = P >= 2 && hasTrack;
  const remaining = duration - input.position;
  const blink =
    hasWave && remaining > 0 && remaining <= endWarning && ((now % BLINK_PERIOD_MS) + BLINK_PERIOD_MS) % BLINK_PERIOD_MS < BLINK_ON_MS;
  const played = hasWave ? Math.min(W, Math.max(0, Math.ceil((input.position / duration) * W))) : 0;

  const playheadX = hasTrack ? Math.round((input.position / duration) * W) : 0;
  // The zoomed view's window moves a fraction of a pixel a frame: snapped to device pixels, the
  // overview changes only when its shading does.
  const snap = (t: number) => Math.round((t / duration) * W * ratio) / ratio;
  const shade = window && hasTrack ? { x0: snap(window.t0), x1: snap(window.t1) } : null;

  const look = [W, H, ratio, pal, input.peaks, input.bands, input.bandLevels, input.bandInterval, input.style, duration, plotH];
  const cues = input.hotCues;
  const cueColors = (cues ?? []).map((_, i) => hotCueColor(input, pal, i));
  const scene = [...look, played, playheadX, blink, shade?.x0, shade?.x1, sections, ...(cues ?? []), ...cueColors];
  const m = raster.memo;
  if (m && m.scene && sameEntries(m.scene, scene)) return;

  const wave = hasWave ? new OverviewColumns(raster, input, pal, W, H, plotH) : null;
  if (wave && m && Number.isInteger(ratio) && sameEntries(m.look, look)) {
    wave.paint(Math.min(m.played, played), Math.max(m.played, played), played);
  } else {
    raster.begin(W, H, ratio, colorPaint(pal.bgDeep));
    wave?.paint(0, W, played);
  }
  raster.memo = { look, first: 0, played, scene };
  raster.put(ctx);
  if (blink) {
    ctx.fillStyle = withAlpha(pal.danger, 0.25);
    ctx.fillRect(0, 0, W, H);
  }

  if (sections && hasTrack) {
    for (const s of sections) {
      ctx.fillStyle = pal.section(s.kind);
      const x0 = (s.start / duration) * W;
      ctx.fillRect(x0, plotH, (s.end / duration) * W - x0, OVERVIEW_STRIP);
    }
  }
  if (!hasTrack) return;

  if (shade) {
    ctx.fillStyle = withAlpha(pal.text, 0.1);
    ctx.fillRect(shade.x0, 0, shade.x1 - shade.x0, plotH);
  }

  if (cues) {
    for (let i = 0; i < cues.length; i += 1) {
      const t = cues[i];
      if (t == null) continue;
      const x = Math.round((t / duration) * W);
      if (!(x >= 0 && x < W)) continue;
      ctx.fillStyle = pal.bgDeep;
      ctx.fillRect(x - 2, 0, 5, plotH);
      ctx.fillStyle = cueColors[i] as string;
      ctx.fillRect(x, 0, 1, plotH);
    }
  }

  if (sections) {
    const y = Math.max(4, plotH - 5);
    for (const s of sections) {
      if (!(s.start > 0 && s.start <= duration)) continue;
      const x = Math.round((s.start / duration) * W) + 0.5;
      diamond(ctx, x, y, 5, pal.bgDeep);
      diamond(ctx, x, y, 3, withAlpha(pal.section(s.kind), 0.9));
    }
  }

  ctx.fillStyle = pal.text;
  ctx.fillRect(playheadX, 0, 1, plotH);
}

/** Paints ranges of the overview's columns into its raster: background and wave. */
class OverviewColumns {
  private readonly column: ColumnPainter;
  private readonly out: MinMax = { min: 0, max: 0 };
  private readonly bg: Paint;

  constructor(
    private readonly raster: WaveRaster,
    private readonly input: OverviewInput,
    pal: CanvasPalette,
    private readonly W: number,
    private readonly H: number,
    plotH: number,
  ) {
    const middle = plotH / 2 - 0.5;
    this.column = columnPainter(raster, input, wavePaints(pal, true), middle, middle - 0.5);
    this.bg = colorPaint(pal.bgDeep);
  }

  /** Paints columns [c0, c1); those before `played` in the played colours. */
  paint(c0: number, c1: number, played: number): void {
    if (c0 >= c1) return;
    const { W, input, out } = this;
    this.raster.fill(c0, 0, c1 - c0, this.H, this.bg);
    const peaks = input.peaks as ArrayLike<number>;
    const P = peakPairs(peaks);
    for (let c = c0; c < c1; c += 1) {
      const a = Math.min(P - 1, Math.floor((c / W) * P));
      const b = Math.min(P - 1, Math.floor(((c + 1) / W) * P));
      const mm = peakRange(peaks, a, b, out);
      this.column(c, ((c + 0.5) / W) * input.duration, mm.min, mm.max, c < played);
    }
  }
}

/** The section under time t for the tooltip: start ≤ t < end, the last one near the end. */
export function overviewSectionAt(sections: readonly TrackSection[], duration: number, t: number): number {
  if (t >= duration - 0.05) return sections.length - 1;
  return sections.findIndex((s) => s.start <= t && t < s.end);
}

/** CHORUS · 1:02.3 → 1:33.0 */
export function sectionTip(s: TrackSection): string {
  return `${sectionLabel(s)} · ${formatTime(s.start)} → ${formatTime(s.end)}`;
}

/** The tooltip's left edge: the pointer's x kept 60 px from both ends. */
export function tipLeft(x: number, width: number): number {
  return Math.min(Math.max(60, x), Math.max(60, width - 60));
}

/** The slot of the hot cue nearest to x within `tolerance` px, or null. */
export function nearestHotCue(
  cues: readonly (number | null)[] | null,
  xOfTime: (t: number) => number,
  x: number,
  tolerance: number,
): number | null {
  let best: number | null = null;
  let bestD = Infinity;
  cues?.forEach((t, i) => {
    if (t == null) return;
    const d = Math.abs(xOfTime(t) - x);
    if (d <= tolerance && d < bestD) {
      best = i;
      bestD = d;
    }
  });
  return best;
}
