// The catalog service: the one object through which the interface uses the library. It owns the
// store, maps deck tracks to items, writes deck state back while the user plays, runs root scans
// as jobs (paused while a track is analysed, with a watchdog for stuck analyses) and manages crates.

import { isDesktop } from '@morva/shell/core';
import { camelotCode, keyName, type MusicalKey } from '../engine/keys';
import { reprojectPhrases } from '../engine/structure';
import { baseName, mimeTypeOf } from '../engine/desktop';
import { blobSha256Hex } from '../engine/blob-read';
import type { LoadCatalog } from '../engine/session';
import type { LoadedTrack, TrackAnalysis } from '../engine/types';
import { createLibraryCache, type AnalysisRecord, type LibraryCache } from './cache';
import { errorText, jobs as pageJobs, withTimeout, type JobsRegistry } from './jobs';
import { DesktopLibraryPort, BrowserLibraryPort, type DirectoryHandleLike, type SnapshotEntry } from './ports';
import { sameRecord, signatureFromDigest, type ItemMarker, type ItemSignature, type LibraryItem } from './records';
import { readRoots, type LibraryRoot } from './roots';
import type { ScanProgress } from './scan';
import { isSafeRelPath } from './sidecars';
import { LibraryStore, type ItemEdit } from './store';

export const FIND_FOR_LOAD_MS = 60_000;
export const ANALYSIS_WATCHDOG_MS = 600_000;
export const PAUSE_POLL_MS = 250;
export const HOT_CUE_CLEAR_TOLERANCE = 0.02;

/** The deck state the catalog reads (the engine's deck model has these fields). */
export interface CatalogDeck {
  track: LoadedTrack | null;
  cue: number;
  /** Written by the restore: the deck keeps its bar shift as a plain field. */
  downbeatShift: number;
  hotCues: readonly (number | null)[];
  hotCueLoops: readonly ({ start: number; end: number } | null)[];
  hotCueColors: readonly number[];
  hotCueLabels: readonly (string | null)[];
}

/** What the catalog asks of the engine. */
export interface CatalogEngine {
  getDeck(id: string): CatalogDeck;
  setAnalysis(id: string, analysis: TrackAnalysis): void;
  setOriginalBpm(id: string, bpm: number): void;
  setCue(id: string, seconds: number): void;
  setHotCue(id: string, index: number, seconds: number | null, loop: { start: number; end: number } | null): void;
  setHotCueColor(id: string, index: number, color: number): void;
  setHotCueLabel(id: string, index: number, text: string | null): void;
}

export interface ScanRequest {
  rootId: string;
  label?: string;
  path?: string;
  handle?: DirectoryHandleLike;
  files?: SnapshotEntry[];
  mode?: string;
}

export interface CatalogOptions {
  engine: CatalogEngine;
  jobs?: JobsRegistry;
  cache?: () => LibraryCache;
  roots?: () => LibraryRoot[];
  desktop?: boolean;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

export type ChangeKind = 'items' | 'analysis' | 'crates';

/** The path root of an absolute file path (the longest wins) and the path below it; "." and ".." refused. */
export function rootOfPath(roots: readonly LibraryRoot[], path: string): { rootId: string; relPath: string } | null {
  let best: { rootId: string; relPath: string; length: number } | null = null;
  for (const r of roots) {
    if (r.backend !== 'path' || !r.path) continue;
    const base = r.path.replace(/\/+$/, '');
    const prefix = `${base}/`;
    if (!path.startsWith(prefix) || (best && best.length >= prefix.length)) continue;
    const relPath = path.slice(prefix.length);
    if (!isSafeRelPath(relPath)) continue;
    best = { rootId: r.id, relPath, length: prefix.length };
  }
  return best && { rootId: best.rootId, relPath: best.relPath };
}

function warn(text: string, error?: unknown) {
  console.warn(text, error);
}

/** The analysis with the key the user set (a new record, the deck's is never edited in place). */
function withKey(analysis: TrackAnalysis, key: MusicalKey | undefined): TrackAnalysis {
  return key ? { ...analysis, key: keyName(key), camelot: camelotCode(key) } : analysis;
}

export class LibraryCatalog {
  private readonly engine: CatalogEngine;
  private readonly jobs: JobsRegistry;
  private readonly makeCache: () => LibraryCache;
  private readonly roots: () => LibraryRoot[];
  readonly desktop: boolean;
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  private store: LibraryStore | null = null;
  private cache: LibraryCache | null = null;
  private trackItems = new Map<string, string>();
  /** Entries still being created for tracks just loaded; an analysis that arrives first waits. */
  private pendingLoads = new Map<string, Promise<string | null>>();
  /** The last `findForLoad` answers, by signature and path, for the load that follows. */
  private hints = new Map<string, { item: LibraryItem; analysis: AnalysisRecord | null }>();
  private itemFiles = new Map<string, File>();
  private bound = new Set<string>();
  private changeListeners = new Set<(kind: ChangeKind) => void>();
  private scanListeners = new Set<(rootId: string, p: ScanProgress) => void>();
  private lastScan = new Map<string, ScanProgress>();
  private scanningRoots = new Set<string>();
  private scanFiles = new Map<string, Map<string, File>>();
  private pause: Promise<void> | null = null;
  private unload: (() => void) | null = null;

  constructor(o: CatalogOptions) {
    this.engine = o.engine;
    this.jobs = o.jobs ?? pageJobs;
    this.makeCache = o.cache ?? (() => createLibraryCache());
    this.roots = o.roots ?? (() => readRoots());
    this.desktop = o.desktop ?? isDesktop();
    this.now = o.now ?? Date.now;
    this.sleep = o.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  }

  private pathRoots() {
    return this.roots().filter((r) => r.backend === 'path' && r.path);
  }

  private theStore(): LibraryStore {
    if (this.store) return this.store;
    this.cache = this.makeCache();
    this.store = new LibraryStore({
      cache: this.cache,
      now: this.now,
      onWarn: (t) => console.warn(`library: ${t}`),
      onFlushed: (id) => {
        this.notify('items');
        this.jobs.logActivity(`💾 write-back ${id.slice(0, 8)}…`);
      },
    });
    if (this.desktop) for (const r of this.pathRoots()) this.bindPath(r.id, r.path!);
    if (typeof window !== 'undefined') {
      const handler = () => {
        const s = this.store;
        if (s) void s.flush().then(() => s.close());
      };
      window.addEventListener('pagehide', handler);
      this.unload = () => window.removeEventListener('pagehide', handler);
    }
    return this.store;
  }

  private bindPath(rootId: string, path: string) {
    if (!this.desktop || this.bound.has(rootId)) return;
    this.bound.add(rootId);
    this.theStore().bindRoot(rootId, { kind: 'path', path }, new DesktopLibraryPort(path));
  }

  private placeOf(path: string | null | undefined) {
    if (!path) return null;
    const place = rootOfPath(this.pathRoots(), path);
    if (place) {
      const root = this.pathRoots().find((r) => r.id === place.rootId)!;
      this.bindPath(root.id, root.path!);
    }
    return place;
  }

  private notify(kind: ChangeKind) {
    for (const l of this.changeListeners) {
      try {
        l(kind);
      } catch (e) {
        warn('library: catalog listener failed', e);
      }
    }
  }

  onChanged(listener: (kind: ChangeKind) => void) {
    this.changeListeners.add(listener);
    return () => void this.changeListeners.delete(listener);
  }

  onScan(listener: (rootId: string, p: ScanProgress) => void) {
    this.scanListeners.add(listener);
    return () => void this.scanListeners.delete(listener);
  }

  // ---- loading

  async sign(file: Blob): Promise<ItemSignature | null> {
    try {
      return signatureFromDigest(await blobSha256Hex(file));
    } catch (e) {
      warn('library: signing failed', e);
      return null;
    }
  }

  async findForLoad(q: { signature: string | null; path: string | null }) {
    try {
      const place = this.placeOf(q.path);
      return await withTimeout(
        this.theStore().findForLoad({ signature: q.signature, rootId: place?.rootId, relPath: place?.relPath }),
        FIND_FOR_LOAD_MS,
        'findForLoad',
      );
    } catch (e) {
      warn('library: findForLoad timed out (the track loads as new)', e);
      return null;
    }
  }

  onLoaded(info: Parameters<LibraryCatalog['loaded']>[0]): Promise<string | null> {
    const pending = this.loaded(info);
    this.pendingLoads.set(info.trackId, pending);
    void pending.finally(() => {
      if (this.pendingLoads.get(info.trackId) === pending) this.pendingLoads.delete(info.trackId);
    });
    return pending;
  }

  private async loaded(info: {
    trackId: string;
    file: File;
    duration: number;
    path?: string | null;
    signature?: string | null;
    hint?: { item: LibraryItem } | null;
    rootId?: string | null;
    relPath?: string | null;
  }): Promise<string | null> {
    const store = this.theStore();
    let id: string;
    if (info.hint) id = info.hint.item.id;
    else {
      const place = info.rootId && info.relPath ? { rootId: info.rootId, relPath: info.relPath } : this.placeOf(info.path);
      const item = await store.createEntry({
        signature: info.signature ? { algo: 'sha256-64', value: info.signature } : null,
        size: info.file.size,
        rootId: place?.rootId,
        relPath: place?.relPath,
        name: info.file.name,
        duration: info.duration,
      });
      id = item.id;
    }
    this.trackItems.set(info.trackId, id);
    this.itemFiles.set(id, info.file);
    if (!this.desktop) await this.cache?.putBlob(id, info.file);
    this.notify('items');
    return id;
  }

  entryIdForTrack(trackId: string) {
    return this.trackItems.get(trackId) ?? null;
  }

  private deckItem(deckId: string): string | null {
    const trackId = this.engine.getDeck(deckId).track?.id;
    return trackId ? this.entryIdForTrack(trackId) : null;
  }

  async onAnalysisReady(trackId: string, analysis: TrackAnalysis) {
    await this.pendingLoads.get(trackId);
    const id = this.entryIdForTrack(trackId);
    if (!id) return;
    try {
      await this.theStore().cacheAnalysis(id, analysis as unknown as AnalysisRecord);
      this.notify('analysis');
    } catch (e) {
      warn('library: analysis cache failed', e);
    }
  }

  /** The load flow's view of the catalog (the session's interface). */
  asLoadCatalog(): LoadCatalog {
    const key = (signature: string | null, path: string | null) => `${signature ?? ''}|${path ?? ''}`;
    return {
      findForLoad: async (signature, path) => {
        const known = await this.findForLoad({ signature, path });
        if (known) this.hints.set(key(signature, path), known);
        return known && { item: known.item, ...(known.analysis ? { analysis: known.analysis as unknown as TrackAnalysis } : {}) };
      },
      onDeckUnload: (deck) => void this.onDeckUnload(deck),
      onLoaded: (info) => {
        const hint = this.hints.get(key(info.signature, info.path)) ?? null;
        this.hints.delete(key(info.signature, info.path));
        void this.onLoaded({ ...info, hint });
        return hint?.item.id ?? null;
      },
      onAnalysisReady: (deck, analysis) => {
        const trackId = this.engine.getDeck(deck).track?.id;
        if (trackId) void this.onAnalysisReady(trackId, analysis);
      },
      restoreOnDeck: (deck, known) => {
        const hint = [...this.hints.values()].find((h) => h.item.id === known.item?.id);
        if (hint) this.restore(deck, hint);
      },
      mirrorDeck: (deck) => this.mirrorDeck(deck),
      mirrorHotCueSet: (deck, slot, immediate) => this.mirrorHotCueSet(deck, slot, { immediate }),
      mirrorHotCueClear: (deck, slot, time) => this.mirrorHotCueClear(deck, slot, time),
      remapDeck: (deck) => void this.remapDeck(deck),
      recacheAnalysis: (deck) => {
        const id = this.deckItem(deck);
        const analysis = this.engine.getDeck(deck).track?.analysis;
        if (!id || !analysis) return;
        this.cacheAnalysisFor(id, analysis as unknown as AnalysisRecord).catch((e) => warn('library: section kind re-cache failed', e));
      },
    };
  }

  // ---- deck state written back

  private queue(itemId: string | null, edit: ItemEdit, immediate: boolean | undefined, failure: string) {
    if (!itemId) return;
    try {
      this.theStore().record(itemId, edit, { immediate });
    } catch (e) {
      warn(failure, e);
    }
  }

  mirrorDeck(deckId: string, options: { immediate?: boolean } = {}) {
    const deck = this.engine.getDeck(deckId);
    const analysis = deck.track?.analysis;
    this.queue(
      this.deckItem(deckId),
      (item) => {
        const overrides = { ...item.overrides };
        if (analysis && analysis.bpm > 0) overrides.bpm = analysis.bpm;
        if (analysis && analysis.beatGrid.length > 0) overrides.grid = [...analysis.beatGrid];
        overrides.downbeatShift = deck.downbeatShift;
        overrides.cue = deck.cue;
        if (sameRecord(overrides, item.overrides)) return item;
        return { ...item, overrides, dateModified: this.now() };
      },
      options.immediate,
      'library: mirror failed',
    );
  }

  private markerOf(deck: CatalogDeck, slot: number): ItemMarker | null {
    const time = deck.hotCues[slot];
    if (time === null || time === undefined) return null;
    const loop = deck.hotCueLoops[slot];
    const marker: ItemMarker = { time, loop: loop ? { start: loop.start, end: loop.end } : null, color: deck.hotCueColors[slot] ?? slot + 1 };
    const label = deck.hotCueLabels[slot];
    if (label) marker.label = label;
    return marker;
  }

  mirrorHotCueSet(deckId: string, slot: number, options: { immediate?: boolean } = { immediate: true }) {
    const marker = this.markerOf(this.engine.getDeck(deckId), slot);
    if (!marker) return;
    this.queue(
      this.deckItem(deckId),
      (item) => {
        if (sameRecord(item.markers[slot] ?? null, marker)) return item;
        const markers = [...item.markers];
        while (markers.length < 8) markers.push(null);
        markers[slot] = marker;
        return { ...item, markers, dateModified: this.now() };
      },
      options.immediate,
      'library: hot cue mirror failed',
    );
  }

  mirrorHotCueClear(deckId: string, slot: number, time: number, options: { immediate?: boolean } = { immediate: true }) {
    this.queue(
      this.deckItem(deckId),
      (item) => {
        const stored = item.markers[slot];
        if (!stored || Math.abs(stored.time - time) > HOT_CUE_CLEAR_TOLERANCE) return item;
        const markers = [...item.markers];
        markers[slot] = null;
        return { ...item, markers, dateModified: this.now() };
      },
      options.immediate,
      'library: hot cue mirror failed',
    );
  }

  /** A restored deck's track (loaded by an earlier session) mapped to the item at its path. */
  async remapDeck(deckId: string) {
    const track = this.engine.getDeck(deckId).track;
    if (!track?.id || !track.path || this.trackItems.has(track.id)) return;
    try {
      const place = this.placeOf(track.path);
      if (!place) return;
      const known = await this.theStore().findForLoad({ rootId: place.rootId, relPath: place.relPath });
      if (known) this.trackItems.set(track.id, known.item.id);
    } catch (e) {
      warn('library: remap failed', e);
    }
  }

  /** The absolute path of the item's first present location in a path root (inside the shell only). */
  pathOfItem(item: LibraryItem): string | null {
    if (!this.desktop) return null;
    for (const l of item.locations) {
      const root = l.missing ? undefined : this.pathRoots().find((r) => r.id === l.rootId);
      if (root) return `${root.path!.replace(/\/+$/, '')}/${l.relPath}`;
    }
    return null;
  }

  async onDeckUnload(deckId: string) {
    const trackId = this.engine.getDeck(deckId).track?.id;
    const id = trackId ? this.trackItems.get(trackId) : undefined;
    if (!trackId || !id) return;
    this.trackItems.delete(trackId);
    try {
      await this.theStore().flushItem(id);
    } catch (e) {
      warn('library: flush failed', e);
    }
  }

  /** Puts an item's stored corrections and hot cues onto a freshly loaded deck. */
  restore(deckId: string, known: { item: LibraryItem; analysis: AnalysisRecord | null }) {
    const { item } = known;
    const cached = known.analysis as unknown as TrackAnalysis | null;
    const o = item.overrides;
    if (cached) {
      const analysis: TrackAnalysis = {
        ...cached,
        beatGrid: [...cached.beatGrid],
        downbeats: [...cached.downbeats],
        ...(cached.phrases ? { phrases: [...cached.phrases] } : {}),
        ...(cached.sections ? { sections: cached.sections.map((s) => ({ ...s })) } : {}),
      };
      this.engine.setAnalysis(deckId, analysis);
      if (o.grid && o.grid.length > 0) {
        const beat = 60 / (analysis.bpm > 0 ? analysis.bpm : 120);
        const b0 = analysis.beatGrid[0];
        const d0 = analysis.downbeats[0];
        const phase = b0 === undefined || d0 === undefined ? 0 : Math.max(0, Math.round((d0 - b0) / beat)) % 4;
        const grid = [...o.grid];
        const downbeats = grid.filter((_, i) => i >= phase && (i - phase) % 4 === 0);
        const phrases = reprojectPhrases(analysis.phrases, analysis.downbeats, downbeats);
        const regridded: TrackAnalysis = { ...analysis, beatGrid: grid, downbeats, ...(phrases ? { phrases } : {}) };
        if (o.bpm !== undefined && o.bpm > 0) regridded.bpm = o.bpm;
        this.engine.setAnalysis(deckId, withKey(regridded, o.key));
      } else {
        if (o.bpm !== undefined && o.bpm > 0) this.engine.setOriginalBpm(deckId, o.bpm);
        // The tempo correction put a new record on the deck: the key goes onto that one.
        const current = this.engine.getDeck(deckId).track?.analysis;
        if (o.key && current) this.engine.setAnalysis(deckId, withKey(current, o.key));
      }
    }
    if (o.downbeatShift) this.engine.getDeck(deckId).downbeatShift = o.downbeatShift;
    if (o.cue !== undefined) this.engine.setCue(deckId, o.cue);
    item.markers.forEach((m, slot) => {
      if (!m) return;
      this.engine.setHotCue(deckId, slot, m.time, m.loop);
      this.engine.setHotCueColor(deckId, slot, m.color ?? slot + 1);
      if (m.label !== undefined) this.engine.setHotCueLabel(deckId, slot, m.label);
    });
  }

  // ---- items, analyses, crates

  list() {
    return this.theStore().list();
  }
  analysisFor(id: string) {
    return this.theStore().analysisFor(id);
  }
  listAnalyses() {
    return this.theStore().listAnalyses();
  }
  listCatalog() {
    return this.theStore().listCatalog();
  }
  async cacheAnalysisFor(id: string, analysis: AnalysisRecord) {
    await this.theStore().cacheAnalysis(id, analysis);
    this.notify('analysis');
  }
  edit(id: string, edit: ItemEdit, options: { immediate?: boolean } = {}) {
    this.queue(id, edit, options.immediate, 'library: edit failed');
  }
  async remove(id: string) {
    await this.theStore().removeEntry(id);
    this.notify('items');
  }
  fileFor(id: string) {
    return this.itemFiles.get(id) ?? null;
  }
  scanFileFor(rootId: string, rel: string) {
    return this.scanFiles.get(rootId)?.get(rel) ?? null;
  }
  /** Outside the shell: the stored blob as a file with that name and the audio type of its extension. */
  async fileForPersisted(id: string, name: string): Promise<File | null> {
    if (this.desktop) return null;
    this.theStore();
    const blob = await this.cache!.getBlob(id);
    return blob ? new File([blob], name, { type: mimeTypeOf(name) }) : null;
  }
  /** Outside the shell: the file walked this page for that root and path. */
  fileForLocation(rootId: string, rel: string): File | null {
    return this.desktop ? null : this.scanFileFor(rootId, rel);
  }
  scannedRootIds() {
    return [...this.scanFiles.keys()];
  }
  async hasFile(id: string) {
    if (this.itemFiles.has(id)) return true;
    this.theStore();
    return !this.desktop && (await this.cache!.hasBlob(id));
  }
  async listBlobIds() {
    this.theStore();
    return this.desktop ? [] : this.cache!.listBlobIds();
  }
  async listCrates() {
    this.theStore();
    return (await this.cache!.listCrates()).map((c) => ({ id: c.id, name: c.name, createdAt: c.createdAt, trackCount: c.itemIds.length }));
  }
  async createCrate(name: string) {
    this.theStore();
    const crate = await this.cache!.createCrate(name);
    this.notify('crates');
    return crate.id;
  }
  private async crateChange(work: (c: LibraryCache) => Promise<void>) {
    this.theStore();
    await work(this.cache!);
    this.notify('crates');
  }
  renameCrate(id: string, name: string) {
    return this.crateChange((c) => c.renameCrate(id, name));
  }
  deleteCrate(id: string) {
    return this.crateChange((c) => c.deleteCrate(id));
  }
  addTrackToCrate(crateId: string, itemId: string) {
    return this.crateChange((c) => c.addTrackToCrate(crateId, itemId));
  }
  addTracksToCrate(crateId: string, itemIds: string[]) {
    return this.crateChange((c) => c.addTracksToCrate(crateId, itemIds));
  }
  removeTrackFromCrate(crateId: string, itemId: string) {
    return this.crateChange((c) => c.removeTrackFromCrate(crateId, itemId));
  }
  cratesForTrack(id: string) {
    this.theStore();
    return this.cache!.cratesForTrack(id);
  }
  async crateItems(crateId: string) {
    this.theStore();
    return (await this.cache!.getCrate(crateId))?.itemIds ?? [];
  }
  flush() {
    return this.theStore().flush();
  }
  async dispose() {
    this.unload?.();
    this.unload = null;
    try {
      await this.store?.close();
    } catch (e) {
      warn('library: close failed', e);
    }
  }

  // ---- scans

  scanOf(rootId: string) {
    return this.lastScan.get(rootId) ?? null;
  }
  get scanning() {
    return this.scanningRoots.size > 0;
  }
  private cancelFlags = new Map<string, { cancelled: boolean }>();
  cancelScan(rootId: string) {
    const flag = this.cancelFlags.get(rootId);
    if (flag) flag.cancelled = true;
  }

  /** Holds a scan while a track is being analysed; a stuck analysis is finished by the watchdog. */
  private gate(jobId: string, flag: { cancelled: boolean }): () => Promise<void> {
    return async () => {
      const analyses = () => this.jobs.running().filter((j) => j.kind === 'analysis');
      if (analyses().length === 0) return;
      if (!this.pause) {
        this.jobs.updateJob(jobId, { note: 'paused — a track is loading (it goes first)' });
        this.pause = (async () => {
          while (!flag.cancelled) {
            const running = analyses();
            if (running.length === 0) break;
            const stuck = running.find((j) => this.now() - j.startedAt > ANALYSIS_WATCHDOG_MS);
            if (stuck) {
              const minutes = ANALYSIS_WATCHDOG_MS / 60_000;
              this.jobs.logActivity(
                `watchdog: analysis "${stuck.label}" made no progress for ${minutes} min — finished as error (the scan resumes)`,
              );
              this.jobs.finishJob(stuck.id, 'error', `stalled ${minutes} min — no progress (watchdog)`);
              continue;
            }
            await this.sleep(PAUSE_POLL_MS);
          }
        })().finally(() => {
          this.pause = null;
        });
      }
      await this.pause;
    };
  }

  async scanRoot(request: ScanRequest, onProgress?: (p: ScanProgress) => void): Promise<ScanProgress | null> {
    const { rootId } = request;
    if (this.scanningRoots.has(rootId)) return this.scanOf(rootId);
    this.scanningRoots.add(rootId);
    const flag = { cancelled: false };
    this.cancelFlags.set(rootId, flag);
    const discover = request.mode === 'discover';
    const pathRoot = this.pathRoots().find((r) => r.id === rootId);
    const name =
      request.label ?? (pathRoot?.path ? baseName(pathRoot.path.replace(/\/+$/, '')) : request.handle ? request.handle.name : 'snapshot');
    const jobId = this.jobs.startJob({
      kind: 'scan',
      label: discover ? `${name} (fast)` : name,
      note: discover ? 'discovering files…' : 'scanning…',
      cancel: () => void (flag.cancelled = true),
    });
    let finished = false;
    const report = (p: ScanProgress) => {
      if (p.phase === 'scanning') {
        if (p.total > 0) this.jobs.updateJob(jobId, { note: `${p.processed}/${p.total} files`, progress: { done: p.processed, total: p.total } });
        else this.jobs.updateJob(jobId, { note: `counting files… ${p.processed} found`, progress: null });
      } else if (!finished) {
        finished = true;
        if (p.phase === 'done')
          this.jobs.finishJob(jobId, 'done', `${p.total} files · +${p.created} created, ${p.updated} updated, ${p.missing} missing`);
        else if (p.phase === 'cancelled')
          this.jobs.finishJob(
            jobId,
            'cancelled',
            p.total > 0 ? `cancelled at ${p.processed}/${p.total}` : `cancelled during the walk — ${p.processed} found`,
          );
        else this.jobs.finishJob(jobId, 'error', p.error ?? 'erreur inconnue');
      }
      this.lastScan.set(rootId, { ...p });
      for (const l of this.scanListeners) {
        try {
          l(rootId, p);
        } catch (e) {
          warn('library: scan listener failed', e);
        }
      }
      onProgress?.(p);
    };
    try {
      const store = this.theStore();
      const common = { isCancelled: () => flag.cancelled, yieldGate: this.gate(jobId, flag), onProgress: report, mode: request.mode };
      const path = request.path ?? pathRoot?.path;
      if (this.desktop && path) {
        this.bindPath(rootId, path);
        return await store.scanRoot(rootId, common);
      }
      const port = new BrowserLibraryPort(request.handle ? { handle: request.handle } : { snapshot: request.files ?? [] });
      store.bindRoot(rootId, { kind: 'handle', handle: null }, port);
      this.scanFiles.set(rootId, port.files);
      return await store.scanRoot(rootId, { ...common, readOnly: true });
    } catch (e) {
      warn(`library: scan failed (${rootId})`, e);
      if (!finished) {
        finished = true;
        this.jobs.finishJob(jobId, 'error', errorText(e));
      }
      return null;
    } finally {
      this.scanningRoots.delete(rootId);
      this.cancelFlags.delete(rootId);
      this.notify('items');
    }
  }
}
