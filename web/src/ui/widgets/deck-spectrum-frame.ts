// A deck's spectrum: a 50 ms average smoothed across bins, a 2 s history ring, and the 2D curve
// and 3D trail drawn from them.

import { withAlpha } from '../theme/color';
import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D, Size } from './canvas';

/** What a deck's spectrum analyser provides. */
export interface SpectrumAnalyser {
  readonly binCount: number;
  /** Fills up to 128 bytes: log-spaced bins from 20 Hz to 20 kHz, 0 = −100 dB, 255 = −30 dB. */
  getLogSpectrum(out: Uint8Array): void;
}

export const BINS = 128;
const AVERAGE_MS = 50;
export const HISTORY = 120;
const CAPTURE_MS = 1000 / 60;
/** Room for the frames of 50 ms at any display rate up to 320 Hz. */
const AVERAGE_SLOTS = 16;

export const FREQ_GRID = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000] as const;
const FREQ_LABELS = ['20', '50', '100', '200', '500', '1k', '2k', '5k', '10k', '20k'] as const;
export const LEVEL_GRID = [-90, -70, -50, -40, -30] as const;
const GRID_FONT = '9px system-ui, sans-serif';
const PLOT_MARGIN = 24;

export const freqPosition = (f: number) => Math.log(f / 20) / Math.log(1000);
const dbByte = (db: number) => ((db + 100) / 70) * 255;

export const VIEW = {
  yaw: (-24 * Math.PI) / 180,
  pitch: (-14 * Math.PI) / 180,
  yawLimit: (100 * Math.PI) / 180,
  pitchMin: (-70 * Math.PI) / 180,
  pitchMax: (25 * Math.PI) / 180,
  perPixel: 0.008,
} as const;
const DISTANCE = 3.5;
const BOX_HALF_HEIGHT = 0.3;

export interface ViewAngles {
  yaw: number;
  pitch: number;
}

/** A drag of dx, dy CSS px turns the view, within its limits. */
export function dragView(v: ViewAngles, dx: number, dy: number): ViewAngles {
  return {
    yaw: Math.min(VIEW.yawLimit, Math.max(-VIEW.yawLimit, v.yaw + dx * VIEW.perPixel)),
    pitch: Math.min(VIEW.pitchMax, Math.max(VIEW.pitchMin, v.pitch + dy * VIEW.perPixel)),
  };
}

/** The averaging list, the smoothed frame and the history ring, all allocated once. */
export class DeckSpectrumState {
  private analyser: SpectrumAnalyser | null = null;
  private input: Uint8Array = new Uint8Array(BINS);
  private readonly slots = Array.from({ length: AVERAGE_SLOTS }, () => new Uint8Array(BINS));
  private readonly slotTimes = new Float64Array(AVERAGE_SLOTS);
  private first = 0;
  private count = 0;
  readonly smoothed = new Float32Array(BINS);
  private readonly avg = new Float32Array(BINS);
  readonly history = new Uint8Array(HISTORY * BINS);
  /** Frames held, up to HISTORY; the newest sits at `head`. */
  frames = 0;
  private head = -1;
  private lastCapture = -Infinity;
  hasData = false;

  /** Reads the analyser at `now` (ms); a missing or new analyser starts empty. */
  update(analyser: SpectrumAnalyser | null, now: number): void {
    if (!analyser) {
      this.analyser = null;
      this.hasData = false;
      this.reset();
      return;
    }
    if (analyser !== this.analyser) {
      this.analyser = analyser;
      this.input = new Uint8Array(Math.max(BINS, analyser.binCount));
      this.reset();
    }
    this.input.fill(0);
    analyser.getLogSpectrum(this.input);
    if (this.count === AVERAGE_SLOTS) this.drop();
    const slot = (this.first + this.count) % AVERAGE_SLOTS;
    (this.slots[slot] as Uint8Array).set(this.input.subarray(0, BINS));
    this.slotTimes[slot] = now;
    this.count += 1;
    while (this.count > 1 && now - (this.slotTimes[this.first] as number) > AVERAGE_MS) this.drop();
    this.average();
    this.hasData = true;
    if (now - this.lastCapture >= CAPTURE_MS) {
      this.head = (this.head + 1) % HISTORY;
      const row = this.history.subarray(this.head * BINS, (this.head + 1) * BINS);
      for (let b = 0; b < BINS; b += 1) row[b] = Math.round(this.smoothed[b] as number);
      this.frames = Math.min(HISTORY, this.frames + 1);
      this.lastCapture = now;
    }
  }

  /** The stored frame of age a (0 = newest). */
  frame(age: number): Uint8Array {
    const i = (((this.head - age) % HISTORY) + HISTORY) % HISTORY;
    return this.history.subarray(i * BINS, (i + 1) * BINS);
  }

  private reset(): void {
    this.first = 0;
    this.count = 0;
    this.frames = 0;
    this.head = -1;
    this.lastCapture = -Infinity;
  }

  private drop(): void {
    this.first = (this.first + 1) % AVERAGE_SLOTS;
    this.count -= 1;
  }

  private average(): void {
    const avg = this.avg;
    avg.fill(0);
    for (let k = 0; k < this.count; k += 1) {
      const s = this.slots[(this.first + k) % AVERAGE_SLOTS] as Uint8Array;
      for (let b = 0; b < BINS; b += 1) avg[b] = (avg[b] as number) + (s[b] as number);
    }
    for (let b = 0; b < BINS; b += 1) avg[b] = (avg[b] as number) / this.count;
    for (let b = 0; b < BINS; b += 1) {
      const l = avg[b > 0 ? b - 1 : b] as number;
      const r = avg[b < BINS - 1 ? b + 1 : b] as number;
      this.smoothed[b] = (l + 2 * (avg[b] as number) + r) / 4;
    }
  }
}

export function drawDeckSpectrum2d(ctx: Ctx2D, size: Size, state: DeckSpectrumState, deckColor: string, pal: CanvasPalette): void {
  const { width: W, height: H } = size;
  const x0 = PLOT_MARGIN;
  const x1 = W - PLOT_MARGIN;
  const y0 = PLOT_MARGIN;
  const y1 = H - PLOT_MARGIN;
  const yOf = (byte: number) => y0 + (1 - byte / 255) * (y1 - y0);
  ctx.fillStyle = pal.bgDeep;
  ctx.fillRect(0, 0, W, H);
  ctx.font = GRID_FONT;
  const gridLine = withAlpha(pal.dim, 0.25);
  FREQ_GRID.forEach((f, i) => {
    const x = x0 + freqPosition(f) * (x1 - x0);
    ctx.fillStyle = gridLine;
    ctx.fillRect(x - 0.5, y0, 1, y1 - y0);
    const label = FREQ_LABELS[i] as string;
    const tw = ctx.measureText(label).width;
    ctx.fillStyle = deckColor;
    ctx.fillText(label, Math.min(W - 2 - tw, Math.max(2, x - tw / 2)), H - 12);
  });
  for (const db of LEVEL_GRID) {
    const y = yOf(dbByte(db));
    ctx.fillStyle = gridLine;
    ctx.fillRect(x0, y - 0.5, x1 - x0, 1);
    ctx.fillStyle = deckColor;
    ctx.fillText(String(db), 4, y - 2);
  }
  if (!state.hasData) return;
  const v = state.smoothed;
  const px = (b: number) => x0 + (b / (BINS - 1)) * (x1 - x0);
  const py = (b: number) => yOf(v[b] as number);
  const curve = () => {
    ctx.moveTo(px(0), py(0));
    for (let b = 1; b < BINS - 1; b += 1) {
      ctx.quadraticCurveTo(px(b), py(b), (px(b) + px(b + 1)) / 2, (py(b) + py(b + 1)) / 2);
    }
    ctx.lineTo(px(BINS - 1), py(BINS - 1));
  };
  ctx.beginPath();
  curve();
  ctx.lineTo(x1, y1);
  ctx.lineTo(x0, y1);
  ctx.closePath();
  ctx.fillStyle = withAlpha(deckColor, 0.12);
  ctx.fill();
  ctx.beginPath();
  curve();
  ctx.strokeStyle = deckColor;
  ctx.lineWidth = 1.5;
  ctx.lineJoin = 'round';
  ctx.stroke();
}

type Vec3 = readonly [number, number, number];

/** Projects box points to canvas points for the view, fitting the box with 8 px margins. */
export function projector(size: Size, view: ViewAngles): (p: Vec3) => [number, number] {
  const cy = Math.cos(view.yaw);
  const sy = Math.sin(view.yaw);
  const cp = Math.cos(view.pitch);
  const sp = Math.sin(view.pitch);
  const raw = ([x, y, z]: Vec3): [number, number] => {
    const x1 = x * cy + z * sy;
    const z1 = -x * sy + z * cy;
    const y2 = y * cp - z1 * sp;
    const z2 = y * sp + z1 * cp;
    const k = DISTANCE / (DISTANCE + z2);
    return [x1 * k, -y2 * k];
  };
  let minX = Infinity;
  let maxX = -Infinity;
  let minY = Infinity;
  let maxY = -Infinity;
  for (const c of BOX_CORNERS) {
    const [x, y] = raw(c);
    minX = Math.min(minX, x);
    maxX = Math.max(maxX, x);
    minY = Math.min(minY, y);
    maxY = Math.max(maxY, y);
  }
  const scale = Math.max(8, Math.min((size.width - 16) / (maxX - minX || 1), (size.height - 16) / (maxY - minY || 1)));
  const ox = size.width / 2 - ((minX + maxX) / 2) * scale;
  const oy = size.height / 2 - ((minY + maxY) / 2) * scale;
  return (p) => {
    const [x, y] = raw(p);
    return [ox + x * scale, oy + y * scale];
  };
}

const h = BOX_HALF_HEIGHT;
const BOX_CORNERS: readonly Vec3[] = [
  [-1, -h, -1], [1, -h, -1], [1, -h, 1], [-1, -h, 1],
  [-1, h, -1], [1, h, -1], [1, h, 1], [-1, h, 1],
];
const BOX_EDGES: readonly (readonly [number, number])[] = [
  [0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6], [3, 7],
];

export function drawDeckSpectrum3d(
  ctx: Ctx2D,
  size: Size,
  state: DeckSpectrumState,
  view: ViewAngles,
  deckColor: string,
  pal: CanvasPalette,
): void {
  const project = projector(size, view);
  const line = (a: Vec3, b: Vec3) => {
    const [ax, ay] = project(a);
    const [bx, by] = project(b);
    ctx.moveTo(ax, ay);
    ctx.lineTo(bx, by);
  };
  ctx.fillStyle = pal.bgDeep;
  ctx.fillRect(0, 0, size.width, size.height);
  ctx.lineWidth = 1;
  ctx.strokeStyle = withAlpha(pal.dim, 0.35);
  ctx.beginPath();
  for (const f of FREQ_GRID) {
    const x = freqPosition(f) * 2 - 1;
    line([x, -h, -1], [x, -h, 1]);
  }
  for (const z of [-1, -1 / 3, 1 / 3, 1]) line([-1, -h, z], [1, -h, z]);
  ctx.stroke();
  ctx.strokeStyle = withAlpha(pal.dim, 0.5);
  ctx.beginPath();
  for (const [a, b] of BOX_EDGES) line(BOX_CORNERS[a] as Vec3, BOX_CORNERS[b] as Vec3);
  ctx.stroke();
  if (state.frames < 2) return;
  const ages: number[] = [];
  for (let a = 0; a < state.frames; a += 2) ages.push(a);
  for (let k = ages.length - 1; k >= 0; k -= 1) {
    const age = ages[k] as number;
    const frame = state.frame(age);
    const z = (age / (HISTORY - 1)) * 2 - 1;
    const n = (age / (HISTORY - 1)) * 2;
    if (age === 0) {
      ctx.lineWidth = 3;
      ctx.strokeStyle = deckColor;
    } else {
      ctx.lineWidth = 1;
      ctx.strokeStyle = withAlpha(deckColor, 0.75 * Math.max(0, 1 - n / 2) ** 2);
    }
    ctx.beginPath();
    for (let b = 0; b < BINS; b += 1) {
      const [x, y] = project([(b / (BINS - 1)) * 2 - 1, ((frame[b] as number) / 255) * 0.6 - 0.3, z]);
      if (b === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.stroke();
  }
}
