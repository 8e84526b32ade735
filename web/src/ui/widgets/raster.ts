// Pixels drawn straight into an image: the background, the lines under the wave and the wave's
// columns of both waveform views. Thousands of one-pixel rectangles a frame cost a canvas far more
// than writing their pixels and putting the image once; marks and text go on top as canvas calls.

import type { Rgba } from '../theme/color';
import type { Ctx2D } from './canvas';

export type ImageFactory = (width: number, height: number) => ImageData;

const defaultImage: ImageFactory = (w, h) => new ImageData(w, h);

/** A colour ready to blend: channels 0..255 and alpha 0..1. */
export interface Paint {
  r: number;
  g: number;
  b: number;
  a: number;
}

/**
 * What a view's frame function last put into its raster, so the next frame repaints only what
 * moved: `look` lists everything the pixels depend on (sizes, palette, the track's arrays by
 * identity), `first` the track column at the left edge, `played` the first column drawn unplayed,
 * and `scene` everything the whole frame depends on, for views that can skip an unchanged frame.
 */
export interface RasterMemo {
  look: readonly unknown[];
  first: number;
  played: number;
  scene: readonly unknown[] | null;
}

/** Whether two lists hold the same entries (by identity; NaN equals NaN). */
export function sameEntries(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (!Object.is(a[i], b[i])) return false;
  return true;
}

export const paint = (c: Rgba, alpha = 1): Paint => ({ r: c.r, g: c.g, b: c.b, a: Math.min(1, Math.max(0, c.a * alpha)) });

const packer = new Uint8ClampedArray(4);
const packed = new Uint32Array(packer.buffer);

/** The pixel word of r, g, b, a (0..255) in the platform's byte order. */
function word(r: number, g: number, b: number, a: number): number {
  packer[0] = r;
  packer[1] = g;
  packer[2] = b;
  packer[3] = a;
  return packed[0] as number;
}

/**
 * Asks for the canvas's 2D context without an alpha channel. The waveform views cover every pixel
 * with their raster, whose background is the theme's opaque deep background, so nothing shows
 * differently; the compositor then copies their large canvases instead of blending them over the
 * page on every frame they change. The first request fixes a context's attributes, so this runs
 * as the canvas is created, before the frame loop asks for the context.
 */
export function opaqueContext(canvas: HTMLCanvasElement): void {
  canvas.getContext('2d', { alpha: false });
}

/** One view's image in device pixels, reused while its size stays the same. */
export class WaveRaster {
  private image: ImageData | null = null;
  private px = new Uint8ClampedArray(0);
  /** The same pixels, one word each. */
  private words = new Uint32Array(0);
  /** Device rows of the layers of the stack being drawn. */
  private readonly rows0 = new Int32Array(8);
  private readonly rows1 = new Int32Array(8);
  /** Device pixels per CSS pixel of the frame being drawn. */
  ratio = 1;
  width = 0;
  height = 0;
  /** Kept by the frame function that draws into this raster; null until it has drawn. */
  memo: RasterMemo | null = null;

  constructor(private readonly makeImage: ImageFactory = defaultImage) {}

  /** Starts a frame of CSS size w × h at the ratio, filled with the colour. */
  begin(w: number, h: number, ratio: number, fill: Paint): void {
    const W = Math.max(1, Math.round(w * ratio));
    const H = Math.max(1, Math.round(h * ratio));
    if (!this.image || this.image.width !== W || this.image.height !== H) {
      this.image = this.makeImage(W, H);
      this.px = this.image.data;
      this.words = new Uint32Array(this.px.buffer, this.px.byteOffset, W * H);
    }
    this.ratio = ratio;
    this.width = W;
    this.height = H;
    this.words.fill(word(fill.r, fill.g, fill.b, fill.a * 255));
  }

  /**
   * Moves the image d CSS columns to the left (to the right when d is negative); the columns it
   * uncovers hold stale pixels for the caller to paint, every row of them. Whole device pixels
   * only: the ratio must be an integer.
   *
   * The whole buffer moves in one copy: each row's kept pixels land where they belong, and what
   * spills over from the neighbouring row lands in the uncovered columns. One copy of the image
   * costs a fraction of one per row.
   */
  shiftColumns(d: number): void {
    const s = Math.round(d * this.ratio);
    if (s === 0 || Math.abs(s) >= this.width) return;
    if (s > 0) this.words.copyWithin(0, s);
    else this.words.copyWithin(-s, 0);
  }

  /** Blends the colour over the CSS rectangle x, y, w, h (snapped to device pixels). */
  fill(x: number, y: number, w: number, h: number, c: Paint): void {
    this.stack(x, w, 1, [y], [h], [c]);
  }

  /**
   * Blends rectangles that share the columns x .. x + w (CSS px), in order: layer k covers rows
   * tops[k] .. tops[k] + heights[k]. Each pixel is written once: the blend of the layers over it is
   * worked out once per run of equal pixels under equal layers, on the first device column, and
   * copied across the row.
   */
  stack(x: number, w: number, n: number, tops: ArrayLike<number>, heights: ArrayLike<number>, paints: readonly Paint[]): void {
    const r = this.ratio;
    const x0 = Math.max(0, Math.round(x * r));
    const x1 = Math.min(this.width, Math.max(x0 + 1, Math.round((x + w) * r)));
    if (x0 >= x1) return;
    const from = this.rows0;
    const to = this.rows1;
    let lo = this.height;
    let hi = 0;
    for (let k = 0; k < n; k += 1) {
      const top = tops[k] as number;
      const a = Math.max(0, Math.round(top * r));
      const b = Math.min(this.height, Math.max(a + 1, Math.round((top + (heights[k] as number)) * r)));
      from[k] = a;
      to[k] = b;
      if ((paints[k] as Paint).a > 0 && a < b) {
        if (a < lo) lo = a;
        if (b > hi) hi = b;
      }
    }
    const words = this.words;
    const span = x1 - x0;
    let lastIn = -1;
    let lastMask = -1;
    let lastOut = 0;
    for (let y = lo; y < hi; y += 1) {
      let mask = 0;
      for (let k = 0; k < n; k += 1) if (y >= (from[k] as number) && y < (to[k] as number)) mask |= 1 << k;
      const w0 = y * this.width + x0;
      if (mask === 0) continue;
      const under = words[w0] as number;
      if (under !== lastIn || mask !== lastMask) {
        lastIn = under;
        lastMask = mask;
        for (let k = 0; k < n; k += 1) if (mask & (1 << k)) this.blend(4 * w0, paints[k] as Paint);
        lastOut = words[w0] as number;
      }
      if (span <= 4) for (let q = 0; q < span; q += 1) words[w0 + q] = lastOut;
      else words.fill(lastOut, w0, w0 + span);
    }
  }

  /** The paint over the pixel at byte index i (non-premultiplied channels). */
  private blend(i: number, c: Paint): void {
    const d = this.px;
    const sa = c.a;
    if (sa >= 1) {
      d[i] = c.r;
      d[i + 1] = c.g;
      d[i + 2] = c.b;
      d[i + 3] = 255;
      return;
    }
    if (sa <= 0) return;
    const keep = 1 - sa;
    const da = (d[i + 3] as number) / 255;
    if (da >= 1) {
      d[i] = c.r * sa + (d[i] as number) * keep;
      d[i + 1] = c.g * sa + (d[i + 1] as number) * keep;
      d[i + 2] = c.b * sa + (d[i + 2] as number) * keep;
      return;
    }
    const oa = sa + da * keep;
    const wd = da * keep;
    d[i] = (c.r * sa + (d[i] as number) * wd) / oa;
    d[i + 1] = (c.g * sa + (d[i + 1] as number) * wd) / oa;
    d[i + 2] = (c.b * sa + (d[i + 2] as number) * wd) / oa;
    d[i + 3] = oa * 255;
  }

  /** Puts the image on the canvas (device pixels, whatever the transform). */
  put(ctx: Ctx2D): void {
    if (this.image) ctx.putImageData(this.image, 0, 0);
  }
}
