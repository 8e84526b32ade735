import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it } from 'vitest';
import { childrenOf, doubleActivation, itemColor, joinPath, sameRecord, sha256Hex, signatureFromDigest } from './records';
import { createExplorerDb, mergeRoot, mostRecentlyUsed, readRoots, rootIdForFolder, type LibraryRoot } from './roots';

describe('signatures', () => {
  it('keeps the first 16 digits of a trimmed, lower-cased SHA-256 digest', async () => {
    const hex = await sha256Hex(new Uint8Array());
    expect(hex).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    expect(signatureFromDigest(`  ${hex.toUpperCase()}\n`)).toEqual({ algo: 'sha256-64', value: 'e3b0c44298fc1c14' });
    expect(() => signatureFromDigest('abc')).toThrow('not a sha-256 hex digest: abc');
  });
});

describe('sameRecord', () => {
  // The same verdict as comparing the JSON the records are written as (field order aside).
  it.each([
    [{ a: 1, b: [1, null, { c: 'x' }] }, { b: [1, null, { c: 'x' }], a: 1 }, true],
    [{ a: 1, gone: undefined }, { a: 1 }, true],
    [[undefined], [null], true],
    [{ a: 1 }, { a: 1, b: 0 }, false],
    [{ a: [1, 2] }, { a: [1, 2, 3] }, false],
    [{ a: [] }, { a: {} }, false],
    [{ a: null }, { a: {} }, false],
    [{ a: '1' }, { a: 1 }, false],
    [{ m: [{ time: 1, loop: null }] }, { m: [{ time: 1, loop: { start: 1, end: 2 } }] }, false],
  ])('%j and %j: %s', (a, b, want) => {
    expect(sameRecord(a, b)).toBe(want);
    expect(sameRecord(b, a)).toBe(want);
  });
});

describe('paths and listings', () => {
  it('base names, joins and children', () => {
    expect(joinPath('C:\\Music', 'a.mp3')).toBe('C:\\Music\\a.mp3');
    expect(joinPath('/music/', 'a.mp3')).toBe('/music/a.mp3');
    expect(childrenOf('', ['b.mp3', 'Z/x.mp3', 'a/y.mp3', 'a/z.mp3', '.morv/x.json', 'É.mp3'])).toEqual([
      { name: 'a', isDirectory: true },
      { name: 'Z', isDirectory: true },
      { name: 'b.mp3', isDirectory: false },
      { name: 'É.mp3', isDirectory: false },
    ]);
    expect(childrenOf('a', ['a/y.mp3', 'ab/q.mp3'])).toEqual([{ name: 'y.mp3', isDirectory: false }]);
    const state = { name: null, at: 0 };
    expect([doubleActivation(state, 'x', 1000), doubleActivation(state, 'x', 1499), doubleActivation(state, 'x', 2000)]).toEqual([
      'enter',
      'ignore',
      'enter',
    ]);
    expect([itemColor('turquoise'), itemColor('teal')]).toEqual(['#4ecdc4', null]);
  });
});

describe('the root list', () => {
  const root = (over: Partial<LibraryRoot>): LibraryRoot => ({ id: 'r1', label: 'Music', backend: 'path', path: '/Music', lastUsedAt: 1, ...over });

  it('reads only well-formed entries and merges by identity', () => {
    const store = new Map<string, string>();
    const ls = { getItem: (k: string) => store.get(k) ?? null } as Storage;
    store.set('morva:explorer:roots', JSON.stringify([root({}), { id: 1, label: 'x', backend: 'path' }, root({ id: 'r2', backend: 'ftp' as 'path' })]));
    expect(readRoots(ls).map((r) => r.id)).toEqual(['r1']);
    store.set('morva:explorer:roots', '{');
    expect(readRoots(ls)).toEqual([]);
    const merged = mergeRoot([root({})], root({ id: 'r9', path: '/music', label: 'Again' }));
    expect(merged).toEqual([root({ path: '/music', label: 'Again' })]);
    expect(mostRecentlyUsed([root({}), root({ id: 'r2', lastUsedAt: 5 })], ['r1', 'r2'])?.id).toBe('r2');
  });

  it('a copied folder whose manifest names a root already saved gets a fresh id', () => {
    const manifest = (rootId: string) => ({ format: 'morv-v1' as const, rootId, createdAt: 1 });
    const fresh = () => 'fresh';
    expect(rootIdForFolder(manifest('r1'), [root({})], '/Music', fresh)).toBe('r1');
    expect(rootIdForFolder(manifest('r1'), [root({})], '/Copy', fresh)).toBe('fresh');
    expect(rootIdForFolder(manifest('../x'), [], '/Copy', fresh)).toBe('fresh');
    expect(rootIdForFolder(manifest('r7'), [root({})], '/Copy', fresh)).toBe('r7');
    expect(rootIdForFolder(null, [], '/Copy', fresh)).toBe('fresh');
  });

  it('keeps handles and snapshots in morva-explorer', async () => {
    const db = createExplorerDb({ indexedDB: new IDBFactory() });
    expect(await db.put('snapshots', 'r1', [{ rel: 'a.mp3' }])).toBe(true);
    expect(await db.get('snapshots', 'r1')).toEqual([{ rel: 'a.mp3' }]);
    expect(await db.get('handles', 'r1')).toBeNull();
    expect(await db.keys('snapshots')).toEqual(['r1']);
    await db.delete('snapshots', 'r1');
    expect(await db.keys('snapshots')).toEqual([]);
  });
});
