// In the page: fills the browser's own IndexedDB with library items and analyses, then times the
// listing the panel makes (items and waveform-free summaries) against the whole-record listing
// (items and full analyses). `window.bench` is driven by library-listing.mjs.
import { createLibraryCache, type LibraryCache } from '../../src/library/cache';
import { emptyMarkers, type LibraryItem } from '../../src/library/records';

function item(i: number): LibraryItem {
  return {
    id: `id-${i}`,
    kind: 'track',
    signature: { algo: 'sha256-64', value: i.toString(16).padStart(16, '0') },
    size: 1,
    locations: [{ relPath: `t${i}.mp3`, rootId: 'r', size: 1, lastSeenAt: 0, missing: false }],
    name: `Track ${i}`,
    duration: 300,
    overrides: {},
    markers: emptyMarkers(),
    rating: 0,
    color: null,
    notes: '',
    dateAdded: 0,
    dateModified: 0,
  };
}

/**
 * About 0.8 MB: 150 peak columns a second of a 5-minute track, the bands and the grids. With
 * `waveforms` false the large arrays are empty: the summary, all the panel's listing reads, is
 * the same either way.
 */
function analysis(waveforms: boolean) {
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

let cache: LibraryCache | null = null;

async function fill(n: number, waveforms: boolean) {
  cache = createLibraryCache({ indexedDB, warn: () => {} });
  const a = analysis(waveforms);
  for (let i = 0; i < n; i += 1) {
    await cache.putItem(item(i));
    await cache.putAnalysis(`id-${i}`, a);
  }
  // The first listing derives any summary rows the database lacks; the timed ones read them.
  await cache.listAnalysisSummaries();
}

async function time(whole: boolean) {
  const c = cache as LibraryCache;
  const t0 = performance.now();
  const rows = await Promise.all([c.listItems(), whole ? c.listAnalyses() : c.listAnalysisSummaries()]);
  const ms = performance.now() - t0;
  (globalThis as { kept?: unknown }).kept = rows;
  return ms;
}

function drop() {
  (globalThis as { kept?: unknown }).kept = undefined;
}

async function clear() {
  cache?.close();
  cache = null;
  for (const db of await indexedDB.databases()) if (db.name) indexedDB.deleteDatabase(db.name);
}

Object.assign(globalThis, { bench: { fill, time, drop, clear } });
