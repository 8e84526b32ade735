// The root scan: brings the cache and a root's sidecar folder in line with the audio files found in
// the root. Known tracks are recognised by signature or by place, re-tagged or re-encoded files
// adopt their item, new files get items and vanished places are marked missing.

import { baseName } from '../engine/desktop';
import type { LibraryCache } from './cache';
import {
  emptyMarkers,
  locationKey,
  randomUuid,
  sameRecord,
  signatureFromDigest,
  trimmedTag,
  withTags,
  type ItemLocation,
  type LibraryItem,
  type TrackTags,
} from './records';
import {
  acquireLease,
  deleteItemSidecar,
  ensureRootManifest,
  itemFileName,
  readRootSidecars,
  renewLease,
  writeItemSidecar,
  type LibraryPort,
} from './sidecars';

export type ScanPhase = 'scanning' | 'done' | 'cancelled' | 'error';

export interface ScanProgress {
  rootId: string;
  phase: ScanPhase;
  total: number;
  processed: number;
  created: number;
  updated: number;
  missing: number;
  error?: string;
}

export interface ScanOptions<R> {
  port: LibraryPort<R>;
  root: R;
  rootId: string;
  cache: LibraryCache;
  identity: string;
  readOnly: boolean;
  isCancelled?: () => boolean;
  yieldGate?: () => Promise<void>;
  onProgress?: (p: ScanProgress) => void;
  onWarn?: (text: string) => void;
  /** "discover": a fast scan without signatures; anything else is a full scan. */
  mode?: string;
  now?: () => number;
  uuid?: () => string;
  /** Told when the scan holds the root's lease (granted at `at`). */
  onLease?: (at: number) => void;
}

export const SIGN_POOL = 8;
export const WALK_REPORT_EVERY = 100;
export const SLOW_MS = 2000;

const seconds = (ms: number) => (ms / 1000).toFixed(1);

/** Whether a file with these tags at `rel` is the same track as `orphan`, re-tagged or re-encoded. */
export function sameTrack(orphan: LibraryItem, tags: TrackTags, rel: string): boolean {
  const norm = (s: string | undefined) => (s ?? '').trim().toLowerCase();
  const title = norm(tags.title);
  const base = norm(baseName(rel));
  if (title !== '') {
    const stem = base.includes('.') ? base.slice(0, base.lastIndexOf('.')) : base;
    return title === norm(orphan.name) || title === base || title === stem;
  }
  const tagless = !trimmedTag(tags.artist) && !trimmedTag(tags.album) && !trimmedTag(tags.genre);
  const orphanTagless = !orphan.artist && !orphan.album && !orphan.genre;
  return tagless && orphanTagless && norm(orphan.name) === base;
}

type Verdict = { kind: 'known'; item: LibraryItem } | { kind: 'replaced'; orphan: LibraryItem } | { kind: 'new' };

class RootScan<R> {
  readonly progress: ScanProgress;
  private writable: boolean;
  private manifestSeen = false;
  private leaseAt: number | null = null;
  private bySig = new Map<string, LibraryItem>();
  private byLoc = new Map<string, LibraryItem>();
  private byId = new Map<string, LibraryItem>();
  private readonly now: () => number;
  private readonly uuid: () => string;
  private readonly warn: (text: string) => void;

  constructor(private o: ScanOptions<R>) {
    this.progress = { rootId: o.rootId, phase: 'scanning', total: 0, processed: 0, created: 0, updated: 0, missing: 0 };
    this.writable = !o.readOnly;
    this.now = o.now ?? Date.now;
    this.uuid = o.uuid ?? randomUuid;
    this.warn = o.onWarn ?? ((t) => console.warn(`morv-library: scan: ${t}`));
  }

  report() {
    this.o.onProgress?.(this.progress);
  }

  private end(phase: ScanPhase, error?: string): ScanProgress {
    this.progress.phase = phase;
    if (error !== undefined) this.progress.error = error;
    this.report();
    return this.progress;
  }

  private cancelled() {
    return this.o.isCancelled?.() ?? false;
  }

  // ---- the working maps, limited to items known in this root

  private enter(item: LibraryItem) {
    const prev = this.byId.get(item.id);
    if (prev) {
      if (prev.signature && this.bySig.get(prev.signature.value) === prev) this.bySig.delete(prev.signature.value);
      for (const l of prev.locations) {
        const k = locationKey(l.rootId, l.relPath);
        if (this.byLoc.get(k) === prev) this.byLoc.delete(k);
      }
    }
    this.byId.set(item.id, item);
    if (item.signature) this.bySig.set(item.signature.value, item);
    for (const l of item.locations) if (l.rootId === this.o.rootId) this.byLoc.set(locationKey(l.rootId, l.relPath), item);
  }

  // ---- writing

  /** Keeps the lease fresh before a sidecar write; a root taken over by another copy turns read-only. */
  private async keepLease(): Promise<boolean> {
    if (!this.writable || this.leaseAt === null) return this.writable;
    const now = this.now();
    const answer = await renewLease(this.o.port, this.o.root, this.o.identity, this.leaseAt, now);
    if (answer === 'granted') {
      if (now - this.leaseAt >= 120_000) this.leaseAt = now;
      return true;
    }
    this.writable = false;
    this.warn(
      answer === 'foreign'
        ? `root ${this.o.rootId}: locked by another session — read-only`
        : `root ${this.o.rootId}: cannot write the lock file — read-only`,
    );
    return false;
  }

  private async writeSidecar(item: LibraryItem) {
    if (!item.signature || !(await this.keepLease())) return;
    const { port, root, rootId } = this.o;
    const failed = () => this.warn(`root ${rootId}: sidecar write failed for ${item.id} (cache-only)`);
    if (!this.manifestSeen) {
      if (!(await ensureRootManifest(port, root, rootId, this.now()))) {
        // The folder may not exist yet: the item write creates it, then the manifest follows.
        if (!(await writeItemSidecar(port, root, item))) return failed();
        this.manifestSeen = await ensureRootManifest(port, root, rootId, this.now());
        return;
      }
      this.manifestSeen = true;
    }
    if (!(await writeItemSidecar(port, root, item))) failed();
  }

  /**
   * Writes the scan's copy. The item is read again first: an edit recorded while the scan ran
   * (rating, notes, cues) is kept, and the scan contributes what it owns — places, size,
   * signature and tags.
   */
  private async persist(item: LibraryItem): Promise<LibraryItem> {
    const cached = await this.o.cache.getItem(item.id);
    let merged = item;
    if (cached) {
      merged = withTags(
        {
          ...cached,
          signature: item.signature,
          size: item.size,
          locations: item.locations,
          name: item.name,
          dateModified: Math.max(cached.dateModified, item.dateModified),
        },
        item,
      );
    }
    await this.o.cache.putItem(merged);
    this.enter(merged);
    if (this.writable) await this.writeSidecar(merged);
    return merged;
  }

  // ---- steps

  private async takeSidecars() {
    const { port, root, rootId, cache, yieldGate } = this.o;
    const sidecars = await readRootSidecars(port, root, yieldGate);
    for (const e of sidecars.errors) this.warn(e);
    if (sidecars.manifest) this.manifestSeen = true;
    if (sidecars.unknownFormat) {
      this.writable = false;
      this.warn(`root ${rootId}: unknown sidecar format — read-only`);
    } else if (this.writable) {
      const now = this.now();
      const answer = await acquireLease(port, root, this.o.identity, now);
      if (answer === 'granted') {
        this.leaseAt = now;
        this.o.onLease?.(now);
      } else {
        this.writable = false;
        this.warn(
          answer === 'foreign' ? `root ${rootId}: locked by another session — read-only` : `root ${rootId}: cannot write the lock file — read-only`,
        );
      }
    }
    // Of two files of one item (a stale file left by an adoption elsewhere), the newer wins.
    const newest = new Map<string, LibraryItem>();
    for (const item of sidecars.items) {
      const held = newest.get(item.id);
      if (!held || item.dateModified > held.dateModified) newest.set(item.id, item);
    }
    // One read of the cache for the whole root, not one per sidecar file.
    const cachedItems = await cache.listItems();
    const cachedById = new Map(cachedItems.map((i) => [i.id, i]));
    for (const item of sidecars.items) {
      if (yieldGate) await yieldGate();
      const winner = newest.get(item.id)!;
      if (winner !== item) {
        if (this.writable) await deleteItemSidecar(port, root, item);
        continue;
      }
      // An edit kept in the cache (its sidecar write failed, or it came later) is newer than the file.
      const cached = cachedById.get(item.id);
      if (cached && cached.dateModified > item.dateModified) {
        this.enter(cached);
        if (this.writable) {
          await this.writeSidecar(cached);
          if (cached.signature && itemFileName(cached.signature.value) !== itemFileName(item.signature!.value))
            await deleteItemSidecar(port, root, item);
        }
        continue;
      }
      // The usual case, the file as the cache holds it, costs no write.
      if (!cached || !sameRecord(cached, item)) await cache.putItem(item);
      this.enter(item);
    }
    for (const item of cachedItems) {
      if (!this.byId.has(item.id) && item.locations.some((l) => l.rootId === rootId)) this.enter(item);
    }
  }

  private match(rel: string, sig: string | null): Verdict {
    const placed = this.byLoc.get(locationKey(this.o.rootId, rel));
    if (sig !== null) {
      const signed = this.bySig.get(sig);
      if (signed) return placed && placed.id !== signed.id ? { kind: 'replaced', orphan: placed } : { kind: 'known', item: signed };
      return placed ? { kind: 'replaced', orphan: placed } : { kind: 'new' };
    }
    return placed ? { kind: 'known', item: placed } : { kind: 'new' };
  }

  private async readTags(rel: string): Promise<TrackTags | null> {
    return this.o.port.tags ? this.o.port.tags(this.o.root, rel) : null;
  }

  private freshLocation(rel: string, size: number): ItemLocation {
    return { relPath: rel, rootId: this.o.rootId, size, lastSeenAt: this.now(), missing: false };
  }

  private async create(rel: string, size: number, sig: string | null) {
    const tags = (await this.readTags(rel)) ?? {};
    const now = this.now();
    const item = withTags<LibraryItem>(
      {
        id: this.uuid(),
        kind: 'track',
        signature: sig ? { algo: 'sha256-64', value: sig } : null,
        size,
        locations: [this.freshLocation(rel, size)],
        name: trimmedTag(tags.title) ?? baseName(rel),
        duration: 0,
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
    await this.persist(item);
    this.progress.created += 1;
  }

  private async known(item: LibraryItem, rel: string, size: number) {
    const { rootId } = this.o;
    const at = item.locations.findIndex((l) => l.rootId === rootId && l.relPath === rel);
    const old = at >= 0 ? item.locations[at] : undefined;
    const unchanged = old !== undefined && !old.missing && old.size === size;
    // A present place of the same size with the same item size: nothing can change.
    if (unchanged && item.size === size) return;
    const loc: ItemLocation = { relPath: rel, rootId, size, lastSeenAt: unchanged ? old.lastSeenAt : this.now(), missing: false };
    const locations = [...item.locations];
    if (at >= 0) locations[at] = loc;
    else locations.push(loc);
    let next: LibraryItem = { ...item, locations, size };
    if (!unchanged) {
      const tags = await this.readTags(rel);
      if (tags) next = withTags({ ...next, name: trimmedTag(tags.title) ?? next.name }, tags);
    }
    if (sameRecord(next, item)) return;
    await this.persist(next);
    this.progress.updated += 1;
  }

  private async replaced(orphan: LibraryItem, rel: string, size: number, sig: string | null) {
    const { rootId, port, root, cache } = this.o;
    const tags = await this.readTags(rel);
    const now = this.now();
    if (tags && sameTrack(orphan, tags, rel)) {
      const locations = orphan.locations.map((l) => (l.rootId === rootId && l.relPath === rel ? this.freshLocation(rel, size) : l));
      const adopted = withTags(
        {
          ...orphan,
          signature: sig ? { algo: 'sha256-64' as const, value: sig } : orphan.signature,
          size,
          dateModified: now,
          locations,
          name: trimmedTag(tags.title) ?? orphan.name,
        },
        tags,
      );
      await cache.deleteAnalysis(orphan.id);
      await this.persist(adopted);
      if (this.writable && orphan.signature && orphan.signature.value !== adopted.signature?.value) {
        if (!(await deleteItemSidecar(port, root, orphan))) this.warn(`scan ${rootId}: stale sidecar file kept for ${orphan.signature.value}`);
      }
      this.progress.updated += 1;
      this.warn(`scan ${rootId}: adopted ${rel} (same track, new bytes — tags / re-encode)`);
      return;
    }
    await this.create(rel, size, sig);
    const current = this.byId.get(orphan.id) ?? orphan;
    await this.persist({
      ...current,
      locations: current.locations.map((l) => (l.rootId === rootId && l.relPath === rel ? { ...l, missing: true, lastSeenAt: now } : l)),
      dateModified: now,
    });
    this.progress.missing += 1;
  }

  private reusedSignature(rel: string, size: number): string | null {
    const placed = this.byLoc.get(locationKey(this.o.rootId, rel));
    if (!placed?.signature) return null;
    const loc = placed.locations.find((l) => l.rootId === this.o.rootId && l.relPath === rel);
    return loc && !loc.missing && loc.size === size ? placed.signature.value : null;
  }

  async run(): Promise<ScanProgress> {
    const { port, root, rootId, yieldGate } = this.o;
    this.report();
    await this.takeSidecars();

    const files: { rel: string; size: number }[] = [];
    try {
      await port.walkAudio(
        root,
        (rel, size) => {
          if (this.cancelled()) return false;
          files.push({ rel, size });
          if (files.length % WALK_REPORT_EVERY === 0) {
            this.progress.processed = files.length;
            this.report();
          }
          return !this.cancelled();
        },
        yieldGate,
      );
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      this.warn(`walk failed: ${message}`);
      return this.end('error', `walk failed: ${message}`);
    }
    if (this.cancelled()) {
      this.progress.processed = files.length;
      return this.end('cancelled');
    }
    this.progress.total = files.length;
    this.progress.processed = 0;
    this.report();

    const full = this.o.mode !== 'discover';
    const started = this.now();
    let signMs = 0;
    const reuse = files.map((f) => (full ? this.reusedSignature(f.rel, f.size) : null));
    const pool = new Map<number, Promise<string | null>>();
    let next = 0;
    const sign = (i: number) => {
      const t0 = this.now();
      const rel = files[i]!.rel;
      return port.sign(root, rel).then((digest) => {
        const ms = this.now() - t0;
        signMs += ms;
        if (ms > SLOW_MS) this.warn(`scan ${rootId}: slow sign — ${seconds(ms)} s — ${rel}`);
        return digest;
      });
    };
    const topUp = () => {
      while (full && pool.size < SIGN_POOL && next < files.length) {
        if (reuse[next] === null) pool.set(next, sign(next));
        next += 1;
      }
    };
    topUp();

    for (let i = 0; i < files.length; i++) {
      const { rel, size } = files[i]!;
      if (this.cancelled()) return this.end('cancelled');
      if (yieldGate) await yieldGate();
      if (this.cancelled()) return this.end('cancelled');
      let sig: string | null = null;
      if (full) {
        const reused = reuse[i] ?? null;
        if (reused !== null) sig = reused;
        else {
          const digest = await (pool.get(i) ?? sign(i));
          pool.delete(i);
          if (digest !== null) sig = signatureFromDigest(digest).value;
        }
        topUp();
      }
      const t0 = this.now();
      const verdict = this.match(rel, sig);
      if (verdict.kind === 'known') await this.known(verdict.item, rel, size);
      else if (verdict.kind === 'replaced') await this.replaced(verdict.orphan, rel, size, sig);
      else await this.create(rel, size, sig);
      this.progress.processed += 1;
      const ms = this.now() - t0;
      if (ms > SLOW_MS) this.warn(`scan ${rootId}: slow file (tags+write) — ${seconds(ms)} s — ${rel}`);
      this.report();
    }
    if (files.length > 0) {
      const t = this.now() - started;
      this.warn(
        `scan ${rootId}: timing — ${seconds(t)} s for ${files.length} file(s) (sign ${seconds(signMs)} s / create+write ${seconds(t - signMs)} s)`,
      );
    }

    const found = new Set(files.map((f) => f.rel));
    for (const item of [...this.byId.values()]) {
      const gone = item.locations.some((l) => l.rootId === rootId && !l.missing && !found.has(l.relPath));
      if (!gone) continue;
      const now = this.now();
      await this.persist({
        ...item,
        locations: item.locations.map((l) => (l.rootId === rootId && !l.missing && !found.has(l.relPath) ? { ...l, missing: true, lastSeenAt: now } : l)),
        dateModified: now,
      });
      this.progress.missing += 1;
    }
    return this.end('done');
  }
}

export function scanRoot<R>(options: ScanOptions<R>): Promise<ScanProgress> {
  return new RootScan(options).run();
}
