// In the page: fills the browser's own IndexedDB with library items and analyses, then times the
// listing the panel makes (items and waveform-free summaries, one read of the listing database)
// against the whole-record listing (items and full analyses). `window.bench` is driven by library-listing.mjs.
import { createLibraryCache, LIBRARY_DB, type LibraryCache } from '../../src/library/cache';
import { completion, request } from '../../src/library/idb';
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

/**
 * Writes the items and analyses straight into `morv-library`, 500 to a transaction (the cache's
 * own writes, one at a time, would take minutes here); the first listing then builds the
 * listing database from the library, as after an upgrade, and the timed ones read it.
 */
async function fill(n: number, waveforms: boolean) {
  cache = createLibraryCache({ indexedDB, warn: () => {} });
  await cache.listCrates();
  const db = await request(indexedDB.open(LIBRARY_DB));
  const a = analysis(waveforms);
  for (let start = 0; start < n; start += 500) {
    const t = db.transaction(['items', 'analyses'], 'readwrite');
    for (let i = start; i < Math.min(n, start + 500); i += 1) {
      t.objectStore('items').put(item(i), `id-${i}`);
      t.objectStore('analyses').put(a, `id-${i}`);
    }
    await completion(t);
  }
  db.close();
  await cache.listCatalog();
}

async function time(whole: boolean) {
  const c = cache as LibraryCache;
  const t0 = performance.now();
  const rows = whole ? await Promise.all([c.listItems(), c.listAnalyses()]) : await c.listCatalog();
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
