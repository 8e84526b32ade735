import { describe, expect, it, vi } from 'vitest';
import type { TrackSection } from '../../engine/types';
import { parseColor, withAlpha } from '../theme/color';
import { canvasPalette } from '../theme/palette';
import { THEMES } from '../theme/themes';
import { drawOverview } from './overview-frame';
import { MinMaxPyramid } from '../../engine/pyramid';
import { WaveRaster } from './raster';
import { CHAR_WIDTH, RecordingContext } from './recording-context';
import { bandAt, mixBandColor, sectionAt, sectionsInView } from './timeline';
import {
  canZoomIn,
  canZoomOut,
  drawWaveform,
  SPAN_INITIAL,
  waveformWindow,
  zoomIn,
  zoomOut,
  type WaveformInput,
} from './waveform-frame';

const pal = canvasPalette(THEMES[0]!.palette);
const SIZE = { width: 750, height: 100 };
const DURATION = 60;

/** 10 peak pairs a second; pair j swings ±(0.1 + j mod 9 / 10). */
function peaks(duration = DURATION, perSecond = 10): Float32Array {
  const p = new Float32Array(2 * duration * perSecond);
  for (let j = 0; j < p.length / 2; j += 1) {
    const a = 0.1 + (j % 9) / 10;
    p[2 * j] = -a;
    p[2 * j + 1] = a;
  }
  return p;
}

const beats = (bpm: number, duration = DURATION) => Array.from({ length: Math.floor((duration * bpm) / 60) }, (_, i) => (i * 60) / bpm);

function input(over: Partial<WaveformInput> = {}): WaveformInput {
  const grid = beats(120);
  return {
    peaks: peaks(),
    bands: null,
    bandLevels: null,
    bandInterval: 0,
    style: 'rgb',
    duration: DURATION,
    position: 20,
    rate: 1,
    samples: null,
    beatGrid: grid,
    downbeats: grid.filter((_, i) => i % 4 === 0),
    phrases: null,
    sections: null,
    labelThreshold: 0.5,
    loop: null,
    hotCues: null,
    hotCueColors: [],
    hotCueKinds: null,
    deckIndex: 1,
    ...over,
  };
}

const view = { span: SPAN_INITIAL, frozenCentre: null };

const fakeImage = (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(4 * w * h) }) as ImageData;
const raster = () => new WaveRaster(fakeImage);

/** The pixel at x, y of the image the frame put on the canvas. */
function pixelOf(rec: RecordingContext, x: number, y: number): number[] {
  const image = rec.of('putImageData').at(-1)!.args[0] as ImageData;
  const i = 4 * (y * image.width + x);
  return [...image.data.subarray(i, i + 4)];
}

const hex = (c: string) => [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16));
/** The colour over a base at the alpha, rounded as image bytes are (half to even). */
const over = (fg: string | number[], alpha: number, base: number[]) => [
  ...Uint8ClampedArray.from((typeof fg === 'string' ? hex(fg) : fg).map((c, i) => c * alpha + (base[i] as number) * (1 - alpha))),
];
const BG = hex(pal.bgDeep);

function frame(over: Partial<WaveformInput> = {}, span = SPAN_INITIAL) {
  const rec = new RecordingContext();
  const win = drawWaveform(rec.ctx, SIZE, input(over), pal, { span, frozenCentre: null }, raster());
  const px = (x: number, y: number) => pixelOf(rec, x, y);
  return { rec, win, px };
}

describe('zoomed view: span and window', () => {
  it('zooms in by halves to the 0.5 s floor and out by doubles to the 600 s ceiling', () => {
    const ins = [SPAN_INITIAL];
    while (canZoomIn(ins[ins.length - 1]!, DURATION)) ins.push(zoomIn(ins[ins.length - 1]!));
    expect(ins).toEqual([7.5, 3.75, 1.875, 0.9375, 0.5]);
    const outs = [SPAN_INITIAL];
    while (canZoomOut(outs[outs.length - 1]!, DURATION)) outs.push(zoomOut(outs[outs.length - 1]!));
    expect(outs.slice(-3)).toEqual([240, 480, 600]);
    expect([canZoomIn(7.5, 0), canZoomOut(7.5, 0)]).toEqual([false, false]);
  });

  it.each([
    [1, 20, { t0: 16.25, t1: 23.75 }],
    [1.5, 20, { t0: 14.375, t1: 25.625 }],
    [0, 20, { t0: 16.25, t1: 23.75 }], // a stopped rate still shows the span
  ])('rate %s at %s s shows %j', (rate, position, want) => {
    expect(waveformWindow({ rate, position }, view)).toEqual(want);
  });

  it('stays centred where a scrub began', () => {
    expect(waveformWindow({ rate: 1, position: 40 }, { span: 10, frozenCentre: 30 })).toEqual({ t0: 25, t1: 35 });
  });

  it.each([
    ['no peaks', { peaks: null }],
    ['one peak pair', { peaks: new Float32Array([-1, 1]) }],
    ['no track', { duration: 0 }],
  ])('%s: background and middle line only, no window', (_, o) => {
    const { rec, win, px } = frame(o);
    expect(win).toBeNull();
    expect(rec.calls.map((c) => c.op)).toEqual(['putImageData']);
    expect(px(10, 10)).toEqual([...BG, 255]);
    expect(px(10, 49)).toEqual([...over(pal.dim, 0.5, BG), 255]);
    expect(px(10, 50)).toEqual([...BG, 255]);
  });
});

describe('zoomed view: grid and marks', () => {
  // Above the wave only ticks are drawn; bar ticks alone in the full text colour.
  const text = [...hex(pal.text), 255];
  const barTicks = (rec: RecordingContext) =>
    Array.from({ length: 750 }, (_, x) => x).filter((x) => pixelOf(rec, x, 2).every((v, i) => v === text[i]));

  it('draws bar lines on the downbeats with their bar numbers', () => {
    const { rec } = frame();
    // 100 px a second, the window starts at 16.25 s: bars every 2 s, the 10th at 18 s.
    expect(barTicks(rec)).toEqual([175, 375, 575]);
    expect(rec.texts()).toEqual(['10', '11', '12']);
  });

  it('without downbeats makes every fourth grid beat a bar line and writes no numbers', () => {
    const grid = beats(120).map((t) => t + 0.5); // beat 0 at 0.5 s, bars at 0.5 + 2k
    const { rec } = frame({ beatGrid: grid, downbeats: null });
    expect(barTicks(rec)).toEqual([25, 225, 425, 625]);
    expect(rec.texts()).toEqual([]);
  });

  it('leaves bar numbers out when four beats span less than 16 px', () => {
    const { rec } = frame({}, 240); // 3.125 px a second: a bar is 6.25 px
    expect(rec.texts()).toEqual([]);
    expect(barTicks(rec)).toHaveLength(30);
  });

  const sections: TrackSection[] = [
    { start: 0, end: 18, kind: 'intro', confidence: 0.9 },
    { start: 18, end: 18.3, kind: 'verse', confidence: 0.9 }, // 30 px: too narrow for its label
    { start: 18.3, end: 22, kind: 'chorus', confidence: 0.2 }, // below the threshold
    { start: 22, end: 60, kind: 'drop', confidence: 0.8 },
  ];

  it('writes section labels only where 44 px are visible and the confidence holds, strips and diamonds always', () => {
    const { rec } = frame({ sections });
    expect(rec.texts()).toEqual(['10', '11', '12', 'INTRO', 'DROP']);
    const strips = rec.of('fillRect').filter((c) => c.args[1] === 88 && c.args[3] === 12);
    expect(strips.map((c) => [c.fill, Math.round(c.args[0] as number), Math.round(c.args[2] as number)])).toEqual([
      [pal.section('intro'), 0, 175],
      [pal.section('verse'), 175, 30],
      [pal.section('chorus'), 205, 370],
      [pal.section('drop'), 575, 175],
    ]);
    const diamonds = rec.of('moveTo').map((c) => c.args[0]);
    expect(diamonds).toEqual([175.5, 175.5, 205.5, 205.5, 575.5, 575.5]);
    // The label is centred on the visible part and kept inside the canvas.
    const intro = rec.of('fillText').find((c) => c.args[0] === 'INTRO')!;
    expect(intro.args[1]).toBe(175 / 2 - (5 * CHAR_WIDTH) / 2);
    expect(intro.fill).toBe(pal.bgDeep);
  });

  it('colours a section cue with its section and other cues by their colour index', () => {
    const { rec } = frame({ hotCues: [18, 19, null, 21], hotCueColors: [3, 3, 3], hotCueKinds: ['drop', null, null, null] });
    const lines = rec.of('fillRect').filter((c) => c.args[2] === 2).map((c) => [c.args[0], c.fill]);
    expect(lines).toEqual([
      [174, pal.section('drop')],
      [274, pal.hotCue(3)],
      [474, pal.hotCue(4)], // no colour entry: slot index + 1
    ]);
    expect(rec.texts().slice(-3)).toEqual(['1', '2', '4']);
  });

  it('fills the loop in the deck colour and draws the ends that lie on the canvas', () => {
    const { rec } = frame({ loop: { start: 19, end: 40 }, deckIndex: 2 });
    const deck = pal.deckAccent(2);
    const fills = rec.of('fillRect').filter((c) => c.fill === withAlpha(deck, 0.14) || c.fill === deck);
    expect(fills.map((c) => c.args)).toEqual([
      [275, 0, 475, 100],
      [275, 0, 1, 100],
    ]);
  });

  it('draws the playhead last, in the middle', () => {
    const { rec } = frame();
    const last = rec.of('fillRect').at(-1)!;
    expect([last.fill, last.args]).toEqual([pal.text, [374, 0, 1, 100]]);
  });
});

describe('zoomed view: wave columns', () => {
  /** Rows of column x that differ from the background, the middle line left out. */
  const waveRows = (rec: RecordingContext, x: number) =>
    Array.from({ length: 100 }, (_, y) => y).filter((y) => y !== 49 && pixelOf(rec, x, y).some((v, i) => i < 3 && v !== BG[i]));

  it('reads the samples through the pyramid, exactly as a scan of the column’s range', () => {
    const sr = 1000;
    const ch = new Float32Array(DURATION * sr).map((_, i) => Math.sin(i / 7) * (i % 1000) / 1000);
    const pyramid = new MinMaxPyramid(ch);
    for (const _ of pyramid.build());
    const { rec } = frame({ samples: { channel: ch, sampleRate: sr, pyramid }, style: 'rgb' });
    // Column 500: t = 16.25 + 500.5 / 100; samples [21255, 21265).
    const lo = Math.floor((16.25 + 5.005) * sr);
    const hi = Math.floor((16.25 + 5.005 + 0.01) * sr);
    let mn = Infinity;
    let mx = -Infinity;
    for (let i = lo; i < hi; i += 1) {
      mn = Math.min(mn, ch[i]!);
      mx = Math.max(mx, ch[i]!);
    }
    const rows = waveRows(rec, 500);
    expect(rows[0]).toBe(Math.round(49 - mx * 49));
    expect(rows.at(-1)! + 1).toBe(Math.round(49 + Math.abs(mn) * 49));
  });

  it('falls back to the peaks while the channel is detached', () => {
    const ch = new Float32Array(DURATION * 1000).fill(0.01);
    const pyramid = new MinMaxPyramid(ch);
    for (const _ of pyramid.build());
    structuredClone(ch.buffer, { transfer: [ch.buffer] });
    const detached = frame({ samples: { channel: ch, sampleRate: 1000, pyramid } });
    const plain = frame();
    expect(detached.rec.calls.map((c) => c.op)).toEqual(plain.rec.calls.map((c) => c.op));
    const image = (r: RecordingContext) => Buffer.from((r.of('putImageData')[0]!.args[0] as ImageData).data);
    expect(image(detached.rec).equals(image(plain.rec))).toBe(true);
  });

  it('includes both end pairs of a column, so zooming past the peak resolution leaves no gaps', () => {
    const { rec } = frame({}, 0.5); // 1500 px a second against 10 pairs a second
    const empty = Array.from({ length: 750 }, (_, x) => x).filter((x) => waveRows(rec, x).length === 0);
    expect(empty).toEqual([]);
  });

  it.each([
    ['played', 100, 0.85],
    ['unplayed', 600, 0.55],
  ])('without bands colours the %s side dim', (_, x, alpha) => {
    const { px } = frame({ style: 'bands' });
    expect(px(x, 45).slice(0, 3)).toEqual(over(pal.dim, alpha, BG));
  });

  it('style "bands" draws the envelope, then low, mid and high bars centred on the middle', () => {
    const bandLevels = new Float32Array(3 * 600);
    for (let i = 0; i < 600; i += 1) bandLevels.set([0.8, 0.5, 0.2], 3 * i);
    const { px } = frame({ style: 'bands', bandLevels, bandInterval: 0.1 });
    // Column 100 has peaks of ±0.2: envelope 39–59, low bar 10–88, mid 25–74, high 39–59.
    expect(px(100, 15).slice(0, 3)).toEqual(hex('#4da3ff'));
    expect(px(100, 30).slice(0, 3)).toEqual(hex('#ff9033'));
    expect(px(100, 45).slice(0, 3)).toEqual(hex('#f5f5f5'));
    expect(px(100, 5).slice(0, 3)).toEqual(BG);
    // Unplayed: envelope at 30 %, bars at 80 %, each over what lies beneath.
    const env = over(pal.dim, 0.3, BG);
    const low = over('#4da3ff', 0.8, BG);
    const col = 600; // peaks of ±0.7 here: the envelope covers rows 15–83
    expect(px(col, 12).slice(0, 3)).toEqual(low);
    expect(px(col, 15).slice(0, 3)).toEqual(over('#4da3ff', 0.8, env));
    expect(px(col, 30).slice(0, 3)).toEqual(over('#ff9033', 0.8, over('#4da3ff', 0.8, env)));
  });

  it('style "rgb" mixes the band weights into the palette’s danger, ok and accent', () => {
    const bands = new Float32Array(3 * 600);
    for (let i = 0; i < 600; i += 1) bands.set([1, 0, 0], 3 * i);
    const { px } = frame({ style: 'rgb', bands, bandInterval: 0.1 });
    expect(px(100, 45).slice(0, 3)).toEqual([243, 139, 168]);
    expect(px(600, 45).slice(0, 3)).toEqual(over([243, 139, 168], 0.8, BG));
  });
});

describe('zoomed view: a raster kept across frames', () => {
  // Both views draw on canvases without an alpha channel: a translucent background would show
  // black there instead of the page under it.
  it('has an opaque deep background in every theme, which the views’ opaque canvases rely on', () => {
    expect(THEMES.filter((t) => parseColor(canvasPalette(t.palette).bgDeep)?.a !== 1).map((t) => t.id)).toEqual([]);
  });

  const sr = 1000;
  const ch = new Float32Array(DURATION * sr).map((_, i) => Math.sin(i / 5) * ((i % 1700) / 1700));
  const pyramid = new MinMaxPyramid(ch);
  for (const _ of pyramid.build());
  const bandLevels = new Float32Array(3 * 600).map((_, i) => (i % 7) / 7);
  const phrases = beats(120).filter((_, i) => i % 16 === 0);
  const sections: TrackSection[] = [
    { start: 0, end: 25, kind: 'intro', confidence: 0.9 },
    { start: 25, end: 60, kind: 'drop', confidence: 0.9 },
  ];
  const image = (rec: RecordingContext) => Buffer.from((rec.of('putImageData').at(-1)!.args[0] as ImageData).data);

  // Each step changes what the deck shows; the kept raster must end up with the pixels a fresh
  // one paints for the same frame.
  it.each([
    ['plays forward by fractions and whole columns', [20, 20.004, 20.013, 20.1, 20.1, 23.7, 27]],
    ['seeks back, across the playhead and out of view', [30, 29.995, 29.5, 25, 50, 10]],
    ['plays off the track’s ends', [3, 1, 0.2, 0, 57, 59.5, 60]],
  ])('%s', (_, positions) => {
    for (const ratio of [1, 2]) {
      for (const over of [
        { style: 'bands' as const, bandLevels, bandInterval: 0.1, phrases, sections },
        { samples: { channel: ch, sampleRate: sr, pyramid }, style: 'rgb' as const },
      ]) {
        const kept = raster();
        const deck = input(over); // the same arrays in every frame, as a loaded deck gives them
        // A frame that draws nothing leaves the last one on the canvas: that must be the fresh frame.
        let shown: RecordingContext | null = null;
        for (const position of positions) {
          const size = { width: 300, height: 60, ratio };
          const a = new RecordingContext();
          drawWaveform(a.ctx, size, { ...deck, position }, pal, view, kept);
          const b = new RecordingContext();
          drawWaveform(b.ctx, size, { ...deck, position }, pal, view, raster());
          if (a.calls.length > 0) shown = a;
          expect(image(shown!).equals(image(b)), `ratio ${ratio}, ${position} s`).toBe(true);
          expect(shown!.calls.slice(1)).toEqual(b.calls.slice(1));
        }
      }
    }
  });

  // The window's width in track time must not wobble with the position: a column's duration that
  // changed in its last bits would repaint every column on many frames of a playing deck.
  it.each([1, 1.08, 0.93])('paints a deck playing at rate %s afresh once, then only moves its columns', (rate) => {
    const kept = raster();
    const begin = vi.spyOn(kept, 'begin');
    const deck = input({ rate });
    for (let k = 0; k < 600; k += 1) drawWaveform(new RecordingContext().ctx, SIZE, { ...deck, position: 10 + (k * rate) / 62.5 }, pal, view, kept);
    expect(begin).toHaveBeenCalledTimes(1);
  });

  it('paints afresh when the zoom, the rate or the track changes', () => {
    const kept = raster();
    const deck = input();
    const steps: [Partial<WaveformInput>, number][] = [
      [{ position: 20 }, SPAN_INITIAL],
      [{ position: 20 }, 15],
      [{ position: 20.01, rate: 1.08 }, 15],
      [{ position: 20.02, rate: 1.08, peaks: peaks().map((v) => v / 2) }, 15],
      [{ position: 20.03, rate: 1.08, beatGrid: beats(100) }, 15],
    ];
    for (const [over, span] of steps) {
      const a = new RecordingContext();
      drawWaveform(a.ctx, SIZE, { ...deck, ...over }, pal, { span, frozenCentre: null }, kept);
      const b = new RecordingContext();
      drawWaveform(b.ctx, SIZE, { ...deck, ...over }, pal, { span, frozenCentre: null }, raster());
      expect(image(a).equals(image(b)), JSON.stringify(over)).toBe(true);
    }
  });

  it('draws again when only a mark changes while the playhead stays in its column', () => {
    const kept = raster();
    const deck = { ...input(), position: 20 };
    const steps: Partial<WaveformInput>[] = [
      {},
      { loop: { start: 19, end: 21 } },
      { loop: { start: 19, end: 20.5 } },
      { loop: { start: 19, end: 20.5 }, hotCues: [19.5] },
      { loop: { start: 19, end: 20.5 }, hotCues: [19.5], hotCueColors: [4] },
      { loop: { start: 19, end: 20.5 }, hotCues: [19.5], hotCueColors: [4], deckIndex: 2 },
    ];
    for (const over of steps) {
      const a = new RecordingContext();
      drawWaveform(a.ctx, SIZE, { ...deck, ...over }, pal, view, kept);
      const b = new RecordingContext();
      drawWaveform(b.ctx, SIZE, { ...deck, ...over }, pal, view, raster());
      expect(a.calls.slice(1), JSON.stringify(over)).toEqual(b.calls.slice(1));
    }
    const still = new RecordingContext();
    drawWaveform(still.ctx, SIZE, { ...deck, ...steps.at(-1), position: 20.001 }, pal, view, kept);
    expect(still.calls).toEqual([]);
  });
});

describe('band and section helpers', () => {
  it.each([
    [[0, 0.1, 0.2, 1, 0.5, 0.3], 1, 0.5, 0, 0.5],
    [[0, 0.1, 0.2, 1, 0.5, 0.3], 1, 7, 1, 0.5], // past the end: the last step
    [[0, 0.1, 0.2], 1, -1, 0, 0],
    [[0, 0.1], 1, 0, 0, 0],
    [[0, 0.1, 0.2], 0, 0, 0, 0],
  ])('bandAt(%j, %s, %s, %s) = %s', (a, interval, t, b, want) => {
    expect(bandAt(a, interval, t, b)).toBeCloseTo(want, 9);
  });

  it.each([
    [[1, 1, 1], true, '#ff0000', '#00ff00', '#0000ff', 'rgba(255, 255, 255, 1)'],
    [[0.5, 0, 0], false, '#f00', '#000', '#000', 'rgba(128, 0, 0, 0.8)'],
    [[1, 0, 0], true, '#ff000080', '#000', '#000', 'rgba(128, 0, 0, 1)'], // its own alpha halves it
    [[1, 1, 0], true, 'rgba(255, 138, 20, 0.5)', '#FF8A14', '#000', 'rgba(255, 207, 30, 1)'],
    [[1, 1, 1], true, 'nonsense', '#102030', '#010101', 'rgba(17, 33, 49, 1)'],
  ] as const)('mixBandColor(%j, %s, %s, %s, %s) = %s', (w, played, d, o, a, want) => {
    expect(mixBandColor(w[0], w[1], w[2], played, d, o, a)).toBe(want);
  });

  const secs: TrackSection[] = [
    { start: 2, end: 10, kind: 'intro', confidence: 1 },
    { start: 10, end: 20, kind: 'drop', confidence: 1 },
  ];
  it.each([
    [0, 'intro'],
    [10, 'drop'],
    [19.99, 'drop'],
    [20, null],
  ])('sectionAt(%s) is %s', (t, kind) => {
    expect(sectionAt(secs, t)?.kind ?? null).toBe(kind);
  });

  it('finds the sections in a window', () => {
    expect(sectionsInView(secs, 0, 2)).toEqual([]);
    expect(sectionsInView(secs, 9, 11)).toEqual([0, 1]);
    expect(sectionsInView(secs, 10, 30)).toEqual([1]);
    expect(sectionsInView(null, 0, 30)).toEqual([]);
  });
});

describe('overview', () => {
  const base = { ...input(), position: 10 };
  const wash = withAlpha(pal.danger, 0.25);
  const washed = (rec: RecordingContext) => rec.of('fillRect').some((c) => c.fill === wash);
  const draw = (rec: RecordingContext, i: typeof base, win: { t0: number; t1: number } | null, now: number) =>
    drawOverview(rec.ctx, SIZE, i, pal, win, now, raster());

  it.each([
    ['35 s left', 25, 100, false],
    ['30 s left, first half of the period', 30, 100, true],
    ['20 s left, second half', 40, 300, false],
    ['20 s left, next period', 40, 520, true],
    ['at the end', 60, 100, false],
  ])('end warning: %s', (_, position, now, want) => {
    const rec = new RecordingContext();
    draw(rec, { ...base, position }, null, now);
    expect(washed(rec)).toBe(want);
  });

  it('without a track draws the background and the sections only', () => {
    const rec = new RecordingContext();
    const sections: TrackSection[] = [{ start: 0, end: 60, kind: 'intro', confidence: 1 }];
    draw(rec, { ...base, duration: 0, sections }, { t0: 1, t1: 2 }, 0);
    expect(rec.calls.map((c) => c.op)).toEqual(['putImageData']);
    expect(pixelOf(rec, 300, 40).slice(0, 3)).toEqual(BG);
  });

  it('keeps its wave across frames: the same pixels as a fresh raster, nothing drawn when nothing moved', () => {
    const bandLevels = new Float32Array(3 * 600).map((_, i) => (i % 5) / 5);
    const sections: TrackSection[] = [{ start: 0, end: 60, kind: 'intro', confidence: 1 }];
    const deck = { ...base, style: 'bands' as const, bandLevels, bandInterval: 0.1, sections, hotCues: [15, null, 40] };
    for (const ratio of [1, 2]) {
      const kept = raster();
      const frames: [number, { t0: number; t1: number } | null, number][] = [
        [10.1, null, 0],
        [10.11, null, 16], // the playhead stays on its pixel: nothing to draw
        [12, { t0: 8.25, t1: 15.75 }, 33],
        [11, { t0: 7.25, t1: 14.75 }, 50],
        [45, null, 66], // into the end warning
        [45, null, 300],
      ];
      for (const [position, win, now] of frames) {
        const size = { ...SIZE, ratio };
        const a = new RecordingContext();
        drawOverview(a.ctx, size, { ...deck, position }, pal, win, now, kept);
        const b = new RecordingContext();
        drawOverview(b.ctx, size, { ...deck, position }, pal, win, now, raster());
        if (position === 10.11) {
          expect(a.calls.map((c) => c.op)).toEqual([]);
          continue;
        }
        expect(Buffer.from((a.of('putImageData')[0]!.args[0] as ImageData).data).equals(Buffer.from((b.of('putImageData')[0]!.args[0] as ImageData).data))).toBe(true);
        expect(a.calls.slice(1)).toEqual(b.calls.slice(1));
      }
    }
  });

  it('shades the zoomed window, then cues, section diamonds and the playhead', () => {
    const rec = new RecordingContext();
    const sections: TrackSection[] = [
      { start: 0, end: 30, kind: 'intro', confidence: 1 },
      { start: 30, end: 60, kind: 'verse', confidence: 1 },
    ];
    draw(rec, { ...base, sections, hotCues: [15] }, { t0: 6.25, t1: 13.75 }, 0);
    const rects = rec.of('fillRect');
    const shade = rects.find((c) => c.fill === withAlpha(pal.text, 0.1))!;
    expect(shade.args).toEqual([78, 0, 94, 92]); // on whole pixels, so a creeping window redraws only per pixel
    expect(rects.filter((c) => c.args[1] === 92).map((c) => c.fill)).toEqual([pal.section('intro'), pal.section('verse')]);
    expect(rec.of('moveTo').map((c) => c.args)).toEqual([[375.5, 82], [375.5, 84]]);
    expect(rects.at(-1)!.args).toEqual([125, 0, 1, 92]);
    expect(rects.find((c) => c.fill === pal.hotCue(1))!.args).toEqual([188, 0, 1, 92]);
  });
});
