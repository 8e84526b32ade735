import { describe, expect, it } from 'vitest';
import { createMemoryCache } from './cache';
import type { LibraryItem } from './records';
import { LibraryStore, type RootRef } from './store';
import { FakeClock, MemoryPort, settle } from './test-port';

const ROOT: RootRef = { kind: 'path', path: '/music' };

function setup() {
  const clock = new FakeClock();
  clock.t = 1_000_000;
  let n = 0;
  const uuid = () => `id-${++n}`;
  const cache = createMemoryCache({ uuid, now: clock.now });
  const warnings: string[] = [];
  const flushed: string[] = [];
  const store = new LibraryStore({
    cache,
    now: clock.now,
    uuid,
    schedule: clock.schedule,
    onWarn: (t) => void warnings.push(t),
    onFlushed: (id) => void flushed.push(id),
  });
  const port = new MemoryPort();
  store.bindRoot('root-1', ROOT, port);
  return { clock, cache, store, port, warnings, flushed };
}

async function entry(s: ReturnType<typeof setup>) {
  return s.store.createEntry({
    signature: { algo: 'sha256-64', value: 'aaaaaaaaaaaaaaaa' },
    size: 3,
    rootId: 'root-1',
    relPath: 'a.mp3',
    tags: { title: '  Song  ', artist: ' ', genre: 'House' },
    name: 'a.mp3',
    duration: 12,
  });
}

const rate = (n: number) => (item: LibraryItem) => (item.rating === n ? item : { ...item, rating: n });

describe('LibraryStore', () => {
  it('creates an entry in the cache and its sidecar folder', async () => {
    const s = setup();
    const item = await entry(s);
    expect(item).toMatchObject({ name: 'Song', genre: 'House', duration: 12, dateAdded: 1_000_000, rating: 0 });
    expect('artist' in item).toBe(false);
    expect(s.port.sidecarJson('aaaaaaaaaaaaaaaa.json')).toEqual(item);
    expect(s.port.sidecarJson('root.json')).toEqual({ format: 'morv-v1', rootId: 'root-1', createdAt: 1_000_000 });
    expect(s.port.sidecarJson('lock.json')).toEqual({ identity: s.store.identity, startedAt: 1_000_000 });
    expect((await s.store.findForLoad({ signature: 'aaaaaaaaaaaaaaaa' }))?.item.id).toBe(item.id);
    expect((await s.store.findForLoad({ signature: 'ffffffffffffffff', rootId: 'root-1', relPath: 'a.mp3' }))?.item.id).toBe(item.id);
  });

  it('three edits 400 ms apart are written once, 1 s after the first', async () => {
    const s = setup();
    const item = await entry(s);
    const writes = s.port.reads.sidecarWrites;
    s.store.record(item.id, rate(1));
    await s.clock.advance(400);
    s.store.record(item.id, rate(2));
    await s.clock.advance(400);
    s.store.record(item.id, rate(3));
    await s.clock.advance(199);
    expect(s.flushed).toEqual([]);
    await s.clock.advance(1);
    expect(s.flushed).toEqual([item.id]);
    expect(s.port.reads.sidecarWrites).toBe(writes + 1);
    expect((await s.cache.getItem(item.id))?.rating).toBe(3);
  });

  it('an immediate edit writes at once with the edits queued before it; an unchanged edit writes nothing', async () => {
    const s = setup();
    const item = await entry(s);
    s.store.record(item.id, (i) => ({ ...i, notes: 'first' }));
    s.store.record(item.id, rate(5), { immediate: true });
    await settle();
    expect(await s.cache.getItem(item.id)).toMatchObject({ notes: 'first', rating: 5 });
    expect(s.flushed).toEqual([item.id]);
    s.store.record(item.id, rate(5), { immediate: true });
    await s.clock.advance(2000);
    expect(s.flushed).toEqual([item.id]);
  });

  it('a flush and close wait for a drain already running', async () => {
    const s = setup();
    const item = await entry(s);
    s.store.record(item.id, rate(2), { immediate: true });
    await s.store.flushItem(item.id);
    expect(s.port.sidecarJson('aaaaaaaaaaaaaaaa.json')).toMatchObject({ rating: 2 });
    s.store.record(item.id, rate(3), { immediate: true });
    await s.store.close();
    expect(s.port.sidecarJson('aaaaaaaaaaaaaaaa.json')).toMatchObject({ rating: 3 });
    expect(s.port.sidecar!.has('lock.json')).toBe(false);
  });

  it('a lease taken by a scan is released at close', async () => {
    const s = setup();
    s.port.audio('a.mp3', 'abc');
    await s.store.scanRoot('root-1');
    expect(s.port.sidecarJson('lock.json')).toMatchObject({ identity: s.store.identity });
    await s.store.close();
    expect(s.port.sidecar!.has('lock.json')).toBe(false);
  });

  it('a foreign lease makes the root read-only; a lease lapsing meanwhile is renewed, a takeover stops writes', async () => {
    const s = setup();
    s.port.sidecar!.set('lock.json', new TextEncoder().encode(JSON.stringify({ identity: 'other', startedAt: 999_000 })));
    await entry(s);
    expect(s.warnings).toEqual(['root root-1: locked by another session — read-only']);
    expect(s.port.sidecar!.has('aaaaaaaaaaaaaaaa.json')).toBe(false);

    const t = setup();
    const item = await entry(t);
    t.clock.t += 120_000;
    t.store.record(item.id, rate(1), { immediate: true });
    await settle();
    expect(t.port.sidecarJson('lock.json')).toEqual({ identity: t.store.identity, startedAt: 1_120_000 });
    // Another copy of the program takes the root over after our lease lapsed on its clock.
    t.port.sidecar!.set('lock.json', new TextEncoder().encode(JSON.stringify({ identity: 'other', startedAt: 1_300_000 })));
    t.clock.t = 1_300_000;
    t.store.record(item.id, rate(2), { immediate: true });
    await settle();
    expect(t.port.sidecarJson('aaaaaaaaaaaaaaaa.json')).toMatchObject({ rating: 1 });
    expect(t.warnings).toEqual(['root root-1: locked by another session — read-only']);
  });

  it('close drains the queues and releases the lease; removeEntry deletes the item file', async () => {
    const s = setup();
    const item = await entry(s);
    s.store.record(item.id, rate(4));
    await s.store.close();
    expect(s.port.sidecarJson('aaaaaaaaaaaaaaaa.json')).toMatchObject({ rating: 4 });
    expect(s.port.sidecar!.has('lock.json')).toBe(false);
    s.store.record(item.id, rate(1), { immediate: true });
    await settle();
    expect((await s.cache.getItem(item.id))?.rating).toBe(4);

    const t = setup();
    const other = await entry(t);
    await t.store.removeEntry(other.id);
    expect(t.port.sidecar!.has('aaaaaaaaaaaaaaaa.json')).toBe(false);
    expect(await t.cache.getItem(other.id)).toBeNull();
  });
});
