// The one reader of palette colours, and the colour texts built from them.

export interface Rgba {
  /** Channels 0..255. */
  r: number;
  g: number;
  b: number;
  /** 0..1. */
  a: number;
}

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const FUNC = /^rgba?\(\s*([^)]*?)\s*\)$/i;
const NUMBER = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?%?$/i;

function channel(text: string, scale: number): number | null {
  if (!NUMBER.test(text)) return null;
  const v = text.endsWith('%') ? (parseFloat(text) / 100) * scale : parseFloat(text);
  return Number.isFinite(v) ? Math.min(scale, Math.max(0, v)) : null;
}

/** The colours read so far: the canvases ask for the same palette texts on every frame. */
const readColors = new Map<string, Readonly<Rgba> | null>();
/** Texts made on the fly (alphas, mixes) are read too; the memory starts over at this many. */
const READ_COLORS_MAX = 512;

/**
 * Reads "#rgb", "#rrggbb", "#rrggbbaa" and rgb()/rgba() texts (commas or spaces, an alpha after a
 * comma or a slash, percentages allowed); anything else gives null. The colour given is shared
 * by every reader of the same text and cannot be changed.
 */
export function parseColor(text: string): Readonly<Rgba> | null {
  const known = readColors.get(text);
  if (known !== undefined) return known;
  if (readColors.size >= READ_COLORS_MAX) readColors.clear();
  const color = readColor(text);
  const shared = color && Object.freeze(color);
  readColors.set(text, shared);
  return shared;
}

function readColor(text: string): Rgba | null {
  const s = text.trim();
  const hex = HEX.exec(s);
  if (hex) {
    let digits = hex[1] as string;
    if (digits.length === 3) digits = [...digits].map((d) => d + d).join('');
    const byte = (i: number) => parseInt(digits.slice(i, i + 2), 16);
    return { r: byte(0), g: byte(2), b: byte(4), a: digits.length === 8 ? byte(6) / 255 : 1 };
  }
  const fn = FUNC.exec(s);
  if (!fn) return null;
  const body = fn[1] as string;
  const [rgbPart, slashAlpha, extra] = body.split('/').map((x) => x.trim());
  if (extra !== undefined) return null;
  const parts = (rgbPart as string).split(/\s*,\s*|\s+/).filter((x) => x !== '');
  if (slashAlpha !== undefined ? parts.length !== 3 : parts.length !== 3 && parts.length !== 4) return null;
  const [r, g, b] = parts.slice(0, 3).map((x) => channel(x, 255));
  const alphaText = slashAlpha ?? parts[3];
  const a = alphaText === undefined ? 1 : channel(alphaText, 1);
  if (r == null || g == null || b == null || a == null) return null;
  return { r, g, b, a };
}

/** Mid-grey: how a colour that cannot be read is drawn. */
export const UNREADABLE: Readonly<Rgba> = Object.freeze({ r: 128, g: 128, b: 128, a: 1 });

/** "rgba(r, g, b, a)" with the channels rounded. */
export function rgbaText(c: Rgba, alpha = 1): string {
  return `rgba(${Math.round(c.r)}, ${Math.round(c.g)}, ${Math.round(c.b)}, ${c.a * alpha})`;
}

/** The colour at the given alpha times its own; a colour that cannot be read is mid-grey. */
export function withAlpha(color: string, alpha: number): string {
  return rgbaText(parseColor(color) ?? UNREADABLE, alpha);
}
