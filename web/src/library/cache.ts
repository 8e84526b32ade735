// The library cache: items with their signature and location indexes, cached analyses, stored
// audio of browser roots and crates, in the page's indexed database `morv-library` (version 3), or
// in memory when there is none. Storage failures are logged and answered with the empty result.
//
// The panel's listing (items with the waveform-free summaries of their analyses) is kept in step
// at write time in a derived database (listing.ts), so a list of ten thousand tracks never loads
// ten thousand waveforms, nor reads twenty thousand records.

import { request } from './idb';
import {
  DirectListing,
  IdbListing,
  LISTING_DB,
  LISTING_DB_VERSION,
  LISTING_OBSOLETE_STORES,
  LISTING_STORES,
  MemoryListing,
  type Listing,
  type ListingRow,
  type ListingSource,
} from './listing';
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
  /** What the panel lists: every item, and the summary of each cached analysis. */
  listCatalog(): Promise<CatalogListing>;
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

export interface CatalogListing {
  items: LibraryItem[];
  summaries: Map<string, AnalysisSummary>;
}

export const LIBRARY_DB = 'morv-library';
export const LIBRARY_DB_VERSION = 3;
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
  readonly listing: Listing;
  close(): void;
}

class RequestFailed extends Error {}

class IdbTables implements Tables {
  readonly listing: Listing;

  constructor(
    private db: IDBDatabase,
    private warn: Warn,
    listing: (source: ListingSource) => Listing,
  ) {
    this.listing = listing(librarySource(this));
  }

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
  readonly listing = new MemoryListing();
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

// ---- reads of the library itself, for the cache and for the rebuilds of its listing

async function readItem(t: Tables, id: string) {
  return ((await t.run('get', ['items'], false, (tx) => tx.get('items', id), undefined)) as LibraryItem | undefined) ?? null;
}

async function readAnalysis(t: Tables, id: string) {
  return ((await t.run('get', ['analyses'], false, (tx) => tx.get('analyses', id), undefined)) as AnalysisRecord | undefined) ?? null;
}

async function readSummary(t: Tables, id: string) {
  const analysis = await readAnalysis(t, id);
  return analysis ? analysisSummary(analysis) : undefined;
}

function librarySource(t: Tables): ListingSource {
  const items = async () => (await t.run('getAll', ['items'], false, (tx) => tx.getAll('items'), [])) as LibraryItem[];
  return {
    items,
    all: async (known) => {
      const rows = new Map<string, ListingRow>();
      for (const item of await items()) rows.set(item.id, { item });
      const ids = await t.run('getAllKeys', ['analyses'], false, (tx) => tx.getAllKeys('analyses'), [] as string[]);
      for (const id of ids) {
        // One analysis at a time: each is read whole, waveforms and all.
        const summary = known.get(id)?.summary ?? (await readSummary(t, id));
        if (summary) rows.set(id, { ...rows.get(id), summary });
      }
      return rows;
    },
    one: async (id) => {
      const item = await readItem(t, id);
      const summary = await readSummary(t, id);
      return item || summary ? { ...(item ? { item } : {}), ...(summary ? { summary } : {}) } : undefined;
    },
  };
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
    return readItem(await this.tables, id);
  }

  /** Through the listing, whose few records read faster than every item's own. */
  async listItems() {
    return (await this.tables).listing.items();
  }

  /**
   * One transaction over the item and both indexes. A key of the previous version is removed only
   * while it still names this item: another item may have taken the signature or the place since.
   */
  async putItem(item: LibraryItem): Promise<void> {
    const write = () =>
      this.run(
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
          return true;
        },
        false,
      );
    await (await this.tables).listing.follow(item.id, write, (row) => ({ ...row, item }));
  }

  async deleteItem(id: string): Promise<void> {
    const write = () =>
      this.run(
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
          return true;
        },
        false,
      );
    await (await this.tables).listing.follow(id, write, () => undefined);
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
    return readAnalysis(await this.tables, id);
  }

  async putAnalysis(id: string, analysis: AnalysisRecord) {
    const write = () => this.run('put', ['analyses'], true, (tx) => tx.put('analyses', id, analysis).then(() => true), false);
    await (await this.tables).listing.follow(id, write, (row) => ({ ...row, summary: analysisSummary(analysis) }));
  }

  async deleteAnalysis(id: string) {
    const write = () => this.run('delete', ['analyses'], true, (tx) => tx.delete('analyses', id).then(() => true), false);
    await (await this.tables).listing.follow(id, write, (row) => (row?.item ? { item: row.item } : undefined));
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

  async listCatalog(): Promise<CatalogListing> {
    const rows = await (await this.tables).listing.rows();
    const out: CatalogListing = { items: [], summaries: new Map() };
    for (const [id, row] of rows) {
      if (row.item) out.items.push(row.item);
      if (row.summary) out.summaries.set(id, row.summary);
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
  /** Stores an upgrade removes (of a derived database's older layout). */
  drop?: readonly string[];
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
      for (const s of options.drop ?? []) if (db.objectStoreNames.contains(s)) db.deleteObjectStore(s);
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

export interface CacheOptions extends OpenOptions {
  uuid?: () => string;
  now?: () => number;
}

/** The cache over `morv-library`, or in memory when the database cannot be opened. */
export function createLibraryCache(options: CacheOptions = {}): LibraryCache {
  const warn = options.warn ?? consoleWarn;
  const open = (name: string, version: number, stores: readonly string[], drop?: readonly string[]) =>
    openDatabase(name, version, stores, { ...options, warn, label: 'morv-library', drop });
  const tables = (async (): Promise<Tables> => {
    const db = await open(LIBRARY_DB, LIBRARY_DB_VERSION, STORES);
    if (!db) return new MemoryTables();
    const listingDb = await open(LISTING_DB, LISTING_DB_VERSION, LISTING_STORES, LISTING_OBSOLETE_STORES);
    return new IdbTables(db, warn, (source) =>
      listingDb ? new IdbListing(listingDb, warn, source, options.schedule ?? realSchedule) : new DirectListing(source),
    );
  })();
  return new Cache(tables, options.uuid ?? randomUuid, options.now ?? Date.now);
}

/** A cache that lives in memory only (tests, and pages without an indexed database). */
export function createMemoryCache(options: { uuid?: () => string; now?: () => number } = {}): LibraryCache {
  return new Cache(Promise.resolve(new MemoryTables()), options.uuid ?? randomUuid, options.now ?? Date.now);
}
