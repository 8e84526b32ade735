import { describe, expect, it } from 'vitest';
import { canvasPalette } from '../theme/palette';
import { THEMES } from '../theme/themes';
import { RecordingContext } from '../widgets/recording-context';
import { cutLabel, lengthLabel, loopIsPhrase, menuPosition, pageOf, shownPage, shownSections, snapLength, targetPage, tempoTexts } from './deck-view';
import { drawPitchFader, pitchFraction, valueAt } from './pitch-frame';

describe('beat lengths', () => {
  it.each([
    [3, null],
    [4.3, 4],
    [4.5, null],
    [1 / 32 + 0.0009, 1 / 32],
    [1 / 32 + 0.0032, null],
    [0.26, 1 / 4],
    [70, 64],
    [Number.NaN, null],
  ])('%s beats snap to %s', (beats, snapped) => {
    expect(snapLength(beats)).toBe(snapped);
  });

  it('labels below one beat as fractions and pages the lengths by four', () => {
    expect([1 / 32, 1 / 2, 1, 64].map(lengthLabel)).toEqual(['1/32', '1/2', '1', '64']);
    expect([1 / 32, 1 / 4, 1 / 2, 4, 8, 64].map(pageOf)).toEqual([0, 0, 1, 1, 2, 2]);
    expect(targetPage(3)).toBeNull();
  });

  it.each([
    ['no choice: the length’s page', null, 2, 2],
    ['no choice, no length: the middle page', null, null, 1],
    ['a choice made for this page', { target: 1, page: 2 }, 1, 2],
    ['a choice made for another page', { target: 1, page: 2 }, 0, 0],
    ['a choice while nothing snaps', { target: 1, page: 0 }, null, 0],
  ] as const)('shown page: %s', (_, choice, target, page) => {
    expect(shownPage(choice, target)).toBe(page);
  });
});

/** No lone surrogate (what a strict JSON reader refuses). */
const wellFormed = (s: string) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

describe('display texts', () => {
  it('a deck without sections shows the same empty list on every read (the waveform views compare it by identity)', () => {
    expect(shownSections(null, null)).toBe(shownSections(undefined, null));
  });

  it.each([
    [128, 1, '128.00', '128.00', '+0.0', true],
    [128, 1.03, '128.00', '131.84', '+3.8', false],
    [128, 0.97, '128.00', '124.16', '−3.8', false],
  ])('tempo %s at rate %s', (tempo, rate, track, current, diff, zero) => {
    expect(tempoTexts(tempo, rate)).toEqual({ track, current, diff, zero });
  });

  it.each([
    ['short text', 'drop', 'drop'],
    ['256 units', 'a'.repeat(256), 'a'.repeat(256)],
    ['257 units', 'a'.repeat(257), 'a'.repeat(256)],
    ['a pair across the cut', 'a'.repeat(255) + '😀', 'a'.repeat(255)],
    ['a pair that ends at the cut', 'a'.repeat(254) + '😀x', 'a'.repeat(254) + '😀'],
  ])('labels are cut to 256 units on code points: %s', (_, text, cut) => {
    expect(cutLabel(text)).toBe(cut);
    expect(wellFormed(cutLabel(text))).toBe(true);
  });

  it('keeps menus 8 px inside the window and their room from the right and bottom edges', () => {
    const win = { width: 1000, height: 700 };
    const room = { width: 240, height: 310 };
    expect(menuPosition(999, 699, win, room)).toEqual({ x: 760, y: 390 });
    expect(menuPosition(2, 3, win, room)).toEqual({ x: 8, y: 8 });
    expect(menuPosition(100, 200, { width: 200, height: 200 }, room)).toEqual({ x: 8, y: 8 });
  });

  it('takes a loop for the current phrase when both edges sit within 1 ms of phrase starts or the track end', () => {
    const phrases = [0, 16, 32];
    expect(loopIsPhrase({ start: 16.0005, end: 31.9995 }, phrases, 40)).toBe(true);
    expect(loopIsPhrase({ start: 32, end: 40 }, phrases, 40)).toBe(true);
    expect(loopIsPhrase({ start: 16, end: 24 }, phrases, 40)).toBe(false);
  });
});

describe('pitch fader frame', () => {
  const pal = canvasPalette(THEMES[0]!.palette);
  const frame = (value: number) => {
    const ctx = new RecordingContext();
    drawPitchFader(ctx, { width: 80, height: 214 }, { value, min: 0.92, max: 1.08 }, pal);
    return ctx.calls;
  };

  it('puts the minimum at the top and maps pointer rows back to values', () => {
    expect(pitchFraction({ value: 0.92, min: 0.92, max: 1.08 })).toBe(0);
    expect(pitchFraction({ value: 2, min: 0.92, max: 1.08 })).toBe(1);
    expect(valueAt(7, 214, { min: 0.92, max: 1.08 })).toBeCloseTo(0.92, 12);
    expect(valueAt(107, 214, { min: 0.92, max: 1.08 })).toBeCloseTo(1, 12);
  });

  it.each([
    ['slower', 0.96, 'warn', 57],
    ['faster', 1.04, 'ok', 157],
  ] as const)('draws the centre line %s in the %s colour and the thumb at its row', (_, value, colour, y) => {
    const calls = frame(value);
    const line = calls.find((c) => c.op === 'stroke' && c.lineWidth === 2);
    expect(line?.stroke).toBe(pal[colour]);
    const thumb = calls.filter((c) => c.op === 'fillRect').at(-1);
    const [x, top, w, h] = thumb?.args as number[];
    expect([x, w, h]).toEqual([10, 60, 14]);
    expect(top).toBeCloseTo(y - 7, 9);
  });

  it('draws 24 ticks a side, every fourth long, and no centre line at the centre', () => {
    const calls = frame(1);
    expect(calls.some((c) => c.op === 'stroke' && c.lineWidth === 2)).toBe(false);
    const ticks = calls.filter((c) => c.op === 'lineTo' && c.stroke === pal.border2);
    expect(ticks).toHaveLength(48);
    const lengths = calls.filter((c) => c.op === 'moveTo' && c.stroke === pal.border2).slice(0, 8).map((c, i) => (c.args[0] as number) - (ticks[i]!.args[0] as number));
    expect(lengths).toEqual([-5, -5, -3, -3, -3, -3, -3, -3]);
  });
});
