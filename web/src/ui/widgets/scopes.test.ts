import { describe, expect, it } from 'vitest';
import { canvasPalette } from '../theme/palette';
import { THEMES } from '../theme/themes';
import { createFrameFailureLog } from './canvas';
import { DeckSpectrumState, drawDeckSpectrum3d, HISTORY, VIEW, type SpectrumAnalyser } from './deck-spectrum-frame';
import { RecordingContext } from './recording-context';
import { drawOscilloscope, drawVu, drawXyScope, ScopeBuffers, segmentColor, vuStep, type MasterAnalyser } from './scope-frames';
import { rowBins, spectrogramColors, SpectrogramState } from './spectrogram-frame';

const mocha = THEMES[0]!;
const latte = THEMES.find((t) => t.id === 'latte')!;
const pal = canvasPalette(mocha.palette);

describe('level meter', () => {
  it('colours 32 segments ok up to 18, warn 19–26, danger from 27; 0.6 lights 19', () => {
    const colors = Array.from({ length: 32 }, (_, k) => segmentColor(k, 32, 1, pal));
    expect(colors.lastIndexOf(pal.ok)).toBe(18);
    expect([colors.indexOf(pal.warn), colors.lastIndexOf(pal.warn)]).toEqual([19, 26]);
    expect([colors.indexOf(pal.danger), colors.lastIndexOf(pal.danger)]).toEqual([27, 31]);
    const rec = new RecordingContext();
    drawVu(rec.ctx, { width: 320, height: 8 }, true, 32, 0.6, 0, pal);
    const segs = rec.of('fillRect');
    expect(segs.filter((c) => c.fill !== pal.raise)).toHaveLength(19);
    expect(segs[0]!.args).toEqual([0, 0, 9, 8]); // one pixel shorter than its 10 px slot
  });

  it('lets the peak fall 0.8 a second, never below the level, with frame steps of at most 0.1 s', () => {
    const s = { peak: 0, last: null };
    vuStep(s, 1, 0);
    vuStep(s, 0, 0.5);
    expect(s.peak).toBeCloseTo(0.92, 9); // 0.5 s counted as 0.1 s
    vuStep(s, 0, 0.55);
    expect(s.peak).toBeCloseTo(0.88, 9);
    vuStep(s, 0.85, 0.6);
    expect(s.peak).toBe(0.85);
    vuStep(s, 2, 0.65);
    expect(s.peak).toBe(1);
  });

  it('draws nothing until a segment or the peak line moves a device pixel', () => {
    const memo = { scene: null };
    const calls = (level: number, peak: number) => {
      const rec = new RecordingContext();
      drawVu(rec.ctx, { width: 320, height: 8, ratio: 2 }, true, 32, level, peak, pal, memo);
      return rec.calls.length;
    };
    expect(calls(0.6, 0.7)).toBeGreaterThan(0);
    expect(calls(0.61, 0.7004)).toBe(0); // same lit segments, the peak within its pixel
    expect(calls(0.61, 0.698)).toBeGreaterThan(0);
    expect(calls(0.65, 0.698)).toBeGreaterThan(0); // one more segment lit
  });

  it('draws the peak line only above 0.001, bottom-up when vertical', () => {
    const rec = new RecordingContext();
    drawVu(rec.ctx, { width: 8, height: 100 }, false, 10, 0.1, 0.5, pal);
    const rects = rec.of('fillRect');
    expect(rects[0]).toMatchObject({ fill: pal.ok, args: [0, 91, 8, 9] });
    expect(rects.at(-1)).toMatchObject({ fill: pal.text, args: [0, 49.25, 8, 1.5] });
    const quiet = new RecordingContext();
    drawVu(quiet.ctx, { width: 8, height: 100 }, false, 10, 0, 0.001, pal);
    expect(quiet.of('fillRect')).toHaveLength(10);
  });
});

function analyser(over: Partial<MasterAnalyser> = {}): MasterAnalyser {
  return {
    frequencyBinCount: 256,
    fftSize: 512,
    context: { sampleRate: 48000 },
    getByteFrequencyData: (out) => out.fill(255),
    getFloatTimeDomainData: (out) => out.forEach((_, i) => (out[i] = Math.sin(i / 10))),
    ...over,
  };
}

const fakeImage = (w: number, h: number) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }) as ImageData;

describe('spectrogram', () => {
  it('recolours new columns only after a theme change', () => {
    const state = new SpectrogramState(fakeImage);
    const rec = new RecordingContext();
    const a = analyser();
    state.frame(rec.ctx, 10, 4, 1, a, mocha.id, mocha.palette, 2);
    state.frame(rec.ctx, 10, 4, 1, a, latte.id, latte.palette, 2);
    const image = rec.of('putImageData').at(-1)!.args[0] as ImageData;
    const px = (x: number) => [...image.data.subarray(4 * x, 4 * x + 4)];
    const red = (p: typeof mocha.palette) => {
      const m = spectrogramColors(p);
      return [...m.subarray(4 * 255, 4 * 256)];
    };
    expect(px(9)).toEqual(red(latte.palette));
    expect(px(7)).toEqual(red(mocha.palette)); // drawn before the change
    expect(px(5)).toEqual([...spectrogramColors(mocha.palette).subarray(0, 4)]); // base fill
  });

  it('maps its colour stops from every palette form, alpha included', () => {
    const sungold = THEMES.find((t) => t.id === 'sungold')!;
    const map = spectrogramColors(sungold.palette);
    expect([...map.subarray(0, 4)]).toEqual([0x09, 0x05, 0x01, 255]);
    // teal "#C07A2866" at 0.45: 40 % alpha.
    const k = Math.round(0.45 * 255);
    expect(map[4 * k + 3]).toBeCloseTo(0x66, -1);
    const black = spectrogramColors({ ...sungold.palette, base: '#000' });
    expect([...black.subarray(0, 4)]).toEqual([0, 0, 0, 255]);
  });

  it('puts low frequencies at the bottom and the Nyquist frequency at the top', () => {
    const rows = rowBins(100, 256, 512, 48000);
    expect(rows[0]).toBe(255);
    expect(rows[99]).toBe(0);
    expect([...rows].every((b, i) => i === 0 || b <= rows[i - 1]!)).toBe(true);
  });

  it('draws nothing without an analyser and shifts by speed × ratio columns', () => {
    const state = new SpectrogramState(fakeImage);
    const rec = new RecordingContext();
    state.frame(rec.ctx, 10, 2, 2, null, mocha.id, mocha.palette);
    expect(rec.calls).toEqual([]);
    let level = 255;
    const a = analyser({ getByteFrequencyData: (out) => out.fill(level) });
    state.frame(rec.ctx, 10, 2, 2, a, mocha.id, mocha.palette, 2);
    level = 0;
    state.frame(rec.ctx, 10, 2, 2, a, mocha.id, mocha.palette, 2);
    const image = rec.of('putImageData').at(-1)!.args[0] as ImageData;
    const map = spectrogramColors(mocha.palette);
    const alphaOf = (x: number) => [...image.data.subarray(4 * x, 4 * x + 3)];
    expect(alphaOf(5)).toEqual([...map.subarray(4 * 255, 4 * 255 + 3)]);
    expect(alphaOf(6)).toEqual([...map.subarray(0, 3)]);
  });

  it('moves every row by its new columns: each column shows its frame’s colour of that row', () => {
    const [W, H, C, frames] = [10, 6, 2, 7];
    const state = new SpectrogramState(fakeImage);
    const rec = new RecordingContext();
    let frame = 0;
    const byte = (f: number, bin: number) => (f * 37 + bin * 11) % 256;
    const a = analyser({ getByteFrequencyData: (out) => out.forEach((_, b) => (out[b] = byte(frame, b))) });
    for (frame = 0; frame < frames; frame += 1) state.frame(rec.ctx, W, H, 1, a, mocha.id, mocha.palette, C);
    const image = rec.of('putImageData').at(-1)!.args[0] as ImageData;
    const map = spectrogramColors(mocha.palette);
    const rows = rowBins(H, 256, 512, 48000);
    const want = new Uint8ClampedArray(4 * W * H);
    for (let y = 0; y < H; y += 1) {
      for (let x = 0; x < W; x += 1) {
        const f = frames - 1 - Math.floor((W - 1 - x) / C);
        const k = f >= 0 ? byte(f, rows[y]!) : 0;
        want.set(map.subarray(4 * k, 4 * k + 4), 4 * (y * W + x));
      }
    }
    expect([...image.data]).toEqual([...want]);
  });
});

describe('oscilloscope and XY scope', () => {
  it('draws the last 20 ms of the buffer across the width', () => {
    const rec = new RecordingContext();
    drawOscilloscope(rec.ctx, { width: 100, height: 42 }, analyser({ fftSize: 2048 }), 0.02, new ScopeBuffers(), pal);
    expect(rec.of('lineTo')).toHaveLength(959); // 960 samples at 48 kHz
    const [x, y] = rec.of('moveTo')[0]!.args as number[];
    expect([x, y]).toEqual([0, expect.closeTo(20 - Math.sin(1088 / 10) * 20, 5)]);
    const none = new RecordingContext();
    drawOscilloscope(none.ctx, { width: 100, height: 42 }, null, 0.02, new ScopeBuffers(), pal);
    expect(none.of('fillRect').map((c) => c.args)).toEqual([[0, 0, 100, 42], [0, 20, 100, 1]]);
  });

  it('stays blank without a stereo member, fades the trail otherwise', () => {
    const rec = new RecordingContext();
    drawXyScope(rec.ctx, { width: 64, height: 64 }, analyser(), new ScopeBuffers(), pal);
    expect(rec.calls.map((c) => c.op)).toEqual(['clearRect']);
    const stereo = analyser({
      getFloatStereoTimeDomain: (l, r) => {
        l.fill(0.5);
        r.fill(-0.5);
      },
    });
    const trail = new RecordingContext();
    drawXyScope(trail.ctx, { width: 64, height: 64 }, stereo, new ScopeBuffers(), pal);
    expect(trail.calls[0]).toMatchObject({ op: 'fillRect', composite: 'destination-in', fill: 'rgba(0, 0, 0, 0.88)' });
    expect(trail.of('moveTo')[0]!.args).toEqual([48, 48]);
    expect(trail.of('stroke')[0]!.composite).toBe('source-over');
  });
});

describe('deck spectrum', () => {
  const spectrum = (value: number): SpectrumAnalyser => ({ binCount: 128, getLogSpectrum: (out) => out.fill(value) });

  it('keeps a 2 s history at most every 1/60 s and drops it with its analyser', () => {
    const s = new DeckSpectrumState();
    const a = spectrum(100);
    for (let t = 0; t < 3000; t += 1000 / 120) s.update(a, t);
    expect(s.frames).toBe(HISTORY);
    s.update(null, 3000);
    expect([s.frames, s.hasData]).toEqual([0, false]);
    s.update(spectrum(10), 3010);
    expect(s.frames).toBe(1);
    expect(s.frame(0)[5]).toBe(10);
  });

  it('averages the last 50 ms and smooths 1-2-1 across bins', () => {
    const s = new DeckSpectrumState();
    let k = 0;
    const a: SpectrumAnalyser = { binCount: 128, getLogSpectrum: (out) => out.fill(0).fill(k === 0 ? 200 : 0, 10, 11) };
    s.update(a, 0);
    k = 1;
    s.update(a, 30); // both frames are within 50 ms
    expect([s.smoothed[9], s.smoothed[10], s.smoothed[11]]).toEqual([25, 50, 25]);
    s.update(a, 100); // the first is gone
    expect(s.smoothed[10]).toBe(0);
  });

  it('draws only the floor and the box in 3D with fewer than 2 frames', () => {
    const s = new DeckSpectrumState();
    const a = spectrum(100);
    s.update(a, 0);
    const rec = new RecordingContext();
    drawDeckSpectrum3d(rec.ctx, { width: 200, height: 120 }, s, { yaw: VIEW.yaw, pitch: VIEW.pitch }, pal.deckAccent(1), pal);
    expect(rec.of('stroke')).toHaveLength(2);
    s.update(a, 20);
    s.update(a, 40);
    const more = new RecordingContext();
    drawDeckSpectrum3d(more.ctx, { width: 200, height: 120 }, s, { yaw: VIEW.yaw, pitch: VIEW.pitch }, pal.deckAccent(1), pal);
    const strokes = more.of('stroke');
    expect(strokes).toHaveLength(4); // ages 0 and 2
    expect(strokes.at(-1)).toMatchObject({ lineWidth: 3, stroke: pal.deckAccent(1) });
  });
});

describe('frame failure log', () => {
  it('logs the first failure, then at most a line per 10 s with the count', () => {
    let now = 0;
    const lines: unknown[][] = [];
    const failed = createFrameFailureLog('spectrogram', () => now, (...a) => lines.push(a));
    for (let i = 0; i < 60 * 25; i += 1) {
      now = (i * 1000) / 60;
      failed(new Error('boom'));
    }
    expect(lines.map((l) => l[0])).toEqual(['[spectrogram] frame failed', '[spectrogram] frame failed', '[spectrogram] frame failed']);
    expect(lines[1]![2]).toBe('(600 failures since the last report)');
  });
});
