import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it } from 'vitest';
import { createLibraryCache, createMemoryCache, openDatabase, type LibraryCache, type Schedule } from './cache';
import type { LibraryItem } from './records';
import { testItem } from './test-port';

function item(id: string, sig: string | null, ...rels: string[]): LibraryItem {
  return testItem(id, {
    signature: sig ? { algo: 'sha256-64', value: sig } : null,
    locations: rels.map((relPath) => ({ relPath, rootId: 'r', size: 1, lastSeenAt: 0, missing: false })),
    duration: 0,
  });
}

const A = 'aaaaaaaaaaaaaaaa';
const B = 'bbbbbbbbbbbbbbbb';
const warnings: string[] = [];
const warn = (t: string) => void warnings.push(t);

const backends: [string, () => LibraryCache][] = [
  ['indexed database', () => createLibraryCache({ indexedDB: new IDBFactory(), warn })],
  ['memory', () => createMemoryCache()],
];

describe.each(backends)('the %s cache', (_name, make) => {
  it('keeps both indexes when two items trade a signature and a location', async () => {
    const cache = make();
    await cache.putItem(item('one', A, 'x.mp3'));
    await cache.putItem(item('two', B, 'y.mp3'));
    // "two" takes A and x.mp3 first; "one" then moves to B and y.mp3.
    await cache.putItem(item('two', A, 'x.mp3'));
    await cache.putItem(item('one', B, 'y.mp3'));
    expect((await cache.getBySignature(A))?.id).toBe('two');
    expect((await cache.getBySignature(B))?.id).toBe('one');
    expect((await cache.getByLocation('r', 'x.mp3'))?.id).toBe('two');
    expect((await cache.getByLocation('r', 'y.mp3'))?.id).toBe('one');
    // Deleting "one" leaves what now names "two".
    await cache.deleteItem('two');
    expect(await cache.getBySignature(A)).toBeNull();
    expect((await cache.getBySignature(B))?.id).toBe('one');
  });

  it('interleaved puts of one item leave the index of the last', async () => {
    const cache = make();
    await Promise.all([
      cache.putItem(item('one', A, 'a.mp3')),
      cache.putItem(item('one', B, 'b.mp3')),
      cache.putItem(item('two', A, 'a.mp3')),
    ]);
    expect((await cache.getBySignature(A))?.id).toBe('two');
    expect((await cache.getBySignature(B))?.id).toBe('one');
    expect((await cache.getByLocation('r', 'a.mp3'))?.id).toBe('two');
    expect((await cache.getByLocation('r', 'b.mp3'))?.id).toBe('one');
  });

  it('a changed signature drops the old key; deleting removes the item from crates', async () => {
    const cache = make();
    await cache.putItem(item('one', A, 'a.mp3'));
    await cache.putItem(item('one', B, 'a.mp3'));
    expect(await cache.getBySignature(A)).toBeNull();
    const crate = await cache.createCrate('Warm-up');
    await cache.addTracksToCrate(crate.id, ['one', 'two', 'one']);
    expect((await cache.getCrate(crate.id))?.itemIds).toEqual(['one', 'two']);
    expect(await cache.cratesForTrack('one')).toEqual([crate.id]);
    await cache.putAnalysis('one', { bpm: 120, peaks: new Float32Array(4) });
    await cache.deleteItem('one');
    expect((await cache.getCrate(crate.id))?.itemIds).toEqual(['two']);
    expect(await cache.getAnalysis('one')).toBeNull();
    expect(await cache.getItem('one')).toBeNull();
  });

  it('lists analyses whole, and the catalog with their summaries without the arrays', async () => {
    const cache = make();
    await cache.putAnalysis('one', { bpm: 128, key: 'A min', peaks: new Float32Array(8), beatGrid: [0, 0.5] });
    expect((await cache.listAnalyses()).get('one')?.bpm).toBe(128);
    expect(await cache.listCatalog()).toEqual({ items: [], summaries: new Map([['one', { bpm: 128, key: 'A min' }]]) });
  });

  it('the catalog listing follows every write', async () => {
    const cache = make();
    const listed = async () => {
      const { items, summaries } = await cache.listCatalog();
      return { items: items.map((i) => [i.id, i.rating]).sort(), summaries: [...summaries].sort() };
    };
    await cache.putItem(item('one', A, 'a.mp3'));
    await cache.putItem(item('two', B, 'b.mp3'));
    await cache.putAnalysis('one', { bpm: 120, peaks: new Float32Array(4) });
    await cache.putAnalysis('two', { bpm: 90 });
    await cache.putItem({ ...item('one', A, 'a.mp3'), rating: 4 });
    expect(await listed()).toEqual({
      items: [
        ['one', 4],
        ['two', 0],
      ],
      summaries: [
        ['one', { bpm: 120 }],
        ['two', { bpm: 90 }],
      ],
    });
    await cache.deleteAnalysis('one');
    await cache.deleteItem('two');
    expect(await listed()).toEqual({ items: [['one', 4]], summaries: [] });
  });
});

describe('opening morv-library', () => {
  it('an upgrade from versions 1 and 2 keeps the data and adds the missing stores', async () => {
    for (const old of [1, 2]) {
      const factory = new IDBFactory();
      const db = await new Promise<IDBDatabase>((resolve) => {
        const r = factory.open('morv-library', old);
        r.onupgradeneeded = () => {
          r.result.createObjectStore('items');
          r.result.createObjectStore('signatures');
          if (old === 2) r.result.createObjectStore('crates');
        };
        r.onsuccess = () => resolve(r.result);
      });
      await new Promise((resolve) => {
        const t = db.transaction(['items', 'signatures'], 'readwrite');
        t.objectStore('items').put(item('kept', A), 'kept');
        t.objectStore('signatures').put('kept', A);
        t.oncomplete = resolve;
      });
      db.close();
      const cache = createLibraryCache({ indexedDB: factory, warn });
      expect((await cache.getBySignature(A))?.id).toBe('kept');
      await cache.putBlob('kept', new Blob(['x']));
      expect(await cache.hasBlob('kept')).toBe(true);
      expect(await cache.listCrates()).toEqual([]);
    }
  });

  it('an open blocked by another tab falls back to memory after 5 s', async () => {
    const factory = new IDBFactory();
    // An older tab holds version 1 and ignores the request to close.
    await new Promise<void>((resolve) => {
      const r = factory.open('morv-library', 1);
      r.onsuccess = () => {
        r.result.onversionchange = null;
        resolve();
      };
    });
    const timers: { fn: () => void; ms: number }[] = [];
    const schedule: Schedule = (fn, ms) => {
      timers.push({ fn, ms });
      return () => {};
    };
    const seen: string[] = [];
    const cache = createLibraryCache({ indexedDB: factory, warn: (t) => void seen.push(t), schedule });
    const put = cache.putItem(item('one', A, 'a.mp3'));
    await new Promise((r) => setTimeout(r, 20));
    expect(timers.map((t) => t.ms)).toEqual([5000]);
    timers[0]?.fn();
    await put;
    expect(seen).toEqual(['morv-library: open failed']);
    expect((await cache.getBySignature(A))?.id).toBe('one');
  });

  it('our connection closes when another tab upgrades', async () => {
    const factory = new IDBFactory();
    const db = await openDatabase('morv-library', 3, ['items'], { indexedDB: factory, warn });
    expect(db).not.toBeNull();
    const newer = await openDatabase('morv-library', 4, ['items'], { indexedDB: factory, warn });
    expect(newer?.version).toBe(4);
  });
});
