import { describe, expect, it } from 'vitest';
import { computePeaks, structureToBeats } from './analysis-protocol';
import type { AnalysisRecord } from './dsp-module';

describe('computePeaks', () => {
  it('gives 150 columns per second, the last running to the end, of the channel mean', () => {
    const rate = 48000;
    const left = new Float32Array(10 * rate).map((_, i) => Math.sin(i / 7));
    const right = new Float32Array(10 * rate - 100).map((_, i) => (i % 320 === 5 && i < 1000 ? 1 : 0));
    const peaks = computePeaks([left, right], rate);
    expect(peaks.length).toBe(3000); // 1500 columns of 320 samples
    let lo = Infinity;
    let hi = -Infinity;
    for (let i = 320; i < 640; i++) {
      const v = ((left[i] ?? 0) + (right[i] ?? 0)) / 2;
      lo = Math.min(lo, v);
      hi = Math.max(hi, v);
    }
    expect(peaks[2]).toBe(Math.fround(lo));
    expect(peaks[3]).toBe(Math.fround(hi));
    // Beyond the shorter channel's end only half the left channel counts.
    expect(peaks[2999]).toBeCloseTo(Math.max(...left.subarray(479680).map((v) => v / 2)), 6);
  });

  it('gives nothing without samples, columns or channels', () => {
    expect(computePeaks([], 44100).length).toBe(0);
    expect(computePeaks([new Float32Array(0)], 44100).length).toBe(0);
    expect(computePeaks([new Float32Array(100)], 48000).length).toBe(0);
  });
});

function record(partial: Partial<AnalysisRecord>): AnalysisRecord {
  const empty = new Float32Array(0);
  return {
    bpm: 120,
    bpmConfidence: 1,
    key: '?',
    camelot: '?',
    keyConfidence: 0,
    duration: 60,
    peaks: empty,
    bandInterval: 0,
    bands: empty,
    bandLevels: empty,
    beatGrid: Float32Array.of(0.5, 1, 1.5),
    downbeats: empty,
    structureSections: empty,
    structureKinds: [],
    structurePhraseStarts: empty,
    structurePhraseBars: 0,
    ...partial,
  };
}

describe('structureToBeats', () => {
  it('counts beats from the first grid beat and drops unknown kinds', () => {
    const r = record({
      structureSections: Float32Array.of(0, 16.5, 0.6, 16.5, 30.26, 0.7, 30.26, 60, 0.5),
      structureKinds: ['intro', 'solo', 'outro'],
      structurePhraseStarts: Float32Array.of(0.5, 16.5, 16.74),
    });
    const { sections, phraseStarts } = structureToBeats(r);
    expect(sections).toEqual([
      { startBeats: -1, endBeats: 32, kind: 'intro', confidence: Math.fround(0.6) },
      { startBeats: 60, endBeats: 119, kind: 'outro', confidence: 0.5 },
    ]);
    expect([...phraseStarts]).toEqual([0, 32, 32]);
  });

  it('gives nothing without a grid or a tempo', () => {
    for (const r of [record({ beatGrid: new Float32Array(0) }), record({ bpm: 0 })]) {
      const s = structureToBeats({ ...r, structureSections: Float32Array.of(0, 10, 1), structureKinds: ['intro'] });
      expect(s.sections).toEqual([]);
      expect(s.phraseStarts.length).toBe(0);
    }
  });
});
