// The volume fader's frame: ticks, the groove or the level meter with its held peak, and the
// thumb. A pure function of its inputs; the component keeps the loop and the pointer.

import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D } from '../widgets/canvas';
import { sameEntries } from '../widgets/raster';
import { segmentColor, type VuMemo } from '../widgets/scope-frames';

export const FADER_WIDTH = 36;
export const FADER_TICKS = 11;
export const FADER_SEGMENTS = 16;
export const STEREO_STRIP = 4;
const GROOVE = 12;
const THUMB_LONG = 28;
const THUMB_SHORT = 14;
const TICK_LONG = 5;
const TICK_SHORT = 3;
const SEGMENT_GAP = 1;
const PEAK_MARK = 1.5;
const PEAK_SHOWN_ABOVE = 0.001;

export interface FaderGeometry {
  /** Along the travel, CSS pixels. */
  length: number;
  /** Across the travel, CSS pixels. */
  thickness: number;
  horizontal: boolean;
  /** Device pixels per CSS pixel (1 when not given). */
  ratio?: number;
}

export interface FaderMeter {
  stereo: boolean;
  /** Readings 0–1: one for mono, left and right for stereo. */
  readings: readonly number[];
  peaks: readonly number[];
}

/** Centre of the thumb along the travel, from the start (bottom or left). */
export function thumbOffset(length: number, fraction: number): number {
  const f = Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0));
  return THUMB_SHORT / 2 + f * (length - THUMB_SHORT);
}

/** The value fraction under a point `along` pixels from the start. */
export function fractionAt(length: number, along: number): number {
  const travel = Math.max(1, length - THUMB_SHORT);
  return Math.min(1, Math.max(0, (along - THUMB_SHORT / 2) / travel));
}

/** How many of a strip's segments, from the start, the reading lights (as `segmentColor` does). */
function litSegments(reading: number): number {
  let lit = 0;
  while (lit < FADER_SEGMENTS && (lit + 1) / FADER_SEGMENTS <= reading) lit += 1;
  return lit;
}

/**
 * Draws the fader; with `memo`, a frame that would show what the last one did draws nothing (a
 * playing deck's meter asks for a frame every time the window draws).
 */
export function drawLevelFader(
  ctx: Ctx2D,
  g: FaderGeometry,
  fraction: number,
  meter: FaderMeter | null,
  pal: CanvasPalette,
  memo?: VuMemo,
): void {
  const { length, thickness, horizontal } = g;
  if (memo) {
    const shown = meter ? [meter.stereo, ...meter.readings.map(litSegments), ...meter.peaks.map((p) => (p > PEAK_SHOWN_ABOVE ? p : 0))] : [];
    const scene = [length, thickness, horizontal, g.ratio ?? 1, fraction, pal, meter !== null, ...shown];
    if (memo.scene && sameEntries(memo.scene, scene)) return;
    memo.scene = scene;
  }
  ctx.clearRect(0, 0, horizontal ? length : thickness, horizontal ? thickness : length);
  // Everything is drawn in travel coordinates: `a` along from the start, `c` across.
  const rect = (a: number, c: number, along: number, across: number) => {
    if (horizontal) ctx.fillRect(a, c, along, across);
    else ctx.fillRect(c, length - a - along, across, along);
  };
  const mid = thickness / 2;
  const grooveStart = mid - GROOVE / 2;

  ctx.fillStyle = pal.border1;
  for (let i = 0; i < FADER_TICKS; i += 1) {
    const a = thumbOffset(length, i / (FADER_TICKS - 1));
    const tick = i % 5 === 0 ? TICK_LONG : TICK_SHORT;
    rect(a - 0.5, grooveStart - 2 - tick, 1, tick);
    rect(a - 0.5, grooveStart + GROOVE + 2, 1, tick);
  }

  const thumbAt = thumbOffset(length, fraction);
  if (meter) {
    const slot = length / FADER_SEGMENTS;
    const strips = meter.stereo
      ? [
          [grooveStart, STEREO_STRIP],
          [grooveStart + GROOVE - STEREO_STRIP, STEREO_STRIP],
        ]
      : [[grooveStart, GROOVE]];
    strips.forEach(([c, across], s) => {
      const reading = meter.readings[s] ?? 0;
      for (let k = 0; k < FADER_SEGMENTS; k += 1) {
        ctx.fillStyle = segmentColor(k, FADER_SEGMENTS, reading, pal);
        rect(k * slot, c as number, Math.max(1, slot - SEGMENT_GAP), across as number);
      }
      const peak = meter.peaks[s] ?? 0;
      if (peak > PEAK_SHOWN_ABOVE) {
        ctx.fillStyle = pal.text;
        rect(peak * length - PEAK_MARK / 2, c as number, PEAK_MARK, across as number);
      }
    });
  } else {
    ctx.fillStyle = pal.bgDeep;
    rect(0, grooveStart, length, GROOVE);
    ctx.fillStyle = pal.accent;
    rect(0, mid - 1, thumbAt, 2);
  }

  ctx.fillStyle = pal.raise;
  rect(thumbAt - THUMB_SHORT / 2, mid - THUMB_LONG / 2, THUMB_SHORT, THUMB_LONG);
  ctx.fillStyle = pal.text;
  rect(thumbAt - 0.5, mid - THUMB_LONG / 2, 1, THUMB_LONG);
}
