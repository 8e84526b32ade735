// The knob's dial as a pure drawing of a position 0..1.

import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D } from './canvas';

/** The sweep starts lower left (135°, clockwise from +x on screen) and spans 270°. */
export const SWEEP_START = (135 * Math.PI) / 180;
export const SWEEP = (270 * Math.PI) / 180;
const TICKS = 11;

const rad = (deg: number) => (deg * Math.PI) / 180;

/** Draws the dial of size s CSS px at the position; the context is already scaled to CSS px. */
export function drawKnob(ctx: Ctx2D, s: number, position: number, pal: CanvasPalette): void {
  const c = s / 2;
  const angle = SWEEP_START + SWEEP * Math.min(1, Math.max(0, position));
  const trackWidth = Math.max(1.5, 0.06 * c);
  ctx.clearRect(0, 0, s, s);

  ctx.lineCap = 'round';
  ctx.lineWidth = trackWidth;
  ctx.strokeStyle = pal.border1;
  ctx.beginPath();
  ctx.arc(c, c, 0.92 * c, SWEEP_START, SWEEP_START + SWEEP);
  ctx.stroke();

  ctx.lineCap = 'butt';
  for (let k = 0; k < TICKS; k += 1) {
    const a = rad(135 + 27 * k);
    const major = k === 0 || k === 5 || k === 10;
    const outer = (major ? 0.84 : 0.77) * c;
    ctx.lineWidth = major ? Math.max(1, 0.03 * c) : 1;
    ctx.strokeStyle = major ? pal.dim : pal.border1;
    ctx.beginPath();
    ctx.moveTo(c + 0.68 * c * Math.cos(a), c + 0.68 * c * Math.sin(a));
    ctx.lineTo(c + outer * Math.cos(a), c + outer * Math.sin(a));
    ctx.stroke();
  }

  const body = 0.55 * c;
  ctx.fillStyle = pal.bg;
  ctx.strokeStyle = pal.border1;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.arc(c, c, body, 0, 2 * Math.PI);
  ctx.fill();
  ctx.stroke();

  ctx.lineCap = 'round';
  ctx.lineWidth = trackWidth;
  ctx.strokeStyle = pal.accent;
  ctx.beginPath();
  ctx.arc(c, c, 0.92 * c, SWEEP_START, angle);
  ctx.stroke();

  ctx.lineWidth = Math.max(2, 0.07 * c);
  ctx.strokeStyle = pal.text;
  ctx.beginPath();
  ctx.moveTo(c + 0.35 * body * Math.cos(angle), c + 0.35 * body * Math.sin(angle));
  ctx.lineTo(c + 0.92 * body * Math.cos(angle), c + 0.92 * body * Math.sin(angle));
  ctx.stroke();

  ctx.fillStyle = pal.dim;
  ctx.beginPath();
  ctx.arc(c, c, Math.max(2, 0.16 * c), 0, 2 * Math.PI);
  ctx.fill();
}
