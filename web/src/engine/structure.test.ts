import { describe, expect, it } from 'vitest';
import {
  barPhase,
  barStartTimes,
  isSectionKind,
  nextPhraseStart,
  nextSectionStart,
  phraseStartTimes,
  reprojectPhrases,
  SECTION_KINDS,
  sectionAt,
  structureCues,
} from './structure';
import type { TrackAnalysis, TrackSection } from './types';

/** 120 BPM, beats every 0.5 s from 0.25 s, first downbeat on beat `first`. */
function analysis(beats: number, first = 0, extra: Partial<TrackAnalysis> = {}): TrackAnalysis {
  const beatGrid = Array.from({ length: beats }, (_, i) => 0.25 + i * 0.5);
  return {
    bpm: 120,
    key: 'C maj',
    duration: 0.25 + beats * 0.5,
    beatGrid,
    downbeats: beatGrid.filter((_, i) => i >= first && (i - first) % 4 === 0),
    ...extra,
  };
}

const section = (start: number, end: number, kind: TrackSection['kind']): TrackSection => ({
  start,
  end,
  kind,
  confidence: 1,
});

describe('section kinds', () => {
  it('has the 14 kinds in menu order', () => {
    expect(SECTION_KINDS).toHaveLength(14);
    expect(SECTION_KINDS[0]).toBe('intro');
    expect(SECTION_KINDS[13]).toBe('groove');
    expect(isSectionKind('pre-chorus')).toBe(true);
    expect(isSectionKind('Chorus')).toBe(false);
    expect(isSectionKind(3)).toBe(false);
  });
});

describe('bars', () => {
  it('finds the bar phase from the first downbeat', () => {
    expect(barPhase(analysis(16, 0))).toBe(0);
    expect(barPhase(analysis(16, 3))).toBe(3);
    // A first downbeat five beats in is phase 1.
    expect(barPhase({ ...analysis(16), downbeats: [0.25 + 5 * 0.5] })).toBe(1);
  });

  it('shifts bar starts by the user downbeat shift', () => {
    const a = analysis(12, 1);
    expect(barStartTimes(a, 0)).toBe(a.downbeats);
    expect(barStartTimes(a, 1)).toEqual([1.25, 3.25, 5.25]); // beats 2, 6, 10
    expect(barStartTimes(a, 3)).toEqual([0.25, 2.25, 4.25]); // beats 0, 4, 8
  });

  it.each([
    ['no analysis', null],
    ['no tempo', { ...analysis(8), bpm: 0 }],
    ['no downbeats', { ...analysis(8), downbeats: [] }],
    ['one beat', { ...analysis(1), downbeats: [0.25] }],
  ])('gives no bars with %s', (_, a) => {
    expect(barStartTimes(a, 1)).toEqual([]);
  });
});

describe('phrases', () => {
  // 32 bars; bar b starts at b seconds.
  const bars = Array.from({ length: 32 }, (_, b) => b);

  it('reprojects on the most frequent phrase length', () => {
    const shifted = bars.map((b) => b + 0.5);
    // Phrases every 8 bars from bar 2, one of them missing: gaps 8, 16, 8 → length 8.
    expect(reprojectPhrases([2, 10, 26, 34], bars, shifted)).toEqual([2.5, 10.5, 18.5, 26.5]);
  });

  it('breaks a tie of lengths towards the smaller one', () => {
    // Gaps 8 and 4 once each → length 4, counted from bar 0.
    expect(reprojectPhrases([0, 8, 12], bars, bars)).toEqual(bars.filter((b) => b % 4 === 0));
    // Gaps 16 and 8 once each → length 8.
    expect(reprojectPhrases([4, 20, 28], bars, bars)).toEqual([4, 12, 20, 28]);
  });

  it('matches a phrase start to a bar within 1 ms on either side', () => {
    expect(reprojectPhrases([7.9995, 16.0008], bars, bars)).toEqual([0, 8, 16, 24]);
    // Off by 2 ms: unmatched and dropped, so nothing remains.
    expect(reprojectPhrases([8.002, 16.002], bars, bars)).toEqual([]);
  });

  it('keeps a lone phrase on its own bar', () => {
    expect(reprojectPhrases([8], bars, bars.map((b) => b + 0.25))).toEqual([8.25]);
  });

  it('passes absent phrases through and empties on empty input', () => {
    expect(reprojectPhrases(undefined, bars, bars)).toBeUndefined();
    expect(reprojectPhrases([], bars, bars)).toEqual([]);
    expect(reprojectPhrases([8], [], bars)).toEqual([]);
    expect(reprojectPhrases([8], bars, [])).toEqual([]);
  });

  it('follows the downbeat shift', () => {
    // 64 beats, downbeats on beats 0, 4, …; phrases every 4 bars (16 beats).
    const a = analysis(64, 0);
    a.phrases = a.downbeats.filter((_, i) => i % 4 === 0);
    expect(phraseStartTimes(a, 0)).toBe(a.phrases);
    // Shift 1: bars start on beats 1, 5, …; phrases on beats 1, 17, 33, 49.
    expect(phraseStartTimes(a, 1)).toEqual([1, 17, 33, 49].map((i) => 0.25 + i * 0.5));
    expect(phraseStartTimes({ ...a, phrases: undefined }, 1)).toEqual([]);
    expect(phraseStartTimes(null, 0)).toEqual([]);
  });

  it('finds the next phrase start', () => {
    const a = { phrases: [0, 8, 16] };
    expect(nextPhraseStart(8, a)).toBe(16);
    expect(nextPhraseStart(3, a, [4, 5])).toBe(4);
    expect(nextPhraseStart(3, null)).toBeNull();
  });
});

describe('sections', () => {
  const a = {
    sections: [section(2, 10, 'intro'), section(10, 20, 'drop'), section(20, 30, 'outro')],
  };

  it.each([
    [0, 'intro'], // before the first start: the first section
    [2, 'intro'],
    [10, 'drop'],
    [19.99, 'drop'],
    [29.99, 'outro'],
    [30, null],
  ])('sectionAt(%s) is %s', (t, kind) => {
    expect(sectionAt(a, t)?.kind ?? null).toBe(kind);
  });

  it('finds the next section start, optionally of some kinds', () => {
    expect(nextSectionStart(a, 10)).toBe(20);
    expect(nextSectionStart(a, 0, ['outro'])).toBe(20);
    expect(nextSectionStart(a, 25)).toBeNull();
    expect(nextSectionStart(null, 0)).toBeNull();
    expect(sectionAt({ sections: [] }, 1)).toBeNull();
  });

  it('builds structure cues: trims and repeats skipped, at most max', () => {
    const list = [
      section(0, 1, 'intro'),
      section(1, 2, 'intro'),
      section(2, 3, 'trim'),
      section(3, 4, 'drop'),
      section(4, 5, 'drop'),
      section(5, 6, 'outro'),
    ];
    expect(structureCues(list)).toEqual([
      { at: 0, kind: 'intro' },
      { at: 3, kind: 'drop' },
      { at: 5, kind: 'outro' },
    ]);
    expect(structureCues({ sections: list }, 2)).toEqual([
      { at: 0, kind: 'intro' },
      { at: 3, kind: 'drop' },
    ]);
    expect(structureCues(list, 0)).toEqual([]);
    expect(structureCues(null)).toEqual([]);
    // A repeat after a skipped trim is still a repeat.
    expect(structureCues([section(0, 1, 'drop'), section(1, 2, 'trim'), section(2, 3, 'drop')])).toHaveLength(1);
  });
});
