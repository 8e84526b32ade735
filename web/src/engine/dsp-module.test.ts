// @vitest-environment node
// The WebAssembly build through our loader in Node: it agrees bit for bit with the native analyses
// stored in tests/fixtures/analysis, and refuses what the module refuses with the module's text.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';
import { checksum, FIXTURE_TRACKS, stereoChannels } from '../../../tests/fixtures/analysis/signals.mjs';
import { analyzeChannels, loadDspModule, type AnalysisRecord, type DspModule } from './dsp-module';

const root = new URL('../../../', import.meta.url);
const wasmPath = fileURLToPath(new URL('build/wasm/sonalith.wasm', root));

let dsp: DspModule;
beforeAll(async () => {
  dsp = await loadDspModule(readFileSync(wasmPath));
}, 60_000);

type Stored = Omit<AnalysisRecord, 'peaks' | 'bands' | 'bandLevels' | 'beatGrid' | 'downbeats' | 'structureSections' | 'structurePhraseStarts'> & {
  inputChecksum: number;
  [array: string]: unknown;
};

const ARRAY_FIELDS = ['peaks', 'bands', 'bandLevels', 'beatGrid', 'downbeats', 'structureSections', 'structurePhraseStarts'] as const;
const NUMBER_FIELDS = ['bpm', 'bpmConfidence', 'keyConfidence', 'duration', 'bandInterval'] as const;

// Whole-track analyses: seconds each on a loaded machine.
describe('the WebAssembly analysis', { timeout: 60_000 }, () => {
  it.each(Object.entries(FIXTURE_TRACKS))('agrees bit for bit with the native analysis of %s', (name, spec) => {
    const stored = JSON.parse(
      readFileSync(fileURLToPath(new URL(`tests/fixtures/analysis/${name}.json`, root)), 'utf8'),
    ) as Stored;
    const channels = stereoChannels(spec);
    // Same input bits as the native run, or the comparison below means nothing.
    expect(checksum(channels[0])).toBe(stored.inputChecksum);
    const record = analyzeChannels(dsp, channels, spec.rate);
    for (const field of NUMBER_FIELDS) expect(record[field], field).toBe(Math.fround(stored[field] as number));
    expect(record.key).toBe(stored.key);
    expect(record.camelot).toBe(stored.camelot);
    expect(record.structureKinds).toEqual(stored.structureKinds);
    expect(record.structurePhraseBars).toBe(stored.structurePhraseBars);
    for (const field of ARRAY_FIELDS) {
      const want = Float32Array.from(stored[field] as number[]);
      expect(record[field], field).toBeInstanceOf(Float32Array);
      expect(record[field].length, field).toBe(want.length);
      const firstDifference = record[field].findIndex((v, i) => !Object.is(v, want[i]));
      expect(firstDifference, `${field} differs at ${firstDifference}`).toBe(-1);
    }
    // The channels stay the caller's.
    expect(channels[0].length).toBe(Math.round(spec.rate * spec.seconds));
  });

  it('throws the module error text for no channels or a zero rate', () => {
    const text = 'analyze() requires channels and a sample rate';
    expect(() => analyzeChannels(dsp, [], 44100)).toThrow(text);
    expect(() => analyzeChannels(dsp, [new Float32Array(1000)], 0)).toThrow(text);
  });

  it('gives the defaults for an empty channel beside another', () => {
    const r = analyzeChannels(dsp, [new Float32Array(5000), new Float32Array(0)], 44100);
    expect(r).toMatchObject({ bpm: 120, bpmConfidence: 0, key: '?', camelot: '?', keyConfidence: 0, duration: 0 });
    expect(r.peaks.length + r.beatGrid.length + r.structureSections.length).toBe(0);
    expect(r.structureKinds).toEqual([]);
    expect(r.structurePhraseBars).toBe(0);
  });

  it('refuses a track beyond the 4 GiB memory with an error, and keeps working afterwards', async () => {
    // 1.1e9 samples: the mono signal alone is beyond wasm32 (the typed array itself stays virtual).
    const huge = new Float32Array(1_100_000_000);
    const fresh = await loadDspModule(readFileSync(wasmPath));
    expect(() => analyzeChannels(fresh, [huge], 48000)).toThrow('analyze() could not obtain memory for this track');
    expect(analyzeChannels(fresh, [new Float32Array(48000)], 48000).duration).toBe(1);
  });
});
