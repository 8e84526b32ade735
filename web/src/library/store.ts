// The library store: owns the cache and the sidecar writing. It binds roots to their ports, runs
// scans, creates entries for loaded tracks, applies debounced edits and writes every changed item
// back to the cache and to the sidecar folders of the roots that hold its file.

import { realSchedule, type AnalysisRecord, type LibraryCache, type Schedule } from './cache';
import { emptyMarkers, randomUuid, trimmedTag, withTags, type ItemSignature, type LibraryItem, type TrackTags } from './records';
import { scanRoot as runScan, type ScanProgress } from './scan';
import {
  acquireLease,
  deleteItemSidecar,
  ensureRootManifest,
  LEASE_RENEW_MS,
  releaseLease,
  renewLease,
  writeItemSidecar,
  type LeaseAnswer,
  type LibraryPort,
} from './sidecars';

export type RootRef = { kind: 'path'; path: string } | { kind: 'handle'; handle: null };
export type ItemEdit = (item: LibraryItem) => LibraryItem;

export interface LibraryStoreOptions {
  cache: LibraryCache;
  now?: () => number;
  uuid?: () => string;
  debounceMs?: number;
  onWarn?: (text: string) => void;
  onFlushed?: (itemId: string) => void;
  schedule?: Schedule;
}

export interface ScanRequest {
  readOnly?: boolean;
  isCancelled?: () => boolean;
  yieldGate?: () => Promise<void>;
  onProgress?: (p: ScanProgress) => void;
  mode?: string;
}

export interface NewEntry {
  signature: ItemSignature | null;
  size: number;
  rootId?: string | null;
  relPath?: string | null;
  tags?: TrackTags | null;
  name: string;
  duration: number;
}

interface Binding {
  rootRef: RootRef;
  port: LibraryPort<RootRef>;
}

interface Queue {
  pending: ItemEdit[];
  cancelTimer: (() => void) | null;
  /** The running drain; later edits join it, and a flush waits for it. */
  inFlight: Promise<void> | null;
}

export class LibraryStore {
  /** Drawn once; every lease of this store carries it. */
  readonly identity: string;
  private readonly cache: LibraryCache;
  private readonly now: () => number;
  private readonly uuid: () => string;
  private readonly debounceMs: number;
  private readonly warn: (text: string) => void;
  private readonly onFlushed: (id: string) => void;
  private readonly schedule: Schedule;
  private bindings = new Map<string, Binding>();
  private rootState = new Map<string, 'ready' | 'readonly'>();
  /** When this store last wrote the lease of each "ready" root. */
  private leaseAt = new Map<string, number>();
  private queues = new Map<string, Queue>();
  private closed = false;

  constructor(o: LibraryStoreOptions) {
    this.cache = o.cache;
    this.now = o.now ?? Date.now;
    this.uuid = o.uuid ?? randomUuid;
    this.debounceMs = o.debounceMs ?? 1000;
    this.warn = o.onWarn ?? ((t) => console.warn(`morv-library: ${t}`));
    this.onFlushed = o.onFlushed ?? (() => {});
    this.schedule = o.schedule ?? realSchedule;
    this.identity = this.uuid();
  }

  bindRoot(rootId: string, rootRef: RootRef, port: LibraryPort<RootRef>) {
    this.bindings.set(rootId, { rootRef, port });
  }

  async scanRoot(rootId: string, options: ScanRequest = {}): Promise<ScanProgress | null> {
    const b = this.bindings.get(rootId);
    if (this.closed || !b) return null;
    return runScan({
      port: b.port,
      root: b.rootRef,
      rootId,
      cache: this.cache,
      identity: this.identity,
      readOnly: options.readOnly ?? this.rootState.get(rootId) === 'readonly',
      isCancelled: options.isCancelled,
      yieldGate: options.yieldGate,
      onProgress: options.onProgress,
      onWarn: this.warn,
      mode: options.mode,
      now: this.now,
      uuid: this.uuid,
      // A lease the scan took is this store's: later writes renew it and close releases it.
      onLease: (at) => {
        if (this.rootState.get(rootId) === undefined) this.rootState.set(rootId, 'ready');
        if (this.rootState.get(rootId) === 'ready') this.leaseAt.set(rootId, at);
      },
    });
  }

  async findForLoad(q: { signature?: string | null; rootId?: string | null; relPath?: string | null }) {
    let item = q.signature ? await this.cache.getBySignature(q.signature) : null;
    if (!item && q.rootId && q.relPath) item = await this.cache.getByLocation(q.rootId, q.relPath);
    if (!item) return null;
    return { item, analysis: await this.cache.getAnalysis(item.id) };
  }

  async createEntry(e: NewEntry): Promise<LibraryItem> {
    const now = this.now();
    const tags = e.tags ?? {};
    const item = withTags<LibraryItem>(
      {
        id: this.uuid(),
        kind: 'track',
        signature: e.signature,
        size: e.size,
        locations: e.rootId && e.relPath ? [{ relPath: e.relPath, rootId: e.rootId, size: e.size, lastSeenAt: now, missing: false }] : [],
        name: trimmedTag(tags.title) ?? e.name,
        duration: e.duration,
        overrides: {},
        markers: emptyMarkers(),
        rating: 0,
        color: null,
        notes: '',
        dateAdded: now,
        dateModified: now,
      },
      tags,
    );
    await this.cache.putItem(item);
    await this.writeToSidecars(item);
    return item;
  }

  cacheAnalysis(id: string, analysis: AnalysisRecord) {
    return this.cache.putAnalysis(id, analysis);
  }
  analysisFor(id: string) {
    return this.cache.getAnalysis(id);
  }
  listAnalyses() {
    return this.cache.listAnalyses();
  }
  listCatalog() {
    return this.cache.listCatalog();
  }
  list() {
    return this.cache.listItems();
  }

  record(itemId: string, edit: ItemEdit, options: { immediate?: boolean } = {}) {
    if (this.closed) return;
    let q = this.queues.get(itemId);
    if (!q) {
      q = { pending: [], cancelTimer: null, inFlight: null };
      this.queues.set(itemId, q);
    }
    q.pending.push(edit);
    if (options.immediate) {
      q.cancelTimer?.();
      q.cancelTimer = null;
      void this.drain(itemId);
    } else if (!q.cancelTimer) {
      q.cancelTimer = this.schedule(() => {
        q.cancelTimer = null;
        void this.drain(itemId);
      }, this.debounceMs);
    }
  }

  flushItem(itemId: string) {
    const q = this.queues.get(itemId);
    q?.cancelTimer?.();
    if (q) q.cancelTimer = null;
    return this.drain(itemId);
  }

  async flush() {
    await Promise.all([...this.queues.keys()].map((id) => this.flushItem(id)));
  }

  private drain(itemId: string): Promise<void> {
    const q = this.queues.get(itemId);
    if (!q) return Promise.resolve();
    q.inFlight ??= this.drainLoop(itemId, q).finally(() => {
      q.inFlight = null;
    });
    return q.inFlight;
  }

  private async drainLoop(itemId: string, q: Queue) {
    for (;;) {
      const edits = q.pending.splice(0);
      if (edits.length === 0) return;
      const cached = await this.cache.getItem(itemId);
      if (!cached) return;
      const next = edits.reduce((item, edit) => edit(item), cached);
      if (next === cached) continue;
      await this.cache.putItem(next);
      await this.writeToSidecars(next);
      this.onFlushed(itemId);
    }
  }

  async removeEntry(itemId: string) {
    const item = await this.cache.getItem(itemId);
    await this.cache.deleteItem(itemId);
    const q = this.queues.get(itemId);
    q?.cancelTimer?.();
    this.queues.delete(itemId);
    if (!item) return;
    for (const l of item.locations) {
      const b = this.bindings.get(l.rootId);
      if (b && this.rootState.get(l.rootId) !== 'readonly') await deleteItemSidecar(b.port, b.rootRef, item);
    }
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    for (const q of this.queues.values()) {
      q.cancelTimer?.();
      q.cancelTimer = null;
    }
    await Promise.all([...this.queues.keys()].map((id) => this.drain(id)));
    for (const [rootId, state] of this.rootState) {
      const b = this.bindings.get(rootId);
      if (state === 'ready' && b) await releaseLease(b.port, b.rootRef, this.identity);
    }
  }

  private readOnly(rootId: string, answer: LeaseAnswer) {
    this.rootState.set(rootId, 'readonly');
    this.warn(
      answer === 'foreign'
        ? `root ${rootId}: locked by another session — read-only`
        : `root ${rootId}: cannot write the lock file — read-only`,
    );
  }

  /** Decides the root's state on its first write and keeps the lease alive on later ones. */
  private async writable(rootId: string, b: Binding): Promise<boolean> {
    const state = this.rootState.get(rootId);
    if (state === 'readonly') return false;
    const now = this.now();
    if (state === undefined) {
      const answer = await acquireLease(b.port, b.rootRef, this.identity, now);
      if (answer !== 'granted') {
        this.readOnly(rootId, answer);
        return false;
      }
      this.rootState.set(rootId, 'ready');
      this.leaseAt.set(rootId, now);
      return true;
    }
    const held = this.leaseAt.get(rootId) ?? now;
    const answer = await renewLease(b.port, b.rootRef, this.identity, held, now);
    if (answer !== 'granted') {
      this.readOnly(rootId, answer);
      return false;
    }
    if (now - held >= LEASE_RENEW_MS) this.leaseAt.set(rootId, now);
    return true;
  }

  async writeToSidecars(item: LibraryItem) {
    for (const l of item.locations) {
      const b = this.bindings.get(l.rootId);
      if (!b || !(await this.writable(l.rootId, b))) continue;
      await ensureRootManifest(b.port, b.rootRef, l.rootId, this.now());
      if (item.signature && !(await writeItemSidecar(b.port, b.rootRef, item)))
        this.warn(`root ${l.rootId}: sidecar write failed (kept in cache)`);
    }
  }
}
