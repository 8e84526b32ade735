// In the page: fills the browser's own IndexedDB with library items and analyses, then times the
// listing the panel makes (items and waveform-free summaries, one read of the listing database)
// against the whole-record listing (items and full analyses). `window.bench` is driven by library-listing.mjs.
import { createLibraryCache, LIBRARY_DB, type LibraryCache } from '../../src/library/cache';
import { completion, request } from '../../src/library/idb';
import { benchAnalysis, benchItem } from '../library-fixture';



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
  const a = benchAnalysis(waveforms);
  for (let start = 0; start < n; start += 500) {
    const t = db.transaction(['items', 'analyses'], 'readwrite');
    for (let i = start; i < Math.min(n, start + 500); i += 1) {
      t.objectStore('items').put(benchItem(i), `id-${i}`);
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
