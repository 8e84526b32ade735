// Library items and analyses for the export tests: deterministic waveforms, grids and markers.

import type { LibraryItem } from '../library/records';
import { emptyMarkers } from '../library/records';
import type { ExportAnalysis } from './track';

/** Noon UTC, so the local date is the same day in every time zone of the test machines. */
export const ADDED = Date.UTC(2026, 4, 17, 12, 0, 0);

export function makeItem(over: Partial<LibraryItem> = {}): LibraryItem {
  return {
    id: 'item-1',
    kind: 'track',
    signature: { algo: 'sha256-64', value: '0123456789abcdef' },
    size: 1000,
    locations: [{ rootId: 'root-1', relPath: 'music/a.mp3', size: 1000, lastSeenAt: 0, missing: false }],
    name: 'A Track',
    artist: 'Artist',
    album: 'Album',
    genre: 'House',
    duration: 10,
    overrides: {},
    markers: emptyMarkers(),
    rating: 3,
    color: 'blue',
    notes: '',
    dateAdded: ADDED,
    dateModified: ADDED,
    ...over,
  };
}

/** An analysis of `seconds` at `bpm` with a whole grid, peaks rising and bands falling. */
export function makeAnalysis(seconds = 10, bpm = 120, over: Partial<ExportAnalysis> = {}): ExportAnalysis {
  const beat = 60 / bpm;
  const grid = Array.from({ length: Math.floor(seconds / beat) }, (_, i) => 0.05 + i * beat);
  const pairs = Math.round(seconds * 150);
  const peaks = new Float32Array(pairs * 2);
  for (let i = 0; i < pairs; i++) {
    peaks[2 * i] = -(i % 100) / 100;
    peaks[2 * i + 1] = (i % 100) / 100;
  }
  const frames = Math.round(seconds * 50);
  const bandLevels = new Float32Array(frames * 3);
  for (let i = 0; i < frames; i++) {
    bandLevels[3 * i] = 1 - i / frames;
    bandLevels[3 * i + 1] = 0.5;
    bandLevels[3 * i + 2] = i / frames;
  }
  return { bpm, duration: seconds, beatGrid: grid, downbeats: [grid[1]!], camelot: '8A', peaks, bandLevels, ...over };
}
