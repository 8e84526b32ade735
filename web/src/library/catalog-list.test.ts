import { describe, expect, it, vi } from 'vitest';
import { createMemoryCache, type LibraryCache } from './cache';
import { LibraryCatalog, type CatalogEngine } from './catalog';
import { CatalogList, LibraryProvider, keySortValue } from './catalog-list';
import { createJobsRegistry } from './jobs';
import type { LibraryItem } from './records';
import { settle, testItem } from './test-port';

vi.spyOn(console, 'warn').mockImplementation(() => {});

const engine = {} as CatalogEngine;

const item = testItem;

async function setup(items: LibraryItem[], analyses: Record<string, Record<string, unknown>> = {}) {
  const cache = createMemoryCache();
  for (const i of items) await cache.putItem(i);
  for (const [id, a] of Object.entries(analyses)) await cache.putAnalysis(id, a);
  const catalog = new LibraryCatalog({ engine, jobs: createJobsRegistry(), cache: () => cache, roots: () => [], desktop: false });
  const list = new CatalogList(catalog);
  await settle();
  return { cache, catalog, list };
}

const names = (list: CatalogList) => list.rows().map((r) => r.item.name);

describe('CatalogList', () => {
  it('lists from summaries, never reading a whole analysis', async () => {
    const { cache, list } = await setup([item('a')], { a: { bpm: 124, key: 'C maj', peaks: new Float32Array(1000) } });
    const spy = { getAnalysis: vi.spyOn(cache as LibraryCache, 'getAnalysis'), listAnalyses: vi.spyOn(cache as LibraryCache, 'listAnalyses') };
    await list.refresh();
    expect(spy.getAnalysis).not.toHaveBeenCalled();
    expect(spy.listAnalyses).not.toHaveBeenCalled();
    expect(list.rows()[0]).toMatchObject({ effectiveBpm: 124, camelotLabel: '8B', keyNameLabel: 'C maj', analysis: { bpm: 124, key: 'C maj' } });
    expect(((await list.fullAnalysis('a')) as { peaks: Float32Array }).peaks.length).toBe(1000);
  });

  it('sorts keys in Camelot order with keyless rows last, and missing artists last ascending', async () => {
    const keys = [
      { root: 0, minor: false },
      { root: 9, minor: true },
      { root: 7, minor: false },
      { root: 4, minor: true },
    ];
    expect(keys.map(keySortValue).sort((a, b) => a - b)).toEqual([16, 17, 18, 19]);
    const { list } = await setup([
      item('one', { overrides: { key: { root: 7, minor: false } }, artist: 'B' }),
      item('two', { overrides: { key: { root: 0, minor: false } } }),
      item('three', { artist: 'A' }),
      item('four', { overrides: { key: { root: 9, minor: true } }, artist: 'C' }),
    ]);
    list.setSort('key');
    expect(names(list)).toEqual(['two', 'four', 'one', 'three']);
    list.setSort('artist');
    expect(names(list)).toEqual(['three', 'one', 'four', 'two']);
    list.setSort('artist');
    expect(names(list)).toEqual(['two', 'four', 'one', 'three']);
    list.setSearch('  THR ');
    expect(names(list)).toEqual(['three']);
  });

  it('edits apply at once and reach the cache; "All tracks" comes first', async () => {
    const { cache, catalog, list } = await setup([item('a'), item('b')]);
    await catalog.createCrate('Old crate');
    list.setRating('a', 3);
    list.setBpm('a', 128);
    expect(list.rows().find((r) => r.item.id === 'a')).toMatchObject({ effectiveBpm: 128, item: { rating: 3 } });
    await settle();
    expect(await cache.getItem('a')).toMatchObject({ rating: 3, overrides: { bpm: 128 } });
    const provider = new LibraryProvider(catalog, list);
    const crates = await provider.listCrates();
    expect(crates.map((c) => c.name)).toEqual(['All tracks', 'Old crate']);
    expect(crates[0]?.trackCount).toBe(2);
    expect((await provider.tracksForCrate('all')).map((t) => t.id)).toEqual(['a', 'b']);
  });
});
