// Frames of the live-audio displays that keep little state: the level meter, the oscilloscope and
// the XY scope, and the analyser members they read.

import { withAlpha } from '../theme/color';
import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D, Size } from './canvas';
import { sameEntries } from './raster';

/** What the master displays read; the native and the browser back ends both provide it. */
export interface MasterAnalyser {
  readonly frequencyBinCount: number;
  readonly fftSize: number;
  readonly context: { readonly sampleRate: number };
  getByteFrequencyData(out: Uint8Array): void;
  getFloatTimeDomainData(out: Float32Array): void;
  /** Left and right of the last fftSize samples; absent where the back end has no stereo data. */
  getFloatStereoTimeDomain?(left: Float32Array, right: Float32Array): void;
}

export const VU_OK_BELOW = 0.6;
export const VU_WARN_BELOW = 0.85;
/** Fall of the peak line, in scale units per second. */
export const PEAK_FALL = 0.8;
const MAX_FRAME_STEP = 0.1;
const PEAK_SHOWN_ABOVE = 0.001;

export interface VuState {
  peak: number;
  /** Time of the previous frame in seconds, or null before the first. */
  last: number | null;
}

/** Advances the peak to time `now` (s) for the level (clamped 0..1); gives the clamped level. */
export function vuStep(state: VuState, level: number, now: number): number {
  const dt = state.last === null ? 0 : Math.min(MAX_FRAME_STEP, Math.max(0, now - state.last));
  state.last = now;
  const a = Math.min(1, Math.max(0, Number.isFinite(level) ? level : 0));
  state.peak = a > state.peak ? a : Math.max(a, state.peak - PEAK_FALL * dt);
  return a;
}

/** The colour of segment k, lit or not. */
export function segmentColor(k: number, segments: number, level: number, pal: CanvasPalette): string {
  const top = (k + 1) / segments;
  if (top > level) return pal.raise;
  return top < VU_OK_BELOW ? pal.ok : top < VU_WARN_BELOW ? pal.warn : pal.danger;
}

/** What a meter last drew, so a frame that would draw the same draws nothing. */
export interface VuMemo {
  scene: readonly unknown[] | null;
}

export function drawVu(
  ctx: Ctx2D,
  size: Size,
  horizontal: boolean,
  segments: number,
  level: number,
  peak: number,
  pal: CanvasPalette,
  memo: VuMemo = { scene: null },
): void {
  const { width: W, height: H } = size;
  const ratio = size.ratio ?? 1;
  const long = horizontal ? W : H;
  const colors = Array.from({ length: segments }, (_, k) => segmentColor(k, segments, level, pal));
  // The falling peak line sits on device pixels, so it changes the meter only when it moves one.
  const peakAt = peak > PEAK_SHOWN_ABOVE ? Math.round(peak * long * ratio) / ratio : null;
  const scene = [W, H, ratio, horizontal, peakAt, pal.text, ...colors];
  if (memo.scene && sameEntries(memo.scene, scene)) return;
  memo.scene = scene;

  ctx.clearRect(0, 0, W, H);
  const slot = long / segments;
  const len = Math.max(1, slot - 1);
  for (let k = 0; k < segments; k += 1) {
    ctx.fillStyle = colors[k] as string;
    if (horizontal) ctx.fillRect(k * slot, 0, len, H);
    else ctx.fillRect(0, H - (k + 1) * slot + (slot - len), W, len);
  }
  if (peakAt !== null) {
    ctx.fillStyle = pal.text;
    if (horizontal) ctx.fillRect(peakAt - 0.75, 0, 1.5, H);
    else ctx.fillRect(0, H - peakAt - 0.75, W, 1.5);
  }
}

/** Buffers that follow the analyser's size; reallocated only when it changes. */
export class ScopeBuffers {
  left: Float32Array = new Float32Array(0);
  right: Float32Array = new Float32Array(0);

  fit(n: number): void {
    if (this.left.length !== n) {
      this.left = new Float32Array(n);
      this.right = new Float32Array(n);
    }
  }
}

export function drawOscilloscope(
  ctx: Ctx2D,
  size: Size,
  analyser: MasterAnalyser | null,
  windowSeconds: number,
  buffers: ScopeBuffers,
  pal: CanvasPalette,
): void {
  const { width: W, height: H } = size;
  ctx.fillStyle = pal.bgDeep;
  ctx.fillRect(0, 0, W, H);
  ctx.fillStyle = withAlpha(pal.dim, 0.5);
  ctx.fillRect(0, H / 2 - 1, W, 1);
  if (!analyser) return;
  const n = analyser.fftSize;
  const sr = analyser.context.sampleRate;
  buffers.fit(n);
  const data = buffers.left;
  analyser.getFloatTimeDomainData(data);
  const span = Math.min(windowSeconds, n / sr);
  const count = Math.min(n, Math.round(span * sr));
  const start = n - count;
  const g = H / 2 - 1;
  const step = W / Math.max(1, count);
  ctx.strokeStyle = pal.accent;
  ctx.lineWidth = 1;
  strokePolyline(ctx, count, (i) => i * step, (i) => g - (data[start + i] as number) * g);
}

/** Segments per piece of a stroked trace. */
const PIECE_SEGMENTS = 12;

/**
 * Strokes the trace through points 0 .. n − 1 as consecutive pieces of a few segments, each
 * starting where the last ended. A canvas strokes a long zig-zag as one outline whose coverage it
 * works out as a whole; in Chromium at pixel ratio 2 a trace of 882 points on a 500 × 72 canvas took about
 * 1 ms either way for a smooth tone, but 2.7–3.7 ms against 1.5–2.2 ms in pieces of 12 for a
 * decaying kick with noise, and 10 ms against 3.3–3.8 ms for a dense two-tone trace. The trace
 * runs left to right, so the pieces touch only where they meet, and only the anti-aliased pixels
 * there differ. (The XY scope's trace crosses itself all over a small canvas: there one path is
 * the cheaper.)
 */
function strokePolyline(ctx: Ctx2D, n: number, x: (i: number) => number, y: (i: number) => number): void {
  for (let a = 0; a < n - 1; a += PIECE_SEGMENTS) {
    const z = Math.min(n, a + PIECE_SEGMENTS + 1);
    ctx.beginPath();
    ctx.moveTo(x(a), y(a));
    for (let i = a + 1; i < z; i += 1) ctx.lineTo(x(i), y(i));
    ctx.stroke();
  }
}

/** Share of the trail's opacity that survives a frame. */
export const XY_FADE = 0.88;

export function drawXyScope(ctx: Ctx2D, size: Size, analyser: MasterAnalyser | null, buffers: ScopeBuffers, pal: CanvasPalette): void {
  const { width: W, height: H } = size;
  if (!analyser || typeof analyser.getFloatStereoTimeDomain !== 'function') {
    ctx.clearRect(0, 0, W, H);
    return;
  }
  buffers.fit(analyser.fftSize);
  const { left, right } = buffers;
  analyser.getFloatStereoTimeDomain(left, right);
  ctx.globalCompositeOperation = 'destination-in';
  ctx.fillStyle = `rgba(0, 0, 0, ${XY_FADE})`;
  ctx.fillRect(0, 0, W, H);
  ctx.globalCompositeOperation = 'source-over';
  ctx.strokeStyle = pal.accent;
  ctx.lineWidth = 1;
  ctx.beginPath();
  for (let i = 0; i < left.length; i += 1) {
    const x = W / 2 + (left[i] as number) * (W / 2);
    const y = H / 2 - (right[i] as number) * (H / 2);
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.stroke();
}
