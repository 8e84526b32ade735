import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it, vi } from 'vitest';
import { createMemoryCache } from '../../library/cache';
import { LibraryCatalog, type CatalogEngine } from '../../library/catalog';
import { CatalogList, LibraryProvider } from '../../library/catalog-list';
import { createJobsRegistry } from '../../library/jobs';
import { createExplorerDb, readRoots } from '../../library/roots';
import { settle } from '../../library/test-port';
import { createExplorerController } from './controller';

vi.spyOn(console, 'warn').mockImplementation(() => {});

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) } as Storage;
}

const dirs: Record<string, string[]> = {
  '/Music': ['Daft Punk - One.mp3', 'b.flac', 'sub', '.morv', 'notes.txt'],
  '/Music/sub': ['x.wav'],
  '/Other': ['c.mp3'],
};

async function setup(picks: string[] = [], manifests: Record<string, string> = {}) {
  const storage = memoryStorage();
  const cache = createMemoryCache();
  const catalog = new LibraryCatalog({ engine: {} as CatalogEngine, jobs: createJobsRegistry(), cache: () => cache, roots: () => readRoots(storage), desktop: false });
  const list = new CatalogList(catalog);
  const provider = new LibraryProvider(catalog, list);
  vi.spyOn(catalog, 'scanRoot').mockResolvedValue(null);
  let n = 0;
  const explorer = createExplorerController({
    provider: () => provider,
    desktop: true,
    db: createExplorerDb({ indexedDB: new IDBFactory() }),
    storage,
    uuid: () => `id-${++n}`,
    pickFolder: async () => picks.shift() ?? null,
    readDir: async (path) => {
      const names = dirs[path];
      if (!names) throw new Error(`read directory ${path}: No such file or directory`);
      return names.map((name) => ({ name, isDirectory: `${path}/${name}` in dirs, isFile: !(`${path}/${name}` in dirs) }));
    },
    readManifestRootId: async (path) => manifests[path] ?? null,
  });
  await settle();
  return { explorer, storage, catalog, provider };
}

const names = (e: { entries: () => { name: string }[] }) => e.entries().map((x) => x.name);

describe('ExplorerController', () => {
  it('lists a root with folders first and hidden names left out; the search keeps ".." first', async () => {
    const { explorer, catalog } = await setup(['/Music']);
    await explorer.addRoot();
    expect(explorer.current()).toBe('/folders/Music');
    expect(names(explorer)).toEqual(['..', 'sub', 'b.flac', 'Daft Punk - One.mp3', 'notes.txt']);
    expect(explorer.selected()).toBe(1);
    expect(catalog.scanRoot).toHaveBeenCalledWith(expect.objectContaining({ rootId: 'id-1', mode: 'discover', path: '/Music' }));
    explorer.setSearch('  DAFT ');
    expect(names(explorer)).toEqual(['..', 'Daft Punk - One.mp3']);
    expect(explorer.selected()).toBe(1);
    explorer.setSearch('');
    await explorer.enter(explorer.entries()[1]!);
    expect(explorer.entries()[1]).toMatchObject({ name: 'x.wav', ref: '/Music/sub/x.wav', relPath: 'sub/x.wav', isAudio: true });
    await explorer.goUp();
    await explorer.goUp();
    await explorer.goUp();
    expect(explorer.currentView()).toBe('home');
  });

  it('adding a folder again (any letter case) keeps one root with the earlier id', async () => {
    const { explorer, storage } = await setup(['/Music', '/music']);
    await explorer.addRoot();
    await explorer.addRoot();
    expect(readRoots(storage).map((r) => [r.id, r.path])).toEqual([['id-1', '/music']]);
    expect(explorer.currentRootId()).toBe('id-1');
  });

  it('a copied folder whose manifest names a saved root gets a fresh id', async () => {
    const { explorer, storage } = await setup(['/Music', '/Other'], { '/Music': 'shared', '/Other': 'shared' });
    await explorer.addRoot();
    await explorer.addRoot();
    expect(readRoots(storage).map((r) => r.id)).toEqual(['shared', 'id-1']);
  });

  it('the libraries view selects its first library; removing the open root returns to the folders view', async () => {
    const { explorer } = await setup(['/Music']);
    await explorer.start();
    await explorer.enter({ name: 'libraries', isDirectory: true, isAudio: false, virtual: 'libraries' });
    expect(names(explorer)).toEqual(['..', 'All tracks']);
    expect(explorer.selectedEntry()?.name).toBe('All tracks');
    await explorer.addRoot();
    await explorer.removeRoot('id-1');
    expect(explorer.currentView()).toBe('folders');
    expect(names(explorer)).toEqual(['..']);
  });

  it('an upload above 256 MiB is a temporary root', async () => {
    const storage = memoryStorage();
    const big = (name: string) => ({ name, size: 150 * 1024 * 1024, webkitRelativePath: `Set/${name}` }) as unknown as File;
    const explorer = createExplorerController({
      provider: () => null,
      desktop: false,
      db: createExplorerDb({ indexedDB: new IDBFactory() }),
      storage,
      pickDirectoryFiles: async () => [big('a.mp3'), big('b.mp3')],
    });
    await explorer.addRoot();
    expect(explorer.roots()).toEqual([expect.objectContaining({ label: 'Set', persisted: false, state: 'ready' })]);
    expect(readRoots(storage)).toEqual([]);
    expect(names(explorer)).toEqual(['..', 'a.mp3', 'b.mp3']);
    expect((await explorer.fileFor(explorer.entries()[1]!.ref!))?.name).toBe('a.mp3');
  });
});
