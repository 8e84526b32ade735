// The explorer: the library roots, the folders and audio files inside them, the user's libraries
// and their tracks, as a stack of views over one selectable list. It reads native folders through
// the shell's fs plugin and browser folders through their handles or stored snapshots.

import { createSignal, type Accessor } from 'solid-js';
import { readDir } from '@morva/shell/fs';
import { hasAudioExtension } from '../../engine/audio-files';
import { baseName, readFileFromPath } from '../../engine/desktop';
import type { LibraryProvider, LibraryTrackView } from '../../library/catalog-list';
import { childrenOf, compareEntries, joinPath, randomUuid, totalSize } from '../../library/records';
import { createExplorerDb, mergeRoot, mostRecentlyUsed, readRoots, rootIdentity, rootIdForFolder, writeRoots, type ExplorerDb, type LibraryRoot } from '../../library/roots';
import { readRootManifest } from '../../library/sidecars';
import { DesktopLibraryPort, type DirectoryHandleLike, type SnapshotEntry } from '../../library/ports';
import * as files from './files';

export const SNAPSHOT_LIMIT_BYTES = 268_435_456;

export type RootState = 'ready' | 'permission' | 'dead';

export type View =
  | { kind: 'folders'; label: 'folders' }
  | { kind: 'libraries'; label: string }
  | { kind: 'crate'; label: string; crateId: string }
  | { kind: 'fs'; rootId: string; label: string; dir: string | DirectoryHandleLike; rootPath?: string; relPrefix: string };

export interface Entry {
  name: string;
  isDirectory: boolean;
  isAudio: boolean;
  isParent?: boolean;
  isRoot?: boolean;
  virtual?: 'folders' | 'libraries';
  crateId?: string;
  ref?: string;
  rootId?: string;
  relPath?: string;
  savedAt?: number;
  track?: LibraryTrackView;
  lib?: LibraryTrackView;
}

export interface RootRow {
  id: string;
  label: string;
  state: RootState;
  savedAt?: number;
  persisted: boolean;
}

export interface ExplorerDeps {
  provider: () => LibraryProvider | null;
  desktop?: boolean;
  db?: ExplorerDb;
  storage?: Storage | null;
  now?: () => number;
  uuid?: () => string;
  pickFolder?: () => Promise<string | null>;
  readDir?: (path: string) => Promise<{ name: string; isDirectory: boolean; isFile: boolean }[]>;
  /** A native file as a browser file (read in pieces, as a dropped file is). */
  readFile?: (path: string) => Promise<File>;
  readManifestRootId?: (path: string) => Promise<string | null>;
  pickDirectoryFiles?: () => Promise<File[] | null>;
}

type Permissioned = DirectoryHandleLike & {
  queryPermission?(o: { mode: 'read' }): Promise<PermissionState>;
  requestPermission?(o: { mode: 'read' }): Promise<PermissionState>;
};

export function createExplorerController(deps: ExplorerDeps) {
  const desktop = deps.desktop ?? false;
  const db = deps.db ?? createExplorerDb();
  const storage = deps.storage === undefined ? undefined : deps.storage;
  const now = deps.now ?? Date.now;
  const uuid = deps.uuid ?? randomUuid;
  const listDir = deps.readDir ?? readDir;
  const loadFile = deps.readFile ?? readFileFromPath;

  const [persisted, setPersisted] = createSignal<LibraryRoot[]>(readRoots(storage));
  const [temporary, setTemporary] = createSignal<LibraryRoot[]>([]);
  const [states, setStates] = createSignal<Record<string, RootState>>({});
  const [stack, setStack] = createSignal<View[]>([]);
  const [all, setAll] = createSignal<Entry[]>([]);
  const [entries, setEntries] = createSignal<Entry[]>([]);
  const [selected, setSelected] = createSignal(-1);
  const [search, setSearchSignal] = createSignal('');
  const [busy, setBusy] = createSignal(false);
  const [currentRootId, setCurrentRootId] = createSignal<string | null>(null);
  const scanned = new Set<string>();
  const handles = new Map<string, DirectoryHandleLike>();
  const snapshots = new Map<string, SnapshotEntry[]>();
  const refs = new Map<string, File | DirectoryHandleLike | { getFile(): Promise<File> }>();
  let unsubscribe: (() => void) | null = null;
  let opened = false;

  const saveRoots = (roots: LibraryRoot[]) => {
    setPersisted(roots);
    writeRoots(roots, storage ?? undefined);
  };
  const allRoots = () => [...persisted(), ...temporary()];
  const findRoot = (id: string) => allRoots().find((r) => r.id === id);
  const setState = (id: string, s: RootState) => setStates({ ...states(), [id]: s });

  const roots: Accessor<RootRow[]> = () => {
    const p = new Set(persisted().map((r) => r.id));
    return allRoots().map((r) => ({ id: r.id, label: r.label, state: states()[r.id] ?? 'ready', savedAt: r.savedAt, persisted: p.has(r.id) }));
  };

  function show(list: Entry[], keep = false) {
    setAll(list);
    const needle = search().trim().toLowerCase();
    const filtered = list.filter(
      (e) => needle === '' || e.name.toLowerCase().includes(needle) || (e.track?.artist ?? '').toLowerCase().includes(needle),
    );
    const shown = stack().length > 0 ? [{ name: '..', isDirectory: true, isAudio: false, isParent: true } as Entry, ...filtered] : filtered;
    setEntries(shown);
    const first = stack().length > 0 ? 1 : 0;
    if (keep && selected() >= 0 && selected() < shown.length) return;
    setSelected(shown.length > first ? first : -1);
  }

  function subscribe(fn: (() => void) | null) {
    unsubscribe?.();
    unsubscribe = null;
    const p = deps.provider();
    if (fn && p) unsubscribe = p.onChanged(fn);
  }

  function annotate(list: Entry[], rootId: string): Entry[] {
    const p = deps.provider();
    if (!p) return list;
    const rels = list.filter((e) => e.isAudio && e.relPath).map((e) => e.relPath!);
    const info = p.libInfoForFs(rootId, rels);
    return list.map((e) => {
      const lib = e.relPath ? info.get(e.relPath) : undefined;
      if (lib) return { ...e, lib };
      if (!e.lib) return e;
      const { lib: _dropped, ...rest } = e;
      return rest;
    });
  }

  async function listFs(view: Extract<View, { kind: 'fs' }>): Promise<Entry[]> {
    const root = findRoot(view.rootId);
    const out: Entry[] = [];
    if (root?.backend === 'path' && typeof view.dir === 'string') {
      const dir = view.dir;
      for (const e of await listDir(dir)) {
        if (e.name.startsWith('.')) continue;
        const relPath = view.relPrefix === '' ? e.name : `${view.relPrefix}/${e.name}`;
        out.push({ name: e.name, isDirectory: e.isDirectory, isAudio: !e.isDirectory && hasAudioExtension(e.name), ref: joinPath(dir, e.name), rootId: view.rootId, relPath });
      }
    } else if (root?.backend === 'handle' && typeof view.dir !== 'string') {
      for await (const e of view.dir.values()) {
        if (e.name.startsWith('.')) continue;
        const ref = uuid();
        refs.set(ref, e as unknown as DirectoryHandleLike);
        const relPath = view.relPrefix === '' ? e.name : `${view.relPrefix}/${e.name}`;
        const isDirectory = e.kind === 'directory';
        out.push({ name: e.name, isDirectory, isAudio: !isDirectory && hasAudioExtension(e.name), ref, rootId: view.rootId, relPath });
      }
    } else if (root?.backend === 'snapshot') {
      const list = snapshots.get(view.rootId) ?? [];
      const byRel = new Map(list.map((s) => [s.rel, s.file]));
      for (const c of childrenOf(view.relPrefix, list.map((s) => s.rel))) {
        const relPath = view.relPrefix === '' ? c.name : `${view.relPrefix}/${c.name}`;
        let ref = relPath;
        if (!c.isDirectory) {
          ref = uuid();
          const file = byRel.get(relPath);
          if (file) refs.set(ref, file);
        }
        out.push({ name: c.name, isDirectory: c.isDirectory, isAudio: !c.isDirectory && hasAudioExtension(c.name), ref, rootId: view.rootId, relPath });
      }
    } else throw new Error(`root ${view.rootId} cannot be listed`);
    return annotate(out.sort(compareEntries), view.rootId);
  }

  async function list(keep = false) {
    const top = stack().at(-1);
    const p = deps.provider();
    setBusy(true);
    try {
      if (!top) {
        subscribe(null);
        show([
          { name: 'folders', isDirectory: true, isAudio: false, virtual: 'folders' },
          { name: 'libraries', isDirectory: true, isAudio: false, virtual: 'libraries' },
        ], keep);
      } else if (top.kind === 'folders') {
        subscribe(null);
        show(allRoots().map((r) => ({ name: r.label, isDirectory: true, isAudio: false, isRoot: true, ref: r.id, rootId: r.id, savedAt: r.savedAt })), keep);
      } else if (top.kind === 'libraries') {
        const crates = p ? await p.listCrates() : [];
        show(crates.map((c) => ({ name: c.name, isDirectory: true, isAudio: false, crateId: c.id })), keep);
        subscribe(() => void list(true));
      } else if (top.kind === 'crate') {
        const tracks = p ? await p.tracksForCrate(top.crateId || 'all') : [];
        show(tracks.map((t) => ({ name: t.name, isDirectory: false, isAudio: true, ref: `item:${t.id}`, track: t })), keep);
        subscribe(() => void list(true));
      } else {
        try {
          show(await listFs(top), keep);
          subscribe(() => show(annotate(all(), top.rootId), true));
        } catch (e) {
          console.warn('explorer: listing failed', e);
          setState(top.rootId, 'dead');
          show([], keep);
        }
      }
    } finally {
      setBusy(false);
    }
  }

  function sourceOf(root: LibraryRoot) {
    if (root.backend === 'path') return { path: root.path, label: root.label };
    if (root.backend === 'handle') return { handle: handles.get(root.id), label: root.label };
    return { files: snapshots.get(root.id) ?? [], label: root.label };
  }

  function scan(root: LibraryRoot, mode: 'discover' | 'full') {
    const p = deps.provider();
    if (!p) return;
    void p.catalog.scanRoot({ rootId: root.id, mode, ...sourceOf(root) } as Parameters<typeof p.catalog.scanRoot>[0]);
  }

  async function permitted(handle: Permissioned, ask: boolean): Promise<RootState> {
    try {
      let state = (await handle.queryPermission?.({ mode: 'read' })) ?? 'granted';
      if (state !== 'granted' && ask) state = (await handle.requestPermission?.({ mode: 'read' })) ?? 'denied';
      return state === 'granted' ? 'ready' : ask || state === 'prompt' ? 'permission' : 'dead';
    } catch (e) {
      if (!(e instanceof DOMException && e.name === 'NotAllowedError')) console.warn('explorer: permission failed', e);
      return 'permission';
    }
  }

  async function selectRoot(id: string) {
    const root = findRoot(id);
    if (!root) return;
    opened = true;
    let dir: string | DirectoryHandleLike = root.path ?? '';
    if (root.backend === 'handle') {
      const handle = handles.get(id) ?? ((await db.get('handles', id)) as Permissioned | null);
      if (!handle) return setState(id, 'dead');
      handles.set(id, handle);
      const state = await permitted(handle, true);
      if (state !== 'ready') return setState(id, state);
      dir = handle;
    } else if (root.backend === 'snapshot') {
      const list = snapshots.get(id) ?? ((await db.get('snapshots', id)) as SnapshotEntry[] | null);
      if (!list) return setState(id, 'dead');
      snapshots.set(id, list);
    }
    setState(id, 'ready');
    setStack([{ kind: 'folders', label: 'folders' }, { kind: 'fs', rootId: id, label: root.label, dir, rootPath: root.path, relPrefix: '' }]);
    setCurrentRootId(id);
    const used = { ...root, lastUsedAt: now() };
    if (persisted().some((r) => r.id === id)) saveRoots(persisted().map((r) => (r.id === id ? used : r)));
    else setTemporary(temporary().map((r) => (r.id === id ? used : r)));
    setSearchSignal('');
    await list();
    if (!scanned.has(id)) {
      scanned.add(id);
      scan(used, 'discover');
    }
  }

  function snapshotOf(picked: File[]) {
    const withPath = picked.map((f) => ({ f, rel: (f as File & { webkitRelativePath?: string }).webkitRelativePath || f.name }));
    const name = withPath[0]?.rel.includes('/') ? withPath[0].rel.split('/')[0]! : 'folder';
    const list = withPath
      .map(({ f, rel }) => ({ rel: rel.includes('/') ? rel.slice(rel.indexOf('/') + 1) : rel, file: f }))
      .filter((e) => e.rel !== '');
    return { name, list };
  }

  async function addRoot() {
    try {
      let root: LibraryRoot;
      let keep = false;
      if (desktop) {
        const path = await (deps.pickFolder ?? files.pickNativeFolder)();
        if (!path) return;
        const manifestId = await (deps.readManifestRootId ?? readManifestId)(path);
        const manifest = manifestId ? { format: 'morv-v1' as const, rootId: manifestId, createdAt: 0 } : null;
        root = { id: rootIdForFolder(manifest, allRoots(), path, uuid), label: baseName(path.replace(/\/+$/, '')) || path, backend: 'path', path, lastUsedAt: now() };
        keep = true;
      } else if (files.hasDirectoryPicker()) {
        let handle: FileSystemDirectoryHandle;
        try {
          handle = await files.pickDirectoryHandle();
        } catch (e) {
          if (e instanceof DOMException && e.name === 'AbortError') return;
          throw e;
        }
        const id = uuid();
        keep = await db.put('handles', id, handle);
        handles.set(id, handle as unknown as DirectoryHandleLike);
        root = { id, label: handle.name, backend: 'handle', lastUsedAt: now() };
      } else {
        const picked = await (deps.pickDirectoryFiles ?? files.pickDirectoryFiles)();
        if (!picked) return;
        const { name, list } = snapshotOf(picked);
        const id = uuid();
        snapshots.set(id, list);
        keep = totalSize(list.map((e) => e.file)) <= SNAPSHOT_LIMIT_BYTES && (await db.put('snapshots', id, list));
        root = { id, label: name, backend: 'snapshot', savedAt: now(), lastUsedAt: now() };
      }
      const identity = rootIdentity(root);
      let target: LibraryRoot | undefined;
      if (keep) {
        const merged = mergeRoot(persisted(), root);
        saveRoots(merged);
        target = merged.find((r) => rootIdentity(r) === identity);
      } else {
        const merged = mergeRoot(temporary(), root);
        setTemporary(merged);
        target = merged.find((r) => rootIdentity(r) === identity);
      }
      if (!target) return;
      if (target.id !== root.id) {
        // A merge keeps the earlier id: move what was stored under the new one.
        const h = handles.get(root.id);
        if (h) handles.set(target.id, h);
        const s = snapshots.get(root.id);
        if (s) snapshots.set(target.id, s);
      }
      setState(target.id, 'ready');
      await selectRoot(target.id);
    } catch (e) {
      console.warn('explorer: addRoot failed', e);
    }
  }

  async function removeRoot(id: string) {
    saveRoots(persisted().filter((r) => r.id !== id));
    setTemporary(temporary().filter((r) => r.id !== id));
    handles.delete(id);
    snapshots.delete(id);
    scanned.delete(id);
    const { [id]: _gone, ...rest } = states();
    setStates(rest);
    await db.delete('handles', id);
    await db.delete('snapshots', id);
    if (currentRootId() === id) {
      setCurrentRootId(null);
      setStack([{ kind: 'folders', label: 'folders' }]);
      await list();
    } else if (stack().at(-1)?.kind === 'folders') await list(true);
  }

  async function refreshRoot(id: string) {
    const root = findRoot(id);
    if (!root || root.backend !== 'snapshot') return;
    try {
      const picked = await (deps.pickDirectoryFiles ?? files.pickDirectoryFiles)();
      if (!picked) return;
      const { name, list: fileList } = snapshotOf(picked);
      snapshots.set(id, fileList);
      const updated = { ...root, label: name, savedAt: now(), lastUsedAt: now() };
      if (persisted().some((r) => r.id === id)) {
        const stored = totalSize(fileList.map((e) => e.file)) <= SNAPSHOT_LIMIT_BYTES && (await db.put('snapshots', id, fileList));
        if (stored) saveRoots(persisted().map((r) => (r.id === id ? updated : r)));
        else {
          await db.delete('snapshots', id);
          saveRoots(persisted().filter((r) => r.id !== id));
          setTemporary([...temporary(), updated]);
        }
      } else setTemporary(temporary().map((r) => (r.id === id ? updated : r)));
      if (currentRootId() === id) await selectRoot(id);
    } catch (e) {
      console.warn('explorer: refresh failed', e);
    }
  }

  async function enter(e: Entry) {
    if (e.isParent) return goUp();
    if (!e.isDirectory) return;
    if (e.isRoot && e.rootId) return selectRoot(e.rootId);
    const top = stack().at(-1);
    let view: View | null = null;
    if (e.virtual === 'folders') view = { kind: 'folders', label: 'folders' };
    else if (e.virtual === 'libraries') view = { kind: 'libraries', label: e.name };
    else if (e.crateId) view = { kind: 'crate', label: e.name, crateId: e.crateId };
    else if (top?.kind === 'fs' && e.ref) {
      const handle = refs.get(e.ref);
      const dir = handle && 'values' in handle ? (handle as DirectoryHandleLike) : e.ref;
      view = { kind: 'fs', rootId: top.rootId, label: e.name, dir, rootPath: top.rootPath, relPrefix: e.relPath ?? '' };
    }
    if (!view) return;
    setSearchSignal('');
    setStack([...stack(), view]);
    await list();
  }

  async function goUp() {
    setSearchSignal('');
    const s = stack();
    if (s.length <= 1) {
      setStack([]);
      setCurrentRootId(null);
    } else {
      const next = s.slice(0, -1);
      setStack(next);
      if (next.at(-1)?.kind !== 'fs') setCurrentRootId(null);
    }
    await list();
  }

  async function fileFor(ref: string): Promise<File | null> {
    try {
      if (ref.startsWith('item:')) return (await deps.provider()?.fileForItem(ref.slice(5))) ?? null;
      if (desktop) return await loadFile(ref);
      const held = refs.get(ref);
      if (!held) return null;
      if ('getFile' in held) return await held.getFile();
      if ('values' in held) return null;
      return held;
    } catch (e) {
      console.warn(`explorer: could not read ${ref}`, e);
      return null;
    }
  }

  /** Loads stored handles and snapshots, then opens the most recently used ready root. */
  async function start() {
    for (const r of persisted()) {
      if (r.backend === 'handle') {
        const handle = (await db.get('handles', r.id)) as Permissioned | null;
        if (!handle) setState(r.id, 'dead');
        else {
          handles.set(r.id, handle);
          setState(r.id, await permitted(handle, false));
        }
      } else if (r.backend === 'snapshot') {
        const list = (await db.get('snapshots', r.id)) as SnapshotEntry[] | null;
        if (!list) setState(r.id, 'dead');
        else snapshots.set(r.id, list);
      }
    }
    if (opened) return;
    const ready = allRoots().filter((r) => (states()[r.id] ?? 'ready') === 'ready');
    const best = mostRecentlyUsed(ready, ready.map((r) => r.id));
    if (best) await selectRoot(best.id);
    else await list();
  }

  return {
    current: () => `/${stack().map((v) => v.label).join('/')}`,
    currentView: (): 'home' | View['kind'] => stack().at(-1)?.kind ?? 'home',
    currentCrateId: () => {
      const top = stack().at(-1);
      return top?.kind === 'crate' ? top.crateId : null;
    },
    search,
    setSearch(text: string) {
      setSearchSignal(text);
      show(all());
    },
    entries,
    busy,
    canGoUp: () => stack().length > 0,
    roots,
    currentRootId,
    selected,
    selectedEntry: () => entries()[selected()] ?? null,
    select(i: number) {
      if (i >= 0 && i < entries().length) setSelected(i);
    },
    step(delta: number) {
      const n = entries().length;
      setSelected(n === 0 ? -1 : (((selected() + delta) % n) + n) % n);
    },
    addRoot,
    selectRoot,
    removeRoot,
    async rescanRoot(id: string, mode: 'discover' | 'full' = 'discover') {
      const root = findRoot(id);
      if (root) scan(root, mode);
    },
    refreshRoot,
    enter,
    goUp,
    fileFor,
    start,
    list,
  };
}

export type ExplorerController = ReturnType<typeof createExplorerController>;

async function readManifestId(path: string): Promise<string | null> {
  const manifest = await readRootManifest(new DesktopLibraryPort(path), { kind: 'path', path });
  return manifest?.rootId ?? null;
}
