// The library cache: items with their signature and location indexes, cached analyses, stored
// audio of browser roots and crates, in the page's indexed database `morv-library` (version 3), or
// in memory when there is none. Storage failures are logged and answered with the empty result.
//
// Listings of analyses read waveform-free summaries from a second, derived database
// (`morv-library-summary`) that is rebuilt from the analyses whenever it lacks a row, so a list of
// ten thousand tracks never loads ten thousand waveforms.

import { locationKey, randomUuid, type Crate, type LibraryItem } from './records';

export type AnalysisRecord = Record<string, unknown>;
/** An analysis without its large arrays (peaks, bands, grids, sections). */
export type AnalysisSummary = Record<string, unknown>;

export interface LibraryCache {
  getItem(id: string): Promise<LibraryItem | null>;
  listItems(): Promise<LibraryItem[]>;
  putItem(item: LibraryItem): Promise<void>;
  deleteItem(id: string): Promise<void>;
  getBySignature(value: string): Promise<LibraryItem | null>;
  getByLocation(rootId: string, relPath: string): Promise<LibraryItem | null>;
  getAnalysis(id: string): Promise<AnalysisRecord | null>;
  putAnalysis(id: string, analysis: AnalysisRecord): Promise<void>;
  deleteAnalysis(id: string): Promise<void>;
  listAnalyses(): Promise<Map<string, AnalysisRecord>>;
  listAnalysisSummaries(): Promise<Map<string, AnalysisSummary>>;
  putBlob(id: string, file: Blob): Promise<void>;
  getBlob(id: string): Promise<Blob | null>;
  hasBlob(id: string): Promise<boolean>;
  listBlobIds(): Promise<string[]>;
  deleteBlob(id: string): Promise<void>;
  listCrates(): Promise<Crate[]>;
  getCrate(id: string): Promise<Crate | null>;
  createCrate(name: string): Promise<Crate>;
  renameCrate(id: string, name: string): Promise<void>;
  deleteCrate(id: string): Promise<void>;
  addTrackToCrate(crateId: string, itemId: string): Promise<void>;
  addTracksToCrate(crateId: string, itemIds: readonly string[]): Promise<void>;
  removeTrackFromCrate(crateId: string, itemId: string): Promise<void>;
  cratesForTrack(itemId: string): Promise<string[]>;
  close(): void;
}

export const LIBRARY_DB = 'morv-library';
export const LIBRARY_DB_VERSION = 3;
export const SUMMARY_DB = 'morv-library-summary';
export const OPEN_TIMEOUT_MS = 5000;

type StoreName = 'items' | 'signatures' | 'locations' | 'analyses' | 'blobs' | 'crates';
const STORES: readonly StoreName[] = ['items', 'signatures', 'locations', 'analyses', 'blobs', 'crates'];
const INDEX_STORES: StoreName[] = ['items', 'signatures', 'locations'];

export function analysisSummary(analysis: AnalysisRecord): AnalysisSummary {
  const out: AnalysisSummary = {};
  for (const [k, v] of Object.entries(analysis)) if (!Array.isArray(v) && !ArrayBuffer.isView(v)) out[k] = v;
  return out;
}

export type Warn = (text: string, error?: unknown) => void;
const consoleWarn: Warn = (text, error) => console.warn(text, error);

/** A scheduled call and how to cancel it; tests pass their own clock. */
export type Schedule = (fn: () => void, ms: number) => () => void;
export const realSchedule: Schedule = (fn, ms) => {
  const t = setTimeout(fn, ms);
  return () => clearTimeout(t);
};

// ---- the store layer both back ends share

interface Tx {
  get(store: StoreName, key: string): Promise<unknown>;
  getAll(store: StoreName): Promise<unknown[]>;
  getAllKeys(store: StoreName): Promise<string[]>;
  count(store: StoreName, key?: string): Promise<number>;
  put(store: StoreName, key: string, value: unknown): Promise<void>;
  delete(store: StoreName, key: string): Promise<void>;
}

type Op = 'get' | 'put' | 'delete' | 'getAll' | 'getAllKeys' | 'blob count';

interface Tables {
  run<T>(op: Op, stores: StoreName[], write: boolean, body: (tx: Tx) => Promise<T>, fallback: T): Promise<T>;
  summaries?: SummaryTable;
  close(): void;
}

interface SummaryTable {
  all(): Promise<Map<string, AnalysisSummary>>;
  put(id: string, s: AnalysisSummary): Promise<void>;
  delete(id: string): Promise<void>;
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = (e) => {
      e.preventDefault();
      reject(r.error ?? new Error('request failed'));
    };
  });
}

class RequestFailed extends Error {}

class IdbTables implements Tables {
  constructor(
    private db: IDBDatabase,
    private warn: Warn,
    readonly summaries: SummaryTable | undefined,
  ) {}

  async run<T>(op: Op, stores: StoreName[], write: boolean, body: (tx: Tx) => Promise<T>, fallback: T): Promise<T> {
    let t: IDBTransaction;
    try {
      t = this.db.transaction(stores, write ? 'readwrite' : 'readonly');
    } catch (e) {
      this.warn(`morv-library: ${op} threw`, e);
      return fallback;
    }
    const done = new Promise<'complete' | 'abort'>((resolve) => {
      t.oncomplete = () => resolve('complete');
      t.onabort = () => resolve('abort');
    });
    const wrap = <R>(r: () => IDBRequest<R>) =>
      request(r()).catch((e) => {
        throw new RequestFailed(String(e), { cause: e });
      });
    const tx: Tx = {
      get: (s, k) => wrap(() => t.objectStore(s).get(k)),
      getAll: (s) => wrap(() => t.objectStore(s).getAll()),
      getAllKeys: (s) => wrap(() => t.objectStore(s).getAllKeys()).then((keys) => keys.map(String)),
      count: (s, k) => wrap(() => (k === undefined ? t.objectStore(s).count() : t.objectStore(s).count(k))),
      put: (s, k, v) => wrap(() => t.objectStore(s).put(v, k)).then(() => undefined),
      delete: (s, k) => wrap(() => t.objectStore(s).delete(k)).then(() => undefined),
    };
    let result: T;
    try {
      result = await body(tx);
    } catch (e) {
      try {
        t.abort();
      } catch {
        // already finished
      }
      const cause = e instanceof RequestFailed ? e.cause : e;
      this.warn(`morv-library: ${op} ${e instanceof RequestFailed ? 'failed' : 'threw'}`, cause);
      return fallback;
    }
    if ((await done) === 'abort') {
      if (op === 'put') this.warn('morv-library: put aborted (quota?)', t.error);
      return fallback;
    }
    return result;
  }

  close() {
    this.db.close();
  }
}

class MemoryTables implements Tables {
  private maps = new Map<StoreName, Map<string, unknown>>(STORES.map((s) => [s, new Map()]));
  private summaryRows = new Map<string, AnalysisSummary>();
  readonly summaries: SummaryTable = {
    all: async () => new Map(this.summaryRows),
    put: async (id, s) => void this.summaryRows.set(id, s),
    delete: async (id) => void this.summaryRows.delete(id),
  };
  private queue: Promise<unknown> = Promise.resolve();

  run<T>(_op: Op, _stores: StoreName[], _write: boolean, body: (tx: Tx) => Promise<T>, fallback: T): Promise<T> {
    const m = (s: StoreName) => this.maps.get(s)!;
    const tx: Tx = {
      get: async (s, k) => m(s).get(k),
      getAll: async (s) => [...m(s).values()],
      getAllKeys: async (s) => [...m(s).keys()],
      count: async (s, k) => (k === undefined ? m(s).size : m(s).has(k) ? 1 : 0),
      put: async (s, k, v) => void m(s).set(k, v),
      delete: async (s, k) => void m(s).delete(k),
    };
    // One operation at a time, like the database's transactions over the same stores.
    const next = this.queue.then(() => body(tx)).catch(() => fallback);
    this.queue = next;
    return next;
  }

  close() {}
}

// ---- the cache's logic, once for both back ends

class Cache implements LibraryCache {
  constructor(
    private tables: Promise<Tables>,
    private uuid: () => string,
    private now: () => number,
  ) {}

  private async run<T>(op: Op, stores: StoreName[], write: boolean, body: (tx: Tx) => Promise<T>, fallback: T): Promise<T> {
    return (await this.tables).run(op, stores, write, body, fallback);
  }

  async getItem(id: string) {
    return ((await this.run('get', ['items'], false, (tx) => tx.get('items', id), undefined)) as LibraryItem | undefined) ?? null;
  }

  async listItems() {
    return (await this.run('getAll', ['items'], false, (tx) => tx.getAll('items'), [])) as LibraryItem[];
  }

  /**
   * One transaction over the item and both indexes. A key of the previous version is removed only
   * while it still names this item: another item may have taken the signature or the place since.
   */
  putItem(item: LibraryItem): Promise<void> {
    return this.run(
      'put',
      INDEX_STORES,
      true,
      async (tx) => {
        const prev = (await tx.get('items', item.id)) as LibraryItem | undefined;
        const keys = new Set(item.locations.map((l) => locationKey(l.rootId, l.relPath)));
        if (prev) {
          const stale = prev.locations.map((l) => locationKey(l.rootId, l.relPath)).filter((k) => !keys.has(k));
          for (const k of stale) await deleteIfNames(tx, 'locations', k, item.id);
          if (prev.signature && prev.signature.value !== item.signature?.value)
            await deleteIfNames(tx, 'signatures', prev.signature.value, item.id);
        }
        await tx.put('items', item.id, item);
        if (item.signature) await tx.put('signatures', item.signature.value, item.id);
        for (const k of keys) await tx.put('locations', k, item.id);
      },
      undefined,
    );
  }

  async deleteItem(id: string): Promise<void> {
    await this.run(
      'delete',
      [...INDEX_STORES, 'analyses', 'blobs'],
      true,
      async (tx) => {
        const prev = (await tx.get('items', id)) as LibraryItem | undefined;
        if (prev) {
          if (prev.signature) await deleteIfNames(tx, 'signatures', prev.signature.value, id);
          for (const l of prev.locations) await deleteIfNames(tx, 'locations', locationKey(l.rootId, l.relPath), id);
        }
        await tx.delete('items', id);
        await tx.delete('analyses', id);
        await tx.delete('blobs', id);
      },
      undefined,
    );
    await (await this.tables).summaries?.delete(id);
    for (const crate of await this.listCrates()) {
      if (crate.itemIds.includes(id)) await this.putCrate({ ...crate, itemIds: crate.itemIds.filter((x) => x !== id) });
    }
  }

  private async byIndex(store: StoreName, key: string) {
    const id = (await this.run('get', [store], false, (tx) => tx.get(store, key), undefined)) as string | undefined;
    return id === undefined ? null : this.getItem(id);
  }

  getBySignature(value: string) {
    return this.byIndex('signatures', value);
  }

  getByLocation(rootId: string, relPath: string) {
    return this.byIndex('locations', locationKey(rootId, relPath));
  }

  async getAnalysis(id: string) {
    return ((await this.run('get', ['analyses'], false, (tx) => tx.get('analyses', id), undefined)) as AnalysisRecord | undefined) ?? null;
  }

  async putAnalysis(id: string, analysis: AnalysisRecord) {
    await this.run('put', ['analyses'], true, (tx) => tx.put('analyses', id, analysis), undefined);
    await (await this.tables).summaries?.put(id, analysisSummary(analysis));
  }

  async deleteAnalysis(id: string) {
    await this.run('delete', ['analyses'], true, (tx) => tx.delete('analyses', id), undefined);
    await (await this.tables).summaries?.delete(id);
  }

  listAnalyses() {
    return this.run(
      'getAll',
      ['analyses'],
      false,
      async (tx) => {
        const [keys, values] = await Promise.all([tx.getAllKeys('analyses'), tx.getAll('analyses')]);
        const out = new Map<string, AnalysisRecord>();
        keys.forEach((k, i) => {
          if (values[i]) out.set(k, values[i] as AnalysisRecord);
        });
        return out;
      },
      new Map<string, AnalysisRecord>(),
    );
  }

  /** Summaries of every cached analysis; rows the summary database lacks are rebuilt one by one. */
  async listAnalysisSummaries() {
    const tables = await this.tables;
    const keys = await this.run('getAllKeys', ['analyses'], false, (tx) => tx.getAllKeys('analyses'), [] as string[]);
    const out = new Map<string, AnalysisSummary>();
    const have = tables.summaries ? await tables.summaries.all() : new Map<string, AnalysisSummary>();
    for (const id of keys) {
      const s = have.get(id);
      if (s) {
        out.set(id, s);
        continue;
      }
      const analysis = await this.getAnalysis(id);
      if (!analysis) continue;
      const summary = analysisSummary(analysis);
      out.set(id, summary);
      await tables.summaries?.put(id, summary);
    }
    return out;
  }

  async putBlob(id: string, file: Blob) {
    await this.run('put', ['blobs'], true, (tx) => tx.put('blobs', id, file), undefined);
  }

  async getBlob(id: string) {
    return ((await this.run('get', ['blobs'], false, (tx) => tx.get('blobs', id), undefined)) as Blob | undefined) ?? null;
  }

  async hasBlob(id: string) {
    return (await this.run('blob count', ['blobs'], false, (tx) => tx.count('blobs', id), 0)) > 0;
  }

  listBlobIds() {
    return this.run('getAllKeys', ['blobs'], false, (tx) => tx.getAllKeys('blobs'), [] as string[]);
  }

  async deleteBlob(id: string) {
    await this.run('delete', ['blobs'], true, (tx) => tx.delete('blobs', id), undefined);
  }

  async listCrates() {
    const crates = (await this.run('getAll', ['crates'], false, (tx) => tx.getAll('crates'), [])) as Crate[];
    return crates.sort((a, b) => a.createdAt - b.createdAt || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  }

  async getCrate(id: string) {
    return ((await this.run('get', ['crates'], false, (tx) => tx.get('crates', id), undefined)) as Crate | undefined) ?? null;
  }

  private async putCrate(crate: Crate) {
    await this.run('put', ['crates'], true, (tx) => tx.put('crates', crate.id, crate), undefined);
  }

  async createCrate(name: string) {
    const crate: Crate = { id: this.uuid(), name, createdAt: this.now(), itemIds: [] };
    await this.putCrate(crate);
    return crate;
  }

  async renameCrate(id: string, name: string) {
    const crate = await this.getCrate(id);
    if (crate && crate.name !== name) await this.putCrate({ ...crate, name });
  }

  async deleteCrate(id: string) {
    await this.run('delete', ['crates'], true, (tx) => tx.delete('crates', id), undefined);
  }

  addTrackToCrate(crateId: string, itemId: string) {
    return this.addTracksToCrate(crateId, [itemId]);
  }

  async addTracksToCrate(crateId: string, itemIds: readonly string[]) {
    if (itemIds.length === 0) return;
    const crate = await this.getCrate(crateId);
    if (!crate) return;
    const ids = [...crate.itemIds];
    for (const id of itemIds) if (!ids.includes(id)) ids.push(id);
    if (ids.length !== crate.itemIds.length) await this.putCrate({ ...crate, itemIds: ids });
  }

  async removeTrackFromCrate(crateId: string, itemId: string) {
    const crate = await this.getCrate(crateId);
    if (crate?.itemIds.includes(itemId)) await this.putCrate({ ...crate, itemIds: crate.itemIds.filter((x) => x !== itemId) });
  }

  async cratesForTrack(itemId: string) {
    return (await this.listCrates()).filter((c) => c.itemIds.includes(itemId)).map((c) => c.id);
  }

  close() {}
}

async function deleteIfNames(tx: Tx, store: StoreName, key: string, id: string) {
  if ((await tx.get(store, key)) === id) await tx.delete(store, key);
}

// ---- opening

export interface OpenOptions {
  indexedDB?: IDBFactory | null;
  warn?: Warn;
  schedule?: Schedule;
  /** The prefix of the open warnings ("morv-library" or "explorer-roots"). */
  label?: string;
}

/**
 * Opens (creating the missing stores) or answers null: without a database, on failure, or when the
 * open is still blocked by another tab after `OPEN_TIMEOUT_MS`. The connection closes itself when
 * another tab asks for a newer version.
 */
export function openDatabase(
  name: string,
  version: number,
  stores: readonly string[],
  options: OpenOptions,
): Promise<IDBDatabase | null> {
  const factory = options.indexedDB === undefined ? globalThis.indexedDB : options.indexedDB;
  const warn = options.warn ?? consoleWarn;
  const label = options.label ?? name;
  const schedule = options.schedule ?? realSchedule;
  if (!factory) return Promise.resolve(null);
  return new Promise((resolve) => {
    let settled = false;
    let cancelTimer = () => {};
    const settle = (db: IDBDatabase | null) => {
      if (settled) {
        db?.close();
        return;
      }
      settled = true;
      cancelTimer();
      resolve(db);
    };
    let req: IDBOpenDBRequest;
    try {
      req = factory.open(name, version);
    } catch (e) {
      warn(`${label}: open threw`, e);
      settle(null);
      return;
    }
    cancelTimer = schedule(() => {
      if (settled) return;
      warn(`${label}: open failed`, new Error(`blocked for ${OPEN_TIMEOUT_MS / 1000} s by another tab`));
      settle(null);
    }, OPEN_TIMEOUT_MS);
    req.onupgradeneeded = () => {
      const db = req.result;
      for (const s of stores) if (!db.objectStoreNames.contains(s)) db.createObjectStore(s);
    };
    req.onsuccess = () => {
      const db = req.result;
      db.onversionchange = () => db.close();
      settle(db);
    };
    req.onerror = (e) => {
      e.preventDefault();
      if (!settled) warn(`${label}: open failed`, req.error);
      settle(null);
    };
  });
}

function summaryTable(db: IDBDatabase, warn: Warn): SummaryTable {
  const tx = async <T>(write: boolean, body: (s: IDBObjectStore) => IDBRequest<T>, fallback: T): Promise<T> => {
    try {
      return await request(body(db.transaction('summaries', write ? 'readwrite' : 'readonly').objectStore('summaries')));
    } catch (e) {
      warn('morv-library: summary failed', e);
      return fallback;
    }
  };
  return {
    async all() {
      const [keys, values] = await Promise.all([tx(false, (s) => s.getAllKeys(), []), tx(false, (s) => s.getAll(), [])]);
      const out = new Map<string, AnalysisSummary>();
      keys.forEach((k, i) => out.set(String(k), values[i] as AnalysisSummary));
      return out;
    },
    put: async (id, s) => void (await tx<IDBValidKey>(true, (st) => st.put(s, id), id)),
    delete: async (id) => void (await tx(true, (st) => st.delete(id), undefined)),
  };
}

export interface CacheOptions extends OpenOptions {
  uuid?: () => string;
  now?: () => number;
}

/** The cache over `morv-library`, or in memory when the database cannot be opened. */
export function createLibraryCache(options: CacheOptions = {}): LibraryCache {
  const warn = options.warn ?? consoleWarn;
  const open = (name: string, version: number, stores: readonly string[]) =>
    openDatabase(name, version, stores, { ...options, warn, label: 'morv-library' });
  const tables = (async (): Promise<Tables> => {
    const db = await open(LIBRARY_DB, LIBRARY_DB_VERSION, STORES);
    if (!db) return new MemoryTables();
    const summaries = await open(SUMMARY_DB, 1, ['summaries']);
    return new IdbTables(db, warn, summaries ? summaryTable(summaries, warn) : undefined);
  })();
  return new Cache(tables, options.uuid ?? randomUuid, options.now ?? Date.now);
}

/** A cache that lives in memory only (tests, and pages without an indexed database). */
export function createMemoryCache(options: { uuid?: () => string; now?: () => number } = {}): LibraryCache {
  return new Cache(Promise.resolve(new MemoryTables()), options.uuid ?? randomUuid, options.now ?? Date.now);
}
