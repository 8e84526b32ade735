// The scrolling spectrogram: a preallocated image that moves left by a few device pixels a frame,
// its new columns coloured from a 256-entry map of the palette, frequencies on a log scale.

import { parseColor, UNREADABLE, type Rgba } from '../theme/color';
import type { Palette } from '../theme/palette';
import type { Ctx2D } from './canvas';
import type { MasterAnalyser } from './scope-frames';

const LOWEST_HZ = 20;
export const SPECTRO_SPEED = 2;
/** Colour stops over the byte scale 0..1, by palette key. */
const STOPS: readonly (readonly [number, keyof Palette])[] = [
  [0, 'base'],
  [0.25, 'blue'],
  [0.45, 'teal'],
  [0.65, 'green'],
  [0.85, 'yellow'],
  [1, 'red'],
];

/** RGBA bytes of the 256 map entries, each interpolated between the stops around k / 255. */
export function spectrogramColors(palette: Palette): Uint8ClampedArray {
  const stops = STOPS.map(([at, key]) => [at, parseColor(palette[key]) ?? UNREADABLE] as const);
  const map = new Uint8ClampedArray(256 * 4);
  for (let k = 0; k < 256; k += 1) {
    const v = k / 255;
    let i = 0;
    while (i < stops.length - 2 && v > (stops[i + 1] as readonly [number, Rgba])[0]) i += 1;
    const [a, ca] = stops[i] as readonly [number, Rgba];
    const [b, cb] = stops[i + 1] as readonly [number, Rgba];
    const f = b > a ? (v - a) / (b - a) : 0;
    map[4 * k] = ca.r + (cb.r - ca.r) * f;
    map[4 * k + 1] = ca.g + (cb.g - ca.g) * f;
    map[4 * k + 2] = ca.b + (cb.b - ca.b) * f;
    map[4 * k + 3] = 255 * (ca.a + (cb.a - ca.a) * f);
  }
  return map;
}

export type ImageFactory = (width: number, height: number) => ImageData;

/** Everything the spectrogram keeps between frames. */
export class SpectrogramState {
  private image: ImageData | null = null;
  private colors: Uint8ClampedArray | null = null;
  private themeId: string | null = null;
  private rows: Int32Array = new Int32Array(0);
  private rowsFor: { analyser: MasterAnalyser; bins: number; height: number } | null = null;
  private bytes: Uint8Array = new Uint8Array(0);

  constructor(private readonly makeImage: ImageFactory = (w, h) => new ImageData(w, h)) {}

  /** One frame at W × H device pixels; nothing is drawn without an analyser. */
  frame(
    ctx: Ctx2D,
    W: number,
    H: number,
    ratio: number,
    analyser: MasterAnalyser | null,
    themeId: string,
    palette: Palette,
    speed = SPECTRO_SPEED,
  ): void {
    if (themeId !== this.themeId || !this.colors) {
      // Columns already drawn keep their colours: only the map changes.
      this.colors = spectrogramColors(palette);
      this.themeId = themeId;
    }
    const colors = this.colors;
    if (!this.image || this.image.width !== W || this.image.height !== H) {
      this.image = this.makeImage(W, H);
      const d = this.image.data;
      for (let i = 0; i < d.length; i += 4) {
        d[i] = colors[0] as number;
        d[i + 1] = colors[1] as number;
        d[i + 2] = colors[2] as number;
        d[i + 3] = colors[3] as number;
      }
    }
    if (!analyser) return;
    const bins = analyser.frequencyBinCount;
    const r = this.rowsFor;
    if (!r || r.analyser !== analyser || r.bins !== bins || r.height !== H) {
      this.rows = rowBins(H, bins, analyser.fftSize, analyser.context.sampleRate);
      this.rowsFor = { analyser, bins, height: H };
    }
    if (this.bytes.length !== bins) this.bytes = new Uint8Array(bins);
    analyser.getByteFrequencyData(this.bytes);
    const C = Math.max(1, Math.min(W, Math.round(speed * ratio)));
    const d = this.image.data;
    const stride = 4 * W;
    // One copy moves every row left by C columns; what spills over from the next row lands in
    // the C columns each row paints anew below.
    d.copyWithin(0, 4 * C);
    for (let y = 0; y < H; y += 1) {
      const row = y * stride;
      const byte = this.bytes[this.rows[y] as number] as number;
      const c = 4 * byte;
      for (let x = row + stride - 4 * C; x < row + stride; x += 4) {
        d[x] = colors[c] as number;
        d[x + 1] = colors[c + 1] as number;
        d[x + 2] = colors[c + 2] as number;
        d[x + 3] = colors[c + 3] as number;
      }
    }
    ctx.putImageData(this.image, 0, 0);
  }
}

/** The bin each row shows: Nyquist at the top, 20 Hz at the bottom, logarithmically. */
export function rowBins(height: number, bins: number, fftSize: number, sampleRate: number): Int32Array {
  const rows = new Int32Array(height);
  const lo = Math.log10(LOWEST_HZ);
  const hi = Math.log10(sampleRate / 2);
  for (let y = 0; y < height; y += 1) {
    const f = 10 ** (lo + (1 - y / height) * (hi - lo));
    rows[y] = Math.max(0, Math.min(bins - 1, Math.floor((f * fftSize) / sampleRate)));
  }
  return rows;
}
