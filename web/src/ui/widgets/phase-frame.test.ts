import { describe, expect, it } from 'vitest';
import type { TrackSection } from '../../engine/types';
import { withAlpha } from '../theme/color';
import { canvasPalette } from '../theme/palette';
import { THEMES } from '../theme/themes';
import { barLength, drawPhaseBar, phaseDifference, phaseSeekOffset, structureRecord, type PhaseRef } from './phase-frame';
import { RecordingContext } from './recording-context';

const pal = canvasPalette(THEMES[0]!.palette);
const grid = Array.from({ length: 200 }, (_, i) => i * 0.5); // 120 BPM from 0 s
const ref = (position: number, over: Partial<PhaseRef> = {}): PhaseRef => ({
  position,
  beatGrid: grid,
  bpm: 120,
  downbeats: grid.filter((_, i) => i % 4 === 0),
  phrases: grid.filter((_, i) => i % 64 === 0),
  ...over,
});

describe('phase difference', () => {
  it.each([
    ['beat', 10.125, 10, 0.25],
    ['beat', 10.25, 10, 0.5], // half a cell: +0.5, never −0.5
    ['beat', 10, 10.25, 0.5],
    ['bar', 10.5, 10, 0.25],
    ['bar', 10, 11.5, 0.25], // 1.5 s behind is a quarter bar ahead
    ['phrase', 40, 0, 0.25],
  ] as const)('mode %s, deck at %s, lead at %s: d = %s', (mode, deck, lead, d) => {
    expect(phaseDifference(ref(deck), ref(lead), mode)?.d).toBeCloseTo(d, 9);
  });

  it('needs both decks’ phrases in mode "phrase", and a tempo in the others', () => {
    expect(phaseDifference(ref(40, { phrases: [0] }), ref(8), 'phrase')).toBeNull();
    expect(phaseDifference(ref(40), ref(8, { bpm: 0 }), 'beat')).toBeNull();
    expect(phaseDifference(ref(99.9), ref(8), 'phrase')).toBeNull(); // from the last phrase start on
  });

  it('anchors mode "bar" on the first downbeat and narrows the tolerance per cell', () => {
    const shifted = ref(10.5, { downbeats: grid.filter((_, i) => i % 4 === 1) }); // bars start at 0.5 s
    expect(phaseDifference(shifted, ref(10), 'bar')).toEqual({ d: 0, ok: 0.03, warn: 0.075 });
    expect(phaseDifference(ref(40), ref(8), 'phrase')).toMatchObject({ ok: 0.12 / 64, warn: 0.3 / 64 });
  });

  it('draws half a cell at the right end, coloured by the tolerance', () => {
    const rec = new RecordingContext();
    drawPhaseBar(rec.ctx, { width: 200, height: 18 }, ref(10.25), ref(10), 'beat', pal);
    const rects = rec.of('fillRect');
    expect(rects.at(-2)).toMatchObject({ fill: withAlpha(pal.danger, 0.55), args: [100, 1, 100, 16] });
    expect(rects.at(-1)).toMatchObject({ fill: pal.danger, args: [199, 0, 2, 18] });
    const near = new RecordingContext();
    drawPhaseBar(near.ctx, { width: 200, height: 18 }, ref(10.05), ref(10), 'beat', pal);
    expect(near.of('fillRect').at(-1)!.fill).toBe(pal.ok);
  });

  it('draws nothing while the difference stays on its device pixel', () => {
    const memo = { scene: null };
    const size = { width: 200, height: 18, ratio: 2 };
    const calls = (deck: number, lead: number) => {
      const rec = new RecordingContext();
      drawPhaseBar(rec.ctx, size, ref(deck), ref(lead), 'beat', pal, memo);
      return rec.calls.length;
    };
    expect(calls(10.1, 10)).toBeGreaterThan(0);
    expect(calls(20.1, 20)).toBe(0); // both decks moved on, the difference did not
    expect(calls(10.1005, 10)).toBe(0); // a tenth of a device pixel
    expect(calls(10.102, 10)).toBeGreaterThan(0);
  });

  it('draws beat ticks in mode "bar" and stops without a lead', () => {
    const rec = new RecordingContext();
    drawPhaseBar(rec.ctx, { width: 200, height: 18 }, ref(1), null, 'bar', pal);
    expect(rec.of('fillRect').map((c) => c.args[0])).toEqual([0, 100, 50, 150]);
  });

  it.each([
    [0, -0.5],
    [50, -0.25],
    [100, 0],
    [250, 0.5],
  ])('a press at x = %s asks for %s cells', (x, want) => expect(phaseSeekOffset(x, 200)).toBe(want));
});

describe('structure strip record', () => {
  const sections: TrackSection[] = [
    { start: 0, end: 16, kind: 'intro', confidence: 0.9 },
    { start: 16, end: 48, kind: 'pre-chorus', confidence: 0.3 },
    { start: 48, end: 80, kind: 'drop', confidence: 0.9 },
  ];
  const downs = Array.from({ length: 40 }, (_, i) => i * 2);

  it.each([
    [1, 2, { label: 'INTRO', next: 'next', bars: 8 }],
    [15, 2, { label: 'INTRO', next: 'next', bars: 1 }], // under a bar away still counts 1
    [20, 2, { label: '·', next: 'DROP', bars: 14 }],
    [20, 0, { label: '·', next: 'DROP', bars: 0 }], // no downbeats: 0 bars
    [60, 2, { label: 'DROP', next: null, bars: 0 }],
  ])('at %s s with bars of %s s: %j', (t, bar, want) => {
    const r = structureRecord(t, sections, bar, 0.5)!;
    expect({ label: r.label, next: r.next?.label ?? null, bars: r.bars }).toEqual(want);
  });

  it('shows nothing from the last section’s end on, and keys the record by what it shows', () => {
    expect(structureRecord(80, sections, 2, 0.5)).toBeNull();
    expect(structureRecord(1, sections, 2, 0.5)!.key).toBe(structureRecord(1.5, sections, 2, 0.5)!.key);
    expect(structureRecord(1, sections, 2, 0.5)!.key).not.toBe(structureRecord(3, sections, 2, 0.5)!.key);
  });

  it('takes the median downbeat spacing as the bar', () => {
    expect(barLength(downs)).toBe(2);
    expect(barLength([0, 1, 3, 6])).toBe(2);
    expect(barLength([0, 1, 3, 6, 10])).toBe(3); // upper middle of 1, 2, 3, 4
    expect(barLength([5])).toBe(0);
  });
});
