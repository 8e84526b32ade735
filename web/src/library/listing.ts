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
// one lock across the page's tabs and marks its item as pending before it writes, and clears the
// mark together with the row afterwards; a mark left by a closed tab or a failed write makes the
// next listing read that item from the library again.

import type { AnalysisSummary, Warn } from './cache';
import { completion, request } from './idb';
import type { LibraryItem } from './records';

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
}

export interface Listing {
  /** Runs a write of the library (true when it was stored) and brings the item's row in step. */
  follow(id: string, write: () => Promise<boolean>, change: RowChange): Promise<void>;
  rows(source: ListingSource): Promise<Map<string, ListingRow>>;
}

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
}

/** Without a listing database every listing reads the library. */
export const directListing: Listing = {
  follow: async (_id, write) => void (await write()),
  rows: (source) => source.all(new Map()),
};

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

/** The listing in the derived database. */
export class IdbListing implements Listing {
  /** Set after a mark could not be written: this page then lists from the library. */
  private off = false;

  constructor(
    private db: IDBDatabase,
    private warn: Warn,
  ) {}

  async follow(id: string, write: () => Promise<boolean>, change: RowChange) {
    if (this.off) {
      await write();
      return;
    }
    await exclusive(LISTING_DB, async () => {
      if (!(await this.mark(id))) {
        await this.turnOff();
        await write();
        return;
      }
      const stored = await write();
      // A write that did not reach the library left it as it was, and so the row.
      await this.settle(id, stored ? change : (row) => row);
    });
  }

  async rows(source: ListingSource) {
    const snap = this.off ? null : await this.snapshot();
    if (!snap) return source.all(new Map());
    if (snap.built && snap.pending.length === 0) return snap.rows;
    // Marks seen while holding the lock belong to no running write: repair them.
    return exclusive(LISTING_DB, async () => {
      const s = await this.snapshot();
      if (!s) return source.all(new Map());
      if (!s.built) {
        const rows = await source.all(s.rows);
        await this.replace(rows);
        return rows;
      }
      for (const id of s.pending) {
        const row = await source.one(id);
        applyChange(s.rows, id, () => row);
        await this.settle(id, () => row);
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

  private async mark(id: string): Promise<boolean> {
    try {
      const t = this.db.transaction('pending', 'readwrite');
      t.objectStore('pending').put(true, id);
      await completion(t);
      return true;
    } catch (e) {
      this.warn('morv-library: summary failed', e);
      return false;
    }
  }

  /** The row's bucket and the mark change together; a failure keeps the mark for a repair. */
  private async settle(id: string, change: RowChange) {
    try {
      const t = this.db.transaction(['rows', 'pending'], 'readwrite');
      const rows = t.objectStore('rows');
      const key = bucketOf(id);
      const bucket = readBucket(await request(rows.get(key)));
      applyChange(bucket, id, change);
      rows.put(bucketText(bucket), key);
      t.objectStore('pending').delete(id);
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
