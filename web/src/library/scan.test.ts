import { describe, expect, it } from 'vitest';
import { createMemoryCache, type LibraryCache } from './cache';
import type { LibraryItem } from './records';
import { scanRoot, type ScanOptions, type ScanProgress } from './scan';
import { indentedJson } from './sidecars';
import { MemoryPort } from './test-port';

function setup() {
  let n = 0;
  let t = 1000;
  const uuid = () => `id-${++n}`;
  const cache = createMemoryCache({ uuid });
  const port = new MemoryPort();
  const warnings: string[] = [];
  const scan = (over: Partial<ScanOptions<unknown>> = {}) =>
    scanRoot({
      port,
      root: '/music',
      rootId: 'root-1',
      cache,
      identity: 'me',
      readOnly: false,
      onWarn: (w) => void warnings.push(w),
      now: () => (t += 1),
      uuid,
      ...over,
    });
  return { cache, port, warnings, scan };
}

const counts = (p: ScanProgress | null) => p && { phase: p.phase, total: p.total, created: p.created, updated: p.updated, missing: p.missing };
const byName = async (cache: LibraryCache) => new Map((await cache.listItems()).map((i) => [i.name, i]));

describe('the root scan', () => {
  it('creates items with tags, sidecars and a manifest, and an unchanged rescan reads nothing', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'aaa', { title: ' Alpha ', artist: 'X' });
    s.port.audio('sub/b.flac', 'bbb');
    expect(counts(await s.scan())).toEqual({ phase: 'done', total: 2, created: 2, updated: 0, missing: 0 });
    const items = await byName(s.cache);
    expect(items.get('Alpha')).toMatchObject({ artist: 'X', size: 3, locations: [{ relPath: 'a.mp3', rootId: 'root-1', missing: false }] });
    expect(items.get('b.flac')?.signature?.value).toMatch(/^[0-9a-f]{16}$/);
    expect(s.port.sidecarJson(`${items.get('Alpha')!.signature!.value}.json`)).toEqual(items.get('Alpha'));
    expect(s.port.sidecarJson('root.json')).toMatchObject({ format: 'morv-v1', rootId: 'root-1' });

    s.port.reads = { sign: 0, tags: 0, sidecarWrites: 0 };
    expect(counts(await s.scan())).toEqual({ phase: 'done', total: 2, created: 0, updated: 0, missing: 0 });
    expect(s.port.reads).toEqual({ sign: 0, tags: 0, sidecarWrites: 0 });
  });

  it('a file grown by one byte is signed again and adopts its item', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'aaa', { title: 'Alpha' });
    await s.scan();
    const before = (await s.cache.listItems())[0]!;
    await s.cache.putAnalysis(before.id, { bpm: 120 });
    s.port.audio('a.mp3', 'aaaa', { title: 'Alpha' });
    expect(counts(await s.scan())).toEqual({ phase: 'done', total: 1, created: 0, updated: 1, missing: 0 });
    const after = (await s.cache.listItems())[0]!;
    expect(after.id).toBe(before.id);
    expect(after.size).toBe(4);
    expect(after.signature?.value).not.toBe(before.signature?.value);
    expect(await s.cache.getAnalysis(before.id)).toBeNull();
    expect(s.warnings).toContain('scan root-1: adopted a.mp3 (same track, new bytes — tags / re-encode)');
    expect(s.port.sidecar!.has(`${before.signature!.value}.json`)).toBe(false);
    expect(s.port.sidecar!.has(`${after.signature!.value}.json`)).toBe(true);
  });

  it('a moved file keeps its item: the new place is appended and the old one marked missing', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'aaa');
    await s.scan();
    s.port.files.set('moved/a.mp3', s.port.files.get('a.mp3')!);
    s.port.files.delete('a.mp3');
    expect(counts(await s.scan())).toEqual({ phase: 'done', total: 1, created: 0, updated: 1, missing: 1 });
    const [item] = await s.cache.listItems();
    expect(item!.locations.map((l) => [l.relPath, l.missing])).toEqual([
      ['a.mp3', true],
      ['moved/a.mp3', false],
    ]);
  });

  it('a discover scan signs nothing; the full scan then adopts the same track and replaces another', async () => {
    const s = setup();
    s.port.audio('same.mp3', 'one', { title: 'same' });
    s.port.audio('other.mp3', 'two', { title: 'Other' });
    expect(counts(await s.scan({ mode: 'discover' }))).toEqual({ phase: 'done', total: 2, created: 2, updated: 0, missing: 0 });
    expect(s.port.reads.sign).toBe(0);
    expect((await s.cache.listItems()).every((i) => i.signature === null)).toBe(true);
    // The file now carries another title: a different track at that place.
    s.port.audio('other.mp3', 'two', { title: 'Renamed' });
    expect(counts(await s.scan())).toEqual({ phase: 'done', total: 2, created: 1, updated: 1, missing: 1 });
    const items = await byName(s.cache);
    expect(items.get('same')?.signature).not.toBeNull();
    expect(items.get('Other')?.locations[0]?.missing).toBe(true);
    expect(items.get('Renamed')?.locations[0]?.missing).toBe(false);
  });

  it('cancelling during the walk marks nothing missing', async () => {
    const s = setup();
    for (let i = 0; i < 5; i++) s.port.audio(`${i}.mp3`, `x${i}`);
    await s.scan();
    s.port.sidecar = new Map();
    let seen = 0;
    const p = await s.scan({ yieldGate: async () => void seen++, isCancelled: () => seen > 3 });
    expect(p).toMatchObject({ phase: 'cancelled', total: 0, processed: 3, missing: 0 });
    expect((await s.cache.listItems()).every((i) => !i.locations[0]!.missing)).toBe(true);
  });

  it('a manifest of another format: scanned into the cache only, with a warning', async () => {
    const s = setup();
    s.port.sidecar!.set('root.json', indentedJson({ format: 'other', rootId: 'x', createdAt: 1 }));
    s.port.audio('a.mp3', 'aaa');
    expect(counts(await s.scan())).toMatchObject({ created: 1 });
    expect([...s.port.sidecar!.keys()]).toEqual(['root.json']);
    expect(s.warnings).toContain('root root-1: unknown sidecar format — read-only');
  });

  it('an edit kept only in the cache survives the sidecar copy and is written back', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'aaa');
    await s.scan();
    const item = (await s.cache.listItems())[0]!;
    await s.cache.putItem({ ...item, rating: 5, dateModified: item.dateModified + 10 });
    s.port.reads.sidecarWrites = 0;
    await s.scan();
    expect((await s.cache.getItem(item.id))?.rating).toBe(5);
    expect(s.port.sidecarJson(`${item.signature!.value}.json`)).toMatchObject({ rating: 5 });
  });

  it('of two item files with one id the newer wins and the stale file is deleted', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'aaa');
    await s.scan();
    const item = (await s.cache.listItems())[0]!;
    const stale: LibraryItem = { ...item, signature: { algo: 'sha256-64', value: '0000000000000000' }, dateModified: 1, rating: 1 };
    s.port.sidecar!.set('0000000000000000.json', indentedJson(stale));
    await s.cache.deleteItem(item.id);
    await s.scan();
    expect(s.port.sidecar!.has('0000000000000000.json')).toBe(false);
    expect(await s.cache.listItems()).toHaveLength(1);
    expect((await s.cache.getItem(item.id))?.signature).toEqual(item.signature);
  });

  it('an edit recorded while the scan writes the item is kept', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'aaa', { title: 'Alpha' });
    await s.scan();
    const item = (await s.cache.listItems())[0]!;
    s.port.audio('a.mp3', 'aaab', { title: 'Alpha' });
    // The edit lands between the scan's start and its write of the item.
    const p = s.scan({
      yieldGate: async () => {
        const now = await s.cache.getItem(item.id);
        if (now && now.rating === 0) await s.cache.putItem({ ...now, rating: 4, dateModified: now.dateModified + 1 });
      },
    });
    await p;
    expect(await s.cache.getItem(item.id)).toMatchObject({ rating: 4, size: 4 });
  });

  it('a walk that fails ends in error and marks nothing', async () => {
    const s = setup();
    s.port.walkAudio = async () => {
      throw new Error('EACCES');
    };
    expect(await s.scan()).toMatchObject({ phase: 'error', error: 'walk failed: EACCES' });
  });
});
