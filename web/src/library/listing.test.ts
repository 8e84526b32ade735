import { IDBDatabase, IDBFactory } from 'fake-indexeddb';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createLibraryCache, type LibraryCache, type Schedule } from './cache';
import { completion, request } from './idb';
import { bucketOf, LISTING_BUCKETS, LISTING_DB } from './listing';
import type { LibraryItem } from './records';
import { testItem } from './test-port';

const item = (id: string, rating = 0): LibraryItem => testItem(id, { duration: 0, rating });

const quiet = () => {};
/** Rows stored only when a listing asks, so a test decides which page stores first. */
const never: Schedule = () => () => {};

afterEach(() => void vi.restoreAllMocks());

async function openRaw(factory: IDBFactory, name: string, version?: number, upgrade?: (db: IDBDatabase) => void) {
  const r = factory.open(name, version);
  if (upgrade) r.onupgradeneeded = () => upgrade(r.result);
  return request(r);
}

/** Writes straight into a database, as a tab that stopped half-way through a write leaves it. */
async function rawPut(factory: IDBFactory, name: string, store: string, key: string, value: unknown) {
  const db = await openRaw(factory, name);
  const t = db.transaction(store, 'readwrite');
  t.objectStore(store).put(value, key);
  await completion(t);
  db.close();
}

/** Counts the transactions over the library's items or analyses from now on. */
function libraryReads() {
  const spy = vi.spyOn(IDBDatabase.prototype, 'transaction');
  return () =>
    spy.mock.contexts.filter((db, i) => {
      const stores = [spy.mock.calls[i]![0]].flat();
      return (db as IDBDatabase).name === 'morv-library' && (stores.includes('items') || stores.includes('analyses'));
    }).length;
}

const ratings = async (cache: LibraryCache) =>
  (await cache.listCatalog()).items.map((i) => [i.id, i.rating]).sort((a, b) => (a[0]! < b[0]! ? -1 : 1));

describe('the catalog listing database', () => {
  it('lists from its own rows, reading neither an item nor an analysis of the library', async () => {
    const cache = createLibraryCache({ indexedDB: new IDBFactory(), warn: quiet });
    await cache.listCatalog();
    for (let i = 0; i < 40; i++) {
      await cache.putItem(item(`t${i}`));
      await cache.putAnalysis(`t${i}`, { bpm: 100 + (i % 50), peaks: new Float32Array(1000) });
    }
    const reads = libraryReads();
    const { items, summaries } = await cache.listCatalog();
    expect(await cache.listItems()).toHaveLength(40);
    expect(reads()).toBe(0);
    expect(items).toHaveLength(40);
    expect(summaries.get('t7')).toEqual({ bpm: 107 });
  });

  it('a write left half-done by a closed tab is read from the library and repaired', async () => {
    const factory = new IDBFactory();
    const cache = createLibraryCache({ indexedDB: factory, warn: quiet });
    await cache.listCatalog();
    await cache.putItem(item('one'));
    cache.close();
    // The other tab marked "one", stored its new rating in the library, and closed.
    await rawPut(factory, LISTING_DB, 'pending', 'one', 'their-mark');
    await rawPut(factory, 'morv-library', 'items', 'one', item('one', 5));
    const next = createLibraryCache({ indexedDB: factory, warn: quiet });
    expect(await ratings(next)).toEqual([['one', 5]]);
    const reads = libraryReads();
    expect(await ratings(next)).toEqual([['one', 5]]);
    expect(reads()).toBe(0);
  });

  it('rebuilds from the library when it was never built, or after the one-record-per-summary layout', async () => {
    for (const old of [null, 1]) {
      const factory = new IDBFactory();
      // A library written while no listing database existed (or an older one, dropped at upgrade).
      const lib = await openRaw(factory, 'morv-library', 3, (db) => {
        for (const s of ['items', 'signatures', 'locations', 'analyses', 'blobs', 'crates']) db.createObjectStore(s);
      });
      const t = lib.transaction(['items', 'analyses'], 'readwrite');
      t.objectStore('items').put(item('kept', 2), 'kept');
      t.objectStore('analyses').put({ bpm: 128, peaks: new Float32Array(10) }, 'kept');
      await completion(t);
      lib.close();
      if (old !== null) {
        const db = await openRaw(factory, LISTING_DB, old, (d) => d.createObjectStore('summaries'));
        db.close();
      }
      const cache = createLibraryCache({ indexedDB: factory, warn: quiet });
      expect(await cache.listCatalog()).toEqual({ items: [item('kept', 2)], summaries: new Map([['kept', { bpm: 128 }]]) });
      const reads = libraryReads();
      await cache.listCatalog();
      expect(reads()).toBe(0);
      const db = await openRaw(factory, LISTING_DB);
      expect([...db.objectStoreNames].sort()).toEqual(['meta', 'pending', 'rows']);
      db.close();
    }
  });

  it('two tabs writing at once both stay listed in each', async () => {
    const factory = new IDBFactory();
    const tabs = [createLibraryCache({ indexedDB: factory, warn: quiet }), createLibraryCache({ indexedDB: factory, warn: quiet })];
    await tabs[0]!.listCatalog();
    // Items that share a bucket, written from both tabs interleaved.
    const ids = Array.from({ length: 4 * LISTING_BUCKETS }, (_, i) => `id${i}`).filter((id) => bucketOf(id) === bucketOf('id0'));
    expect(ids.length).toBeGreaterThan(1);
    await Promise.all(ids.map((id, i) => tabs[i % 2]!.putItem(item(id, i % 5))));
    const want = ids.map((id, i) => [id, i % 5]).sort((a, b) => (a[0]! < b[0]! ? -1 : 1));
    for (const tab of tabs) expect(await ratings(tab)).toEqual(want);
  });

  it("a page whose writes of an item were interleaved with another page's reads the row from the library", async () => {
    const factory = new IDBFactory();
    const [a, b] = [createLibraryCache({ indexedDB: factory, warn: quiet, schedule: never }), createLibraryCache({ indexedDB: factory, warn: quiet, schedule: never })];
    await a.listCatalog();
    await a.putItem(item('x', 1));
    await b.putAnalysis('x', { bpm: 99, peaks: new Float32Array(8) });
    await a.putItem(item('x', 3));
    // "a" stores its rows first; "b" finds its mark taken over and leaves the row alone.
    const first = await a.listCatalog();
    const second = await b.listCatalog();
    for (const listed of [first, second]) expect(listed).toEqual({ items: [item('x', 3)], summaries: new Map([['x', { bpm: 99 }]]) });
    // "b" writes between two writes of "a" and stores last: its older row must not win.
    await b.putItem(item('x', 2));
    await a.putItem(item('x', 4));
    await a.listCatalog();
    expect((await b.listCatalog()).items).toEqual([item('x', 4)]);
  });
});
