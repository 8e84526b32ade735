// The library's listing: every item with the waveform-free summary of its analysis, as the panel
// shows them. In the page's indexed database it lives in a second, derived database
// (`morv-library-summary`) that is kept in step with `morv-library` at write time and rebuilt
// from it whenever it cannot vouch for its rows. Its rows are grouped into a fixed number of
// buckets, each stored as one JSON text, so a listing of ten thousand tracks is one read of
// sixteen texts: the browser's cost of a read is mostly per record (records of a few kilobytes
// cost the most per byte) and per object it rebuilds, and parsing JSON rebuilds objects many
// times faster than the database's own deserialisation. Items are JSON already (their sidecars
// are), and summaries hold numbers and texts only.
//
// The two databases cannot share a transaction. Every write of the library therefore runs under
// one lock across the page's tabs and marks its item as pending before it writes; the mark is
// cleared together with the row afterwards. A mark left by a closed tab makes the next listing
// read that item from the library again.

import type { AnalysisSummary, Schedule, Warn } from './cache';
import { completion, request } from './idb';
import { randomUuid, type LibraryItem } from './records';

export const LISTING_DB = 'morv-library-summary';
export const LISTING_DB_VERSION = 2;
export const LISTING_STORES = ['rows', 'pending', 'meta'] as const;
/** The first version's one-record-per-summary store, dropped by the upgrade (it is rebuilt). */
export const LISTING_OBSOLETE_STORES = ['summaries'] as const;
export const LISTING_BUCKETS = 16;
const BUILT = 'built';

export interface ListingRow {
  item?: LibraryItem;
  summary?: AnalysisSummary;
}

/** How a write changes an item's row (undefined: the row goes). */
export type RowChange = (row: ListingRow | undefined) => ListingRow | undefined;

/** Reads the rows from the library itself. */
export interface ListingSource {
  /** Every row; `known` holds rows whose summaries may be taken instead of reading an analysis. */
  all(known: ReadonlyMap<string, ListingRow>): Promise<Map<string, ListingRow>>;
  one(id: string): Promise<ListingRow | undefined>;
  items(): Promise<LibraryItem[]>;
}

export interface Listing {
  /** Runs a write of the library (true when it was stored) and brings the item's row in step. */
  follow(id: string, write: () => Promise<boolean>, change: RowChange): Promise<void>;
  rows(): Promise<Map<string, ListingRow>>;
  items(): Promise<LibraryItem[]>;
}

const itemsOf = (rows: Map<string, ListingRow>) => [...rows.values()].flatMap((r) => (r.item ? [r.item] : []));

function applyChange(rows: Map<string, ListingRow>, id: string, change: RowChange) {
  const next = change(rows.get(id));
  if (next && (next.item || next.summary)) rows.set(id, next);
  else rows.delete(id);
}

/** The listing of a cache held in memory: always in step, nothing to rebuild. */
export class MemoryListing implements Listing {
  private all = new Map<string, ListingRow>();

  async follow(id: string, write: () => Promise<boolean>, change: RowChange) {
    if (await write()) applyChange(this.all, id, change);
  }

  async rows() {
    return new Map(this.all);
  }

  async items() {
    return itemsOf(this.all);
  }
}

/** Without a listing database every listing reads the library. */
export class DirectListing implements Listing {
  constructor(private source: ListingSource) {}

  async follow(_id: string, write: () => Promise<boolean>) {
    await write();
  }

  rows() {
    return this.source.all(new Map());
  }

  items() {
    return this.source.items();
  }
}

// ---- the lock every writer of the listing database takes

const localLocks = new Map<string, Promise<unknown>>();

/**
 * Runs `fn` alone among the holders of `name`: across tabs through the page's lock manager, or
 * within this page where there is none.
 */
export function exclusive<T>(name: string, fn: () => Promise<T>): Promise<T> {
  const locks = (globalThis.navigator as { locks?: LockManager } | undefined)?.locks;
  // The lock manager's result type nests the callback's promise; awaiting flattens it.
  if (locks) return locks.request(name, fn).then((r) => r);
  const run = (localLocks.get(name) ?? Promise.resolve()).then(fn);
  localLocks.set(name, run.catch(() => {}));
  return run;
}

/** FNV-1a of the id: an item's bucket stays the same across tabs and sessions. */
export function bucketOf(id: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < id.length; i += 1) h = Math.imul(h ^ id.charCodeAt(i), 0x01000193);
  return (h >>> 0) % LISTING_BUCKETS;
}

type Bucket = Map<string, ListingRow>;

/** A bucket's stored form: the JSON text of its [id, row] pairs. */
const readBucket = (text: unknown): Bucket => (typeof text === 'string' ? new Map(JSON.parse(text) as [string, ListingRow][]) : new Map());
const bucketText = (b: Bucket) => JSON.stringify([...b]);

interface Snapshot {
  rows: Map<string, ListingRow>;
  pending: string[];
  built: boolean;
}

/** This page's writes whose rows are not stored yet, by item. */
interface Unsettled {
  /** The mark this page's latest write of the item left. */
  token: string;
  /** The changes of this page's writes since the row was last stored, in order. */
  changes: RowChange[];
  /** False when another page's write came between: the row is then read from the library. */
  chained: boolean;
}

export const FLUSH_MS = 500;

/** The listing in the derived database. */
export class IdbListing implements Listing {
  /** Set after a mark could not be written: this page then lists from the library. */
  private off = false;
  /** Owned by this page; entries move out only while the lock is held. */
  private unsettled = new Map<string, Unsettled>();
  private cancelFlush: (() => void) | null = null;

  constructor(
    private db: IDBDatabase,
    private warn: Warn,
    private source: ListingSource,
    private schedule: Schedule,
  ) {}

  /**
   * The mark goes down before the library write, under the lock; the row follows in a batch a
   * little later (or at the next listing), so a scan's thousands of writes rewrite each bucket
   * a few times rather than once per write.
   */
  async follow(id: string, write: () => Promise<boolean>, change: RowChange) {
    if (this.off) {
      await write();
      return;
    }
    await exclusive(LISTING_DB, async () => {
      const token = randomUuid();
      const before = await this.mark(id, token);
      if (before === false) {
        await this.turnOff();
        await write();
        return;
      }
      const stored = await write();
      const held = this.unsettled.get(id);
      const chained = held ? held.chained && before === held.token : before === undefined;
      // A write that did not reach the library left it as it was, and so the row.
      const changes = chained && held ? held.changes : [];
      this.unsettled.set(id, { token, changes: stored ? [...changes, change] : changes, chained });
    });
    this.cancelFlush ??= this.schedule(() => {
      this.cancelFlush = null;
      void exclusive(LISTING_DB, () => this.flush());
    }, FLUSH_MS);
  }

  async items() {
    return this.off ? this.source.items() : itemsOf(await this.rows());
  }

  async rows() {
    const source = this.source;
    const snap = this.off ? null : await this.snapshot();
    if (!snap) return source.all(new Map());
    if (snap.built && snap.pending.length === 0 && this.unsettled.size === 0) return snap.rows;
    // Marks seen while holding the lock, once this page's rows are stored, belong to no
    // running write: they are repaired from the library.
    return exclusive(LISTING_DB, async () => {
      await this.flush();
      const s = await this.snapshot();
      if (!s) return source.all(new Map());
      if (!s.built) {
        const rows = await source.all(s.rows);
        await this.replace(rows);
        return rows;
      }
      if (s.pending.length > 0) {
        const repaired = new Map<string, ListingRow | undefined>();
        for (const id of s.pending) repaired.set(id, await source.one(id));
        for (const [id, row] of repaired) applyChange(s.rows, id, () => row);
        await this.store(repaired, new Map());
      }
      return s.rows;
    });
  }

  // ---- the transactions

  private async snapshot(): Promise<Snapshot | null> {
    try {
      const t = this.db.transaction([...LISTING_STORES], 'readonly');
      const [buckets, pending, built] = await Promise.all([
        request(t.objectStore('rows').getAll()),
        request(t.objectStore('pending').getAllKeys()),
        request(t.objectStore('meta').get(BUILT)),
      ]);
      const rows = new Map<string, ListingRow>();
      for (const text of buckets) for (const [id, row] of readBucket(text)) rows.set(id, row);
      return { rows, pending: pending.map(String), built: built === true };
    } catch (e) {
      this.warn('morv-library: summary failed', e);
      return null;
    }
  }

  /** Puts the write's mark; answers the mark it replaced (undefined: none), or false on failure. */
  private async mark(id: string, token: string): Promise<unknown> {
    try {
      const t = this.db.transaction('pending', 'readwrite');
      const marks = t.objectStore('pending');
      const before = await request(marks.get(id));
      marks.put(token, id);
      await completion(t);
      return before ?? undefined;
    } catch (e) {
      this.warn('morv-library: summary failed', e);
      return false;
    }
  }

  /** Stores the rows of this page's writes. Call with the lock held. */
  private async flush() {
    this.cancelFlush?.();
    this.cancelFlush = null;
    if (this.unsettled.size === 0) return;
    const batch = this.unsettled;
    this.unsettled = new Map();
    const reread = new Map<string, ListingRow | undefined>();
    const chains = new Map<string, Unsettled>();
    for (const [id, u] of batch) {
      if (u.chained) chains.set(id, u);
      else reread.set(id, undefined);
    }
    // The lock keeps every writer out, so what the library holds now stays until the rows are in.
    for (const id of reread.keys()) reread.set(id, await this.source.one(id));
    await this.store(reread, chains, batch);
  }

  /**
   * One transaction: rows set outright (`rows`) or changed (`chains`), and their marks removed.
   * With `tokens`, an item whose mark is no longer that token was written again by another page
   * (or repaired already), which settles it: it is left alone.
   */
  private async store(rows: Map<string, ListingRow | undefined>, chains: Map<string, Unsettled>, tokens?: Map<string, Unsettled>) {
    try {
      const t = this.db.transaction(['rows', 'pending'], 'readwrite');
      const store = t.objectStore('rows');
      const marks = t.objectStore('pending');
      const ids = [...rows.keys(), ...chains.keys()];
      const current = tokens ? await Promise.all(ids.map((id) => request(marks.get(id)))) : [];
      const buckets = new Map<number, Bucket>();
      const bucket = async (id: string) => {
        const key = bucketOf(id);
        let b = buckets.get(key);
        if (!b) buckets.set(key, (b = readBucket(await request(store.get(key)))));
        return b;
      };
      for (const [i, id] of ids.entries()) {
        if (tokens && current[i] !== tokens.get(id)?.token) continue;
        const b = await bucket(id);
        const chain = chains.get(id);
        if (chain) for (const change of chain.changes) applyChange(b, id, change);
        else applyChange(b, id, () => rows.get(id));
        marks.delete(id);
      }
      for (const [key, b] of buckets) store.put(bucketText(b), key);
      await completion(t);
    } catch (e) {
      this.warn('morv-library: summary failed', e);
    }
  }

  private async replace(all: Map<string, ListingRow>) {
    try {
      const t = this.db.transaction([...LISTING_STORES], 'readwrite');
      const buckets = new Map<number, Bucket>();
      for (const [id, row] of all) {
        const key = bucketOf(id);
        let b = buckets.get(key);
        if (!b) buckets.set(key, (b = new Map()));
        b.set(id, row);
      }
      t.objectStore('rows').clear();
      t.objectStore('pending').clear();
      for (const [key, b] of buckets) t.objectStore('rows').put(bucketText(b), key);
      t.objectStore('meta').put(true, BUILT);
      await completion(t);
    } catch (e) {
      this.warn('morv-library: summary failed', e);
    }
  }

  /** A write the listing cannot follow: the next session rebuilds it, this one reads the library. */
  private async turnOff() {
    this.off = true;
    try {
      const t = this.db.transaction('meta', 'readwrite');
      t.objectStore('meta').delete(BUILT);
      await completion(t);
    } catch (e) {
      this.warn('morv-library: summary failed', e);
    }
  }
}
