// The crossfader's frame: groove, ticks, centre marks and thumb, drawn along the travel (left to
// right, or top to bottom when vertical).

import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D } from '../widgets/canvas';

export const CROSSFADER_HEIGHT = 40;
export const CROSSFADER_TICKS = 23;
const GROOVE = 8;
const THUMB = 14;
const CENTRE_MARK = 6;
const TICK_LONG = 5;
const TICK_SHORT = 3;

/** Centre of the thumb: position × length, kept 7 px inside both ends. */
export function crossfaderThumb(length: number, position: number): number {
  const p = Math.min(1, Math.max(0, Number.isFinite(position) ? position : 0.5));
  return Math.min(length - THUMB / 2, Math.max(THUMB / 2, p * length));
}

export function drawCrossfader(ctx: Ctx2D, length: number, thickness: number, vertical: boolean, position: number, pal: CanvasPalette): void {
  ctx.clearRect(0, 0, vertical ? thickness : length, vertical ? length : thickness);
  const rect = (a: number, c: number, along: number, across: number) => {
    if (vertical) ctx.fillRect(c, a, across, along);
    else ctx.fillRect(a, c, along, across);
  };
  const mid = thickness / 2;
  ctx.fillStyle = pal.bgDeep;
  rect(0, mid - GROOVE / 2, length, GROOVE);
  ctx.fillStyle = pal.border1;
  for (let k = 1; k <= CROSSFADER_TICKS; k += 1) {
    const a = (k / (CROSSFADER_TICKS + 1)) * length;
    const tick = k % 4 === 0 ? TICK_LONG : TICK_SHORT;
    rect(a - 0.5, mid - GROOVE / 2 - 2 - tick, 1, tick);
    rect(a - 0.5, mid + GROOVE / 2 + 2, 1, tick);
  }
  ctx.fillStyle = pal.borderHi;
  rect(length / 2 - 1, mid - GROOVE / 2 - CENTRE_MARK, 2, CENTRE_MARK);
  rect(length / 2 - 1, mid + GROOVE / 2, 2, CENTRE_MARK);
  const at = crossfaderThumb(length, position);
  ctx.fillStyle = pal.raise;
  rect(at - THUMB / 2, mid - thickness * 0.4, THUMB, thickness * 0.8);
  ctx.fillStyle = pal.text;
  rect(at - 0.5, mid - thickness * 0.4, 1, thickness * 0.8);
}
