// The pitch fader's frame: a groove with ticks, the centre marks, the line from the centre to the
// thumb (warning colour towards the slower top, ok colour towards the faster bottom) and the
// thumb. The minimum is at the top.

import type { Ctx2D, Size } from '../widgets/canvas';
import type { CanvasPalette } from '../theme/palette';
import { clamp } from '../theme/format';

const GROOVE = 12;
const TICKS = 24;
const TICK_LONG = 5;
const TICK_SHORT = 3;
const CENTRE_MARK = 6;
const EDGE = 7;
const THUMB_W = 60;
const THUMB_H = 14;

export interface PitchInput {
  value: number;
  min: number;
  max: number;
}

/** The value's place from the top, 0..1 (0 without a span). */
export function pitchFraction(p: PitchInput): number {
  const span = p.max - p.min;
  return span > 0 ? clamp((p.value - p.min) / span, 0, 1) : 0;
}

/** The thumb's centre line at this fraction of a canvas this tall. */
export const thumbY = (fraction: number, height: number) => EDGE + fraction * (height - 2 * EDGE);

/** The value under a point this far from the top of a canvas this tall. */
export function valueAt(y: number, height: number, p: Pick<PitchInput, 'min' | 'max'>): number {
  const fraction = clamp((y - EDGE) / Math.max(1, height - 2 * EDGE), 0, 1);
  return p.min + fraction * (p.max - p.min);
}

export function drawPitchFader(ctx: Ctx2D, size: Size, p: PitchInput, pal: CanvasPalette): void {
  const { width: w, height: h } = size;
  const cx = w / 2;
  ctx.clearRect(0, 0, w, h);
  ctx.fillStyle = pal.bgDeep;
  ctx.fillRect(cx - GROOVE / 2, EDGE, GROOVE, h - 2 * EDGE);

  ctx.strokeStyle = pal.border2;
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let i = 0; i < TICKS; i++) {
    const y = Math.round(thumbY(i / (TICKS - 1), h)) + 0.5;
    const len = i % 4 === 0 ? TICK_LONG : TICK_SHORT;
    ctx.moveTo(cx - GROOVE / 2 - 2 - len, y);
    ctx.lineTo(cx - GROOVE / 2 - 2, y);
    ctx.moveTo(cx + GROOVE / 2 + 2, y);
    ctx.lineTo(cx + GROOVE / 2 + 2 + len, y);
  }
  ctx.stroke();

  const centre = thumbY(0.5, h);
  ctx.strokeStyle = pal.mute;
  ctx.beginPath();
  ctx.moveTo(cx - GROOVE / 2 - 2 - CENTRE_MARK - TICK_LONG, centre);
  ctx.lineTo(cx - GROOVE / 2 - 2 - TICK_LONG, centre);
  ctx.moveTo(cx + GROOVE / 2 + 2 + TICK_LONG, centre);
  ctx.lineTo(cx + GROOVE / 2 + 2 + TICK_LONG + CENTRE_MARK, centre);
  ctx.stroke();

  const y = thumbY(pitchFraction(p), h);
  if (Math.abs(y - centre) > 0.01) {
    ctx.strokeStyle = y < centre ? pal.warn : pal.ok;
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(cx, centre);
    ctx.lineTo(cx, y);
    ctx.stroke();
  }

  ctx.fillStyle = pal.raise;
  ctx.fillRect(cx - THUMB_W / 2, y - THUMB_H / 2, THUMB_W, THUMB_H);
  ctx.strokeStyle = pal.text;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(cx - THUMB_W / 2, y);
  ctx.lineTo(cx + THUMB_W / 2, y);
  ctx.stroke();
}
