// The library browser's list: one observable, searchable and sortable row per item, built from the
// items and the waveform-free analysis summaries, with the user's edits applied at once and queued
// in the catalog. And the provider: crates with "All tracks", track views, files for items.

import { createSignal, type Accessor, type Setter } from 'solid-js';
import { readFileFromPath } from '../engine/desktop';
import { camelotCode, camelotNumber, keyName, parseKey, type MusicalKey } from '../engine/keys';
import type { AnalysisRecord, AnalysisSummary } from './cache';
import type { LibraryCatalog } from './catalog';
import { itemColor, type ItemOverrides, type LibraryItem } from './records';

export const LIST_RETRY_MS = 250;

export type SortKey = 'name' | 'artist' | 'album' | 'bpm' | 'key' | 'duration' | 'date';

export interface CatalogRow {
  item: LibraryItem;
  analysis: AnalysisSummary | null;
  effectiveBpm: number | null;
  effectiveKey: MusicalKey | null;
  keyNameLabel: string | null;
  camelotLabel: string | null;
  detectedBpm: number | null;
  missing: boolean;
  markerSlots: number[];
  dragPath: string | null;
  file: File | null;
  persisted: boolean;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function buildRow(
  item: LibraryItem,
  analysis: AnalysisSummary | null,
  file: File | null,
  dragPath: string | null,
  persisted = false,
): CatalogRow {
  const detected = num(analysis?.bpm) > 0 ? num(analysis?.bpm) : null;
  const bpm = item.overrides.bpm ?? detected;
  const key = item.overrides.key ?? parseKey(analysis?.key);
  return {
    item,
    analysis,
    effectiveBpm: bpm,
    effectiveKey: key,
    keyNameLabel: key ? keyName(key) : null,
    camelotLabel: key ? camelotCode(key) : null,
    detectedBpm: detected,
    missing: item.locations.length > 0 && item.locations.every((l) => l.missing),
    markerSlots: item.markers.flatMap((m, i) => (m ? [i] : [])),
    dragPath,
    file,
    persisted,
  };
}

/** Camelot order, 1B, 1A, 2B … 12A; rows without a key after every key. */
export function keySortValue(key: MusicalKey | null): number {
  return key ? camelotNumber(key) * 2 + (key.minor ? 1 : 0) : 1000;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });
const LAST = '\uffff';

export function compareBy(sort: SortKey, dir: 1 | -1, missingFirst: boolean) {
  return (a: CatalogRow, b: CatalogRow): number => {
    if (missingFirst && a.missing !== b.missing) return a.missing ? -1 : 1;
    let c = 0;
    switch (sort) {
      case 'artist':
      case 'album':
        c = collator.compare(a.item[sort] ?? LAST, b.item[sort] ?? LAST);
        break;
      case 'bpm':
        c = (a.effectiveBpm ?? -1) - (b.effectiveBpm ?? -1);
        break;
      case 'key':
        c = keySortValue(a.effectiveKey) - keySortValue(b.effectiveKey);
        break;
      case 'duration':
        c = a.item.duration - b.item.duration;
        break;
      case 'date':
        c = a.item.dateAdded - b.item.dateAdded;
        break;
      case 'name':
        break;
    }
    if (c === 0) c = collator.compare(a.item.name, b.item.name);
    return c * dir;
  };
}

export interface CatalogListOptions {
  /** The absolute path of an item's first present location in a path root (desktop only). */
  dragPathOf?: (item: LibraryItem) => string | null;
  schedule?: (fn: () => void, ms: number) => void;
}

export class CatalogList {
  readonly loaded: Accessor<boolean>;
  readonly busy: Accessor<boolean>;
  readonly allRows: Accessor<readonly CatalogRow[]>;
  readonly rows: Accessor<readonly CatalogRow[]>;
  readonly search: Accessor<string>;
  readonly sort: Accessor<SortKey>;
  readonly sortDir: Accessor<1 | -1>;
  readonly missingFirst: Accessor<boolean>;
  readonly selectedId: Accessor<string | null>;
  private setLoaded: Setter<boolean>;
  private setBusy: Setter<boolean>;
  private setAll: Setter<readonly CatalogRow[]>;
  private setRows: Setter<readonly CatalogRow[]>;
  private setSearchSignal: Setter<string>;
  private setSortSignal: Setter<SortKey>;
  private setSortDirSignal: Setter<1 | -1>;
  private setMissingFirstSignal: Setter<boolean>;
  private setSelected: Setter<string | null>;
  private full = new Map<string, AnalysisRecord | null>();
  private listeners = new Set<(rows: readonly CatalogRow[]) => void>();
  private again = false;
  private retryPending = false;
  private stop: () => void;
  private disposed = false;

  constructor(
    private catalog: LibraryCatalog,
    private options: CatalogListOptions = {},
  ) {
    [this.loaded, this.setLoaded] = createSignal(false);
    [this.busy, this.setBusy] = createSignal(false);
    [this.allRows, this.setAll] = createSignal<readonly CatalogRow[]>([]);
    [this.rows, this.setRows] = createSignal<readonly CatalogRow[]>([]);
    [this.search, this.setSearchSignal] = createSignal('');
    [this.sort, this.setSortSignal] = createSignal<SortKey>('name');
    [this.sortDir, this.setSortDirSignal] = createSignal<1 | -1>(1);
    [this.missingFirst, this.setMissingFirstSignal] = createSignal(false);
    [this.selectedId, this.setSelected] = createSignal<string | null>(null);
    this.stop = catalog.onChanged((kind) => {
      if (!catalog.scanning || kind === 'analysis') void this.refresh();
    });
    void this.refresh();
  }

  selected(): CatalogRow | null {
    const id = this.selectedId();
    return this.allRows().find((r) => r.item.id === id) ?? null;
  }
  select(id: string | null) {
    this.setSelected(id);
  }
  total() {
    return this.rows().length;
  }
  compareRows(a: CatalogRow, b: CatalogRow) {
    return compareBy(this.sort(), this.sortDir(), this.missingFirst())(a, b);
  }
  setSearch(text: string) {
    this.setSearchSignal(text);
    this.view();
  }
  setSort(key: SortKey) {
    if (key === this.sort()) this.setSortDirSignal(this.sortDir() === 1 ? -1 : 1);
    else {
      this.setSortSignal(key);
      this.setSortDirSignal(1);
    }
    this.view();
  }
  setSortDir(dir: 1 | -1) {
    this.setSortDirSignal(dir);
    this.view();
  }
  setMissingFirst(flag: boolean) {
    this.setMissingFirstSignal(flag);
    this.view();
  }

  onListed(listener: (rows: readonly CatalogRow[]) => void) {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  async fullAnalysis(id: string) {
    if (!this.full.has(id)) this.full.set(id, await this.catalog.analysisFor(id));
    return this.full.get(id) ?? null;
  }

  private view() {
    const needle = this.search().trim().toLowerCase();
    const rows = this.allRows().filter(
      (r) => needle === '' || r.item.name.toLowerCase().includes(needle) || (r.item.artist ?? '').toLowerCase().includes(needle),
    );
    this.setRows([...rows].sort((a, b) => this.compareRows(a, b)));
  }

  async refresh(): Promise<void> {
    if (this.disposed) return;
    if (this.busy()) {
      this.again = true;
      return;
    }
    this.setBusy(true);
    try {
      const { items, summaries } = await this.catalog.listCatalog();
      this.full.clear();
      let rows = items.map((item) =>
        buildRow(item, summaries.get(item.id) ?? null, this.catalog.fileFor(item.id), this.options.dragPathOf?.(item) ?? null),
      );
      if (rows.some((r) => !r.file && !r.dragPath && !r.missing)) {
        const blobs = new Set(await this.catalog.listBlobIds());
        rows = rows.map((r) => (!r.file && !r.dragPath && !r.missing && blobs.has(r.item.id) ? { ...r, persisted: true } : r));
      }
      this.setAll(rows);
      this.setLoaded(true);
      this.view();
      for (const l of this.listeners) l(rows);
    } catch (e) {
      console.warn('library: catalog list failed', e);
    } finally {
      this.setBusy(false);
      if (this.again && !this.retryPending) {
        this.again = false;
        this.retryPending = true;
        (this.options.schedule ?? setTimeout)(() => {
          this.retryPending = false;
          void this.refresh();
        }, LIST_RETRY_MS);
      }
    }
  }

  /** Applies the edit to the list's copy at once and queues it in the catalog. */
  private apply(id: string, edit: (item: LibraryItem) => LibraryItem, immediate: boolean) {
    this.setAll(
      this.allRows().map((r) => {
        if (r.item.id !== id) return r;
        const item = edit(r.item);
        return item === r.item ? r : buildRow(item, r.analysis, r.file, r.dragPath, r.persisted);
      }),
    );
    this.view();
    this.catalog.edit(id, edit, { immediate });
  }

  private override<K extends keyof ItemOverrides>(id: string, field: K, value: ItemOverrides[K] | null) {
    this.apply(
      id,
      (item) => {
        const overrides = { ...item.overrides };
        if (value === null) delete overrides[field];
        else overrides[field] = value;
        return { ...item, overrides, dateModified: Date.now() };
      },
      true,
    );
  }

  setBpm(id: string, bpm: number | null) {
    this.override(id, 'bpm', bpm);
  }
  setKey(id: string, key: MusicalKey | null) {
    this.override(id, 'key', key);
  }
  setRating(id: string, rating: number) {
    this.apply(id, (i) => (i.rating === rating ? i : { ...i, rating, dateModified: Date.now() }), true);
  }
  setColor(id: string, color: string | null) {
    this.apply(id, (i) => (i.color === color ? i : { ...i, color, dateModified: Date.now() }), true);
  }
  setNotes(id: string, notes: string) {
    this.apply(id, (i) => (i.notes === notes ? i : { ...i, notes, dateModified: Date.now() }), false);
  }
  async remove(id: string) {
    await this.catalog.remove(id);
    if (this.selectedId() === id) this.setSelected(null);
  }
  dispose() {
    this.disposed = true;
    this.stop();
  }
}

// ---- the provider

export interface LibraryTrackView {
  id: string;
  name: string;
  artist?: string;
  keyLabel: string | null;
  bpm: number | null;
  duration: number;
  colorHex: string | null;
  missing: boolean;
  loadable: boolean;
  item: LibraryItem;
  analysis: AnalysisSummary | null;
  effectiveKey: MusicalKey | null;
  effectiveBpm: number | null;
  detectedBpm: number | null;
  markerSlots: number[];
}

export class LibraryProvider {
  constructor(
    readonly catalog: LibraryCatalog,
    readonly list: CatalogList,
  ) {}

  private openableRoots(): Set<string> {
    return this.catalog.desktop ? new Set() : new Set(this.catalog.scannedRootIds());
  }

  view(r: CatalogRow, roots = this.openableRoots()): LibraryTrackView {
    const present = r.item.locations.some((l) => !l.missing && roots.has(l.rootId));
    return {
      id: r.item.id,
      name: r.item.name,
      ...(r.item.artist !== undefined ? { artist: r.item.artist } : {}),
      keyLabel: r.camelotLabel,
      bpm: r.effectiveBpm,
      duration: r.item.duration,
      colorHex: itemColor(r.item.color),
      missing: r.missing,
      loadable: !r.missing && (r.file !== null || r.dragPath !== null || r.persisted || present),
      item: r.item,
      analysis: r.analysis,
      effectiveKey: r.effectiveKey,
      effectiveBpm: r.effectiveBpm,
      detectedBpm: r.detectedBpm,
      markerSlots: r.markerSlots,
    };
  }

  async listCrates() {
    return [{ id: 'all', name: 'All tracks', trackCount: this.list.allRows().length }, ...(await this.catalog.listCrates())];
  }

  async tracksForCrate(id: string): Promise<LibraryTrackView[]> {
    const roots = this.openableRoots();
    const rows = this.list.allRows();
    if (id === 'all') {
      const cmp = compareBy(this.list.sort(), this.list.sortDir(), false);
      return [...rows].sort(cmp).map((r) => this.view(r, roots));
    }
    const byId = new Map(rows.map((r) => [r.item.id, r]));
    return (await this.catalog.crateItems(id)).flatMap((itemId) => {
      const r = byId.get(itemId);
      return r ? [this.view(r, roots)] : [];
    });
  }

  async fileForItem(id: string): Promise<File | null> {
    const row = this.list.allRows().find((r) => r.item.id === id);
    if (row?.file) return row.file;
    if (row?.dragPath) {
      try {
        return await readFileFromPath(row.dragPath);
      } catch {
        return null;
      }
    }
    const loaded = this.catalog.fileFor(id);
    if (loaded) return loaded;
    const item = row?.item;
    if (!item) return null;
    const stored = await this.catalog.fileForPersisted(id, item.locations[0]?.relPath.split('/').pop() ?? item.name);
    if (stored) return stored;
    for (const l of item.locations) {
      const f = l.missing ? null : this.catalog.fileForLocation(l.rootId, l.relPath);
      if (f) return f;
    }
    return null;
  }

  libInfoForFs(rootId: string, relPaths: readonly string[], rows: readonly CatalogRow[] = this.list.allRows()) {
    const wanted = new Set(relPaths);
    const out = new Map<string, LibraryTrackView>();
    const roots = this.openableRoots();
    for (const r of rows)
      for (const l of r.item.locations)
        if (l.rootId === rootId && wanted.has(l.relPath) && !out.has(l.relPath)) out.set(l.relPath, this.view(r, roots));
    return out;
  }

  onChanged(listener: (rows?: readonly CatalogRow[]) => void) {
    const a = this.catalog.onChanged(() => listener());
    const b = this.list.onListed((rows) => listener(rows));
    return () => {
      a();
      b();
    };
  }
}
