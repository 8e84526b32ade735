// The saved root list (local storage `morva:explorer:roots`) and the `morva-explorer` database that
// keeps the browser's directory handles and snapshots of picked files.

import { openDatabase, type OpenOptions, type Warn } from './cache';
import { isPlainId, type RootManifest } from './sidecars';

export type RootBackend = 'path' | 'handle' | 'snapshot';

export interface LibraryRoot {
  id: string;
  label: string;
  backend: RootBackend;
  path?: string;
  savedAt?: number;
  lastUsedAt: number;
}

export const ROOTS_KEY = 'morva:explorer:roots';
const BACKENDS: readonly string[] = ['path', 'handle', 'snapshot'];

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readRoots(store: Storage | null = storage()): LibraryRoot[] {
  try {
    const v: unknown = JSON.parse(store?.getItem(ROOTS_KEY) ?? 'null');
    if (!Array.isArray(v)) return [];
    return v.filter(
      (r): r is LibraryRoot =>
        typeof r === 'object' && r !== null && typeof r.id === 'string' && typeof r.label === 'string' && BACKENDS.includes(r.backend),
    );
  } catch {
    return [];
  }
}

export function writeRoots(roots: readonly LibraryRoot[], store: Storage | null = storage()) {
  try {
    if (!store) throw new Error('no local storage');
    store.setItem(ROOTS_KEY, JSON.stringify(roots));
  } catch (e) {
    console.warn('explorer-roots: save failed', e);
  }
}

export function rootIdentity(r: Pick<LibraryRoot, 'backend' | 'label' | 'path'>): string {
  return r.backend === 'path' ? (r.path ?? r.label).toLowerCase() : r.label;
}

/** Replaces the entry of the same identity (keeping its id) or appends a copy. */
export function mergeRoot(roots: readonly LibraryRoot[], root: LibraryRoot): LibraryRoot[] {
  const key = rootIdentity(root);
  const at = roots.findIndex((r) => rootIdentity(r) === key);
  if (at < 0) return [...roots, { ...root }];
  return roots.map((r, i) => (i === at ? { ...root, id: r.id } : r));
}

export function mostRecentlyUsed(roots: readonly LibraryRoot[], ids: Iterable<string>): LibraryRoot | null {
  const wanted = new Set(ids);
  let best: LibraryRoot | null = null;
  for (const r of roots) if (wanted.has(r.id) && (!best || r.lastUsedAt > best.lastUsedAt)) best = r;
  return best;
}

/**
 * The id of a folder being added: its manifest's `rootId`, so the item files' locations stay valid,
 * unless that id is not a plain id or another saved root already uses it (a copied folder shares
 * its manifest); then a fresh one. The manifest itself is left as it is.
 */
export function rootIdForFolder(manifest: RootManifest | null, roots: readonly LibraryRoot[], path: string, uuid: () => string): string {
  const id = manifest?.rootId;
  if (!isPlainId(id)) return uuid();
  const holder = roots.find((r) => r.id === id);
  if (holder && rootIdentity(holder) !== path.toLowerCase()) return uuid();
  return id;
}

// ---- morva-explorer

export type ExplorerStore = 'handles' | 'snapshots';

export interface ExplorerDb {
  get(store: ExplorerStore, key: string): Promise<unknown>;
  keys(store: ExplorerStore): Promise<string[]>;
  put(store: ExplorerStore, key: string, value: unknown): Promise<boolean>;
  delete(store: ExplorerStore, key: string): Promise<void>;
}

export function createExplorerDb(options: OpenOptions = {}): ExplorerDb {
  const warn: Warn = options.warn ?? ((t, e) => console.warn(t, e));
  const db = openDatabase('morva-explorer', 1, ['handles', 'snapshots'], { ...options, warn, label: 'explorer-roots' });
  const run = async <T>(store: ExplorerStore, write: boolean, op: string, body: (s: IDBObjectStore) => IDBRequest, pick: (r: unknown) => T, fallback: T) => {
    const d = await db;
    if (!d) return fallback;
    return new Promise<T>((resolve) => {
      let t: IDBTransaction;
      let result = fallback;
      try {
        t = d.transaction(store, write ? 'readwrite' : 'readonly');
        const r = body(t.objectStore(store));
        r.onsuccess = () => (result = pick(r.result));
        r.onerror = (e) => {
          e.preventDefault();
          warn(`explorer-roots: ${op} failed`, r.error);
        };
      } catch (e) {
        warn(`explorer-roots: ${op} threw`, e);
        resolve(fallback);
        return;
      }
      t.oncomplete = () => resolve(result);
      t.onabort = () => {
        if (op === 'put') warn('explorer-roots: put aborted (quota?)', t.error);
        resolve(fallback);
      };
    });
  };
  return {
    get: (store, key) => run(store, false, 'get', (s) => s.get(key), (r) => r ?? null, null as unknown),
    keys: (store) => run(store, false, 'getAllKeys', (s) => s.getAllKeys(), (r) => (r as IDBValidKey[]).map(String), [] as string[]),
    put: (store, key, value) => run(store, true, 'put', (s) => s.put(value, key), () => true, false),
    delete: async (store, key) => void (await run(store, true, 'delete', (s) => s.delete(key), () => undefined, undefined)),
  };
}
