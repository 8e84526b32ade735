// The library benchmarks' records: a stored track item and its analysis, in Node and in the page.
import { testItem } from '../src/library/test-port';
import type { LibraryItem } from '../src/library/records';

/** Track i as a scan stores it: signed, found at one location, 5 minutes long. */
export function benchItem(i: number): LibraryItem {
  return testItem(`id-${i}`, {
    signature: { algo: 'sha256-64', value: i.toString(16).padStart(16, '0') },
    locations: [{ relPath: `t${i}.mp3`, rootId: 'r', size: 1, lastSeenAt: 0, missing: false }],
    name: `Track ${i}`,
    duration: 300,
  });
}

/**
 * About 0.8 MB: 150 peak columns a second of a 5-minute track, the bands and the grids. With
 * `waveforms` false the large arrays are empty: the summary, all the panel's listing reads, is
 * the same either way.
 */
export function benchAnalysis(waveforms = true) {
  const size = (n: number) => (waveforms ? n : 0);
  return {
    bpm: 124,
    key: 'A min',
    camelot: '8A',
    duration: 300,
    peaks: new Float32Array(size(90_000)),
    bands: new Float32Array(size(90_000)),
    bandLevels: new Float32Array(size(20_000)),
    bandInterval: 0.01,
    beatGrid: Array.from({ length: size(620) }, (_, k) => k * 0.48),
    downbeats: Array.from({ length: size(155) }, (_, k) => k * 1.92),
  };
}
