// The library panel: search, path, a virtual list of the explorer's rows with track columns and
// status badges, context menus and the small dialogs of libraries, the load-to-deck buttons and
// the detail of the selected track.

import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from 'solid-js';
import type { MusicalKey } from '../../engine/keys';
import type { CatalogList } from '../../library/catalog-list';
import type { LibraryCatalog } from '../../library/catalog';
import { doubleActivation } from '../../library/records';
import type { ScanProgress } from '../../library/scan';
import type { Job } from '../../library/jobs';
import { isDesktop } from '../../engine/desktop';
import { UsbExportDialog, type ExportLibrary } from '../../export/UsbExportDialog';
import type { Entry, ExplorerController } from './controller';
import { ExplorerRow, ROW_HEIGHT, type RowButton } from './ExplorerRow';
import { TrackDetail } from './TrackDetail';
import './explorer.css';
import { exportLibraryToUsb } from './usb-export';

export const OVERSCAN_ROWS = 6;
const SORT_KEYS = ['name', 'artist', 'album', 'bpm', 'key', 'duration', 'date'] as const;

/** The rows of a virtual list that exist for a scroll offset and list height. */
export function visibleRange(count: number, scrollTop: number, height: number): { start: number; end: number } {
  const start = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN_ROWS);
  const end = Math.min(count, Math.ceil((scrollTop + Math.max(height, 120)) / ROW_HEIGHT) + OVERSCAN_ROWS);
  return { start, end };
}

export interface DeckInfo {
  index: number;
  state: 'empty' | 'stopped' | 'playing';
  position: number;
  duration: number;
}

export interface ExplorerPanelProps {
  explorer: ExplorerController;
  list: CatalogList;
  catalog: LibraryCatalog;
  decks: DeckInfo[];
  masterKey: () => MusicalKey | null;
  runningJobs: () => readonly Job[];
  onClose: () => void;
  onTrackDrag: (entry: Entry, x: number, y: number) => void;
  onLoadTo: (entry: Entry, deckIndex: number) => void;
  onReanalyze?: (itemId: string) => void;
  onReanalyzeFolder?: (rootId: string, relPath: string) => void;
  onAnalyzeFile?: (ref: string, rootId?: string, relPath?: string) => void;
  onGenerateCrate?: (name: string, itemIds: string[]) => void;
  /** Replaces the panel's own export dialog and flow (desktop shell only) when given. */
  onExportCrate?: (crateId: string, name: string, trackCount: number) => void;
  class?: string;
}

type Menu =
  | { kind: 'track'; x: number; y: number; entry: Entry }
  | { kind: 'folder'; x: number; y: number; entry: Entry }
  | { kind: 'file'; x: number; y: number; entry: Entry }
  | { kind: 'library'; x: number; y: number; entry: Entry };

type Dialog =
  | { kind: 'name'; mode: 'create' }
  | { kind: 'name'; mode: 'rename'; crateId: string; current: string }
  | { kind: 'picker'; mode: 'add' | 'remove'; itemId: string; name: string; crates: { id: string; name: string; member: boolean }[] }
  | { kind: 'confirm'; title: string; message: string; run: () => void };

function deckState(d: DeckInfo): string {
  if (d.state === 'playing') return 'playing';
  if (d.state === 'empty') return 'empty';
  return d.duration - d.position > 0.5 ? 'loaded, stopped' : 'at the track end';
}

export function ExplorerPanel(props: ExplorerPanelProps) {
  let listEl: HTMLDivElement | undefined;
  let searchEl: HTMLInputElement | undefined;
  const [scrollTop, setScrollTop] = createSignal(0);
  const [height, setHeight] = createSignal(240);
  const [scans, setScans] = createSignal<Record<string, ScanProgress>>({});
  const [menu, setMenu] = createSignal<Menu | null>(null);
  const [usbExport, setUsbExport] = createSignal<ExportLibrary | null>(null);
  const canExport = () => !!props.onExportCrate || isDesktop();
  const exportCrate = (id: string, name: string, trackCount: number) => {
    if (props.onExportCrate) props.onExportCrate(id, name, trackCount);
    else setUsbExport({ id, name, trackCount });
  };
  const [dialog, setDialog] = createSignal<Dialog | null>(null);
  const [crateCounts, setCrateCounts] = createSignal<Record<string, number>>({});
  const clicks = { name: null as string | null, at: 0 };
  let frame = 0;

  onMount(() => {
    const stop = props.catalog.onScan((rootId, p) => setScans({ ...scans(), [rootId]: { ...p } }));
    let observer: ResizeObserver | undefined;
    if (listEl && typeof ResizeObserver !== 'undefined') {
      observer = new ResizeObserver(() => setHeight(listEl!.clientHeight || 240));
      observer.observe(listEl);
    }
    onCleanup(() => {
      stop();
      observer?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    });
  });

  const onScroll = () => {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      if (listEl) setScrollTop(listEl.scrollTop);
    });
  };

  const entries = () => props.explorer.entries();
  const range = createMemo(() => visibleRange(entries().length, scrollTop(), height()));
  const visible = () => {
    const { start, end } = range();
    return entries()
      .slice(start, end)
      .map((entry, i) => ({ entry, index: start + i }));
  };

  // The catalog's selection follows the explorer's, told only when the id changes.
  createEffect(
    on(
      () => {
        const e = props.explorer.selectedEntry();
        return e?.track?.id ?? e?.lib?.id ?? null;
      },
      (id) => {
        if (props.list.selectedId() !== id) props.list.select(id);
      },
    ),
  );

  // Keep the selected row in view.
  createEffect(
    on(
      () => props.explorer.selected(),
      (i) => {
        if (!listEl || i < 0) return;
        const top = i * ROW_HEIGHT;
        if (top < listEl.scrollTop) listEl.scrollTop = top;
        else if (top + ROW_HEIGHT > listEl.scrollTop + listEl.clientHeight) listEl.scrollTop = top + ROW_HEIGHT - listEl.clientHeight;
      },
    ),
  );

  const analyzing = (id: string | undefined) => id !== undefined && props.runningJobs().some((j) => j.kind === 'analysis' && j.entryId === id);

  const folderCount = (e: Entry) => {
    const rootId = e.rootId;
    if (!rootId) return 0;
    const prefix = e.isRoot ? null : `${e.relPath}/`;
    return props.list
      .allRows()
      .filter((r) => r.item.locations.some((l) => l.rootId === rootId && !l.missing && (prefix === null || l.relPath.startsWith(prefix)))).length;
  };
  const folderIds = (e: Entry) => {
    const prefix = e.isRoot ? null : `${e.relPath}/`;
    return props.list
      .allRows()
      .filter((r) => r.item.locations.some((l) => l.rootId === e.rootId && !l.missing && (prefix === null || l.relPath.startsWith(prefix))))
      .map((r) => r.item.id);
  };

  const rootButtons = (e: Entry): RowButton[] => {
    if (!e.isRoot || !e.rootId) return [];
    const id = e.rootId;
    const root = props.explorer.roots().find((r) => r.id === id);
    const out: RowButton[] = [];
    if (root && !root.persisted && root.savedAt !== undefined)
      out.push({
        label: `re-send ${e.name}`,
        title: `frozen ${new Date(root.savedAt).toLocaleString()} — re-send the folder`,
        text: '↻',
        onClick: () => void props.explorer.refreshRoot(id),
      });
    const scan = scans()[id];
    if (scan && scan.phase !== 'done') {
      if (scan.phase === 'scanning') {
        const pct = scan.total > 0 ? Math.min(100, Math.round((scan.processed / scan.total) * 100)) : 0;
        out.push({
          label: `scan ${e.name}`,
          title: `scanning ${scan.processed}/${scan.total} — click to cancel`,
          text: <span class="app__explorer__progress" style={{ width: `${pct}%` }} />,
          onClick: () => props.catalog.cancelScan(id),
        });
      } else
        out.push({
          label: `scan ${e.name}`,
          title: scan.phase === 'error' ? `scan error: ${scan.error ?? 'unknown'} — click to re-scan` : 'scan cancelled — click to re-scan',
          text: scan.phase === 'error' ? '⚠' : '⏸',
          onClick: () => void props.explorer.rescanRoot(id, 'discover'),
        });
    }
    out.push({ label: `re-scan ${e.name}`, title: 're-scan the folder', text: '⟳', onClick: () => void props.explorer.rescanRoot(id, 'discover') });
    out.push({ label: `remove ${e.name}`, title: 'remove folder', text: '×', onClick: () => void props.explorer.removeRoot(id) });
    return out;
  };

  const libraryButtons = (e: Entry): RowButton[] => {
    if (!e.crateId || e.crateId === 'all') return [];
    const crateId = e.crateId;
    return [
      { label: `rename ${e.name}`, title: 'rename library', text: '✎', onClick: () => setDialog({ kind: 'name', mode: 'rename', crateId, current: e.name }) },
      {
        label: `delete ${e.name}`,
        title: 'delete library (the tracks keep existing)',
        text: '×',
        onClick: () =>
          setDialog({
            kind: 'confirm',
            title: 'Delete this library?',
            message: `The library "${e.name}" is deleted. The tracks themselves are NOT touched.`,
            run: () => void props.catalog.deleteCrate(crateId),
          }),
      },
    ];
  };

  const onRowPointerDown = (e: Entry, ev: PointerEvent) => {
    if (ev.button !== 0 || ev.pointerType === 'touch') return;
    if ((e.track && e.track.loadable) || (!e.track && e.isAudio)) props.onTrackDrag(e, ev.clientX, ev.clientY);
  };

  const onRowClick = (e: Entry, index: number) => {
    if (e.isDirectory) {
      if (doubleActivation(clicks, e.name, performance.now()) === 'ignore') return;
      void props.explorer.enter(e);
      return;
    }
    props.explorer.select(index);
  };

  const onRowMenu = async (e: Entry, ev: MouseEvent) => {
    const at = { x: ev.clientX, y: ev.clientY };
    if (e.track || e.lib) setMenu({ kind: 'track', ...at, entry: e });
    else if (e.isAudio && e.rootId) setMenu({ kind: 'file', ...at, entry: e });
    else if (e.crateId) {
      setMenu({ kind: 'library', ...at, entry: e });
      if (e.crateId !== 'all') {
        const crates = await props.catalog.listCrates();
        setCrateCounts(Object.fromEntries(crates.map((c) => [c.id, c.trackCount])));
      }
    } else if (e.isRoot || (e.isDirectory && !e.isParent && e.rootId)) setMenu({ kind: 'folder', ...at, entry: e });
    else return;
    ev.preventDefault();
  };

  const openPicker = async (mode: 'add' | 'remove', itemId: string, name: string) => {
    const [crates, member] = await Promise.all([props.catalog.listCrates(), props.catalog.cratesForTrack(itemId)]);
    const holds = new Set(member);
    setDialog({
      kind: 'picker',
      mode,
      itemId,
      name,
      crates: crates.filter((c) => (mode === 'add' ? !holds.has(c.id) : holds.has(c.id))).map((c) => ({ id: c.id, name: c.name, member: holds.has(c.id) })),
    });
  };

  const choose = (run: () => void) => {
    setMenu(null);
    run();
  };

  const trackId = (e: Entry) => e.track?.id ?? e.lib?.id ?? '';
  const view = () => props.explorer.currentView();

  return (
    <section class={`app__explorer ${props.class ?? ''}`.trim()}>
      <header class="app__explorer__header">
        <span class="app__explorer__title">explorer</span>
        <button type="button" class="app__explorer__close" aria-label="close explorer" onClick={() => props.onClose()}>
          ×
        </button>
      </header>
      <div class="app__explorer__toolbar">
        <input
          ref={searchEl}
          class="app__explorer__search"
          placeholder="search"
          aria-label="search the current view"
          value={props.explorer.search()}
          onInput={(e) => props.explorer.setSearch(e.currentTarget.value)}
        />
        <Show when={props.explorer.search() !== ''}>
          <button
            type="button"
            title="clear the search"
            aria-label="clear the search"
            onClick={() => {
              props.explorer.setSearch('');
              searchEl?.focus();
            }}
          >
            ×
          </button>
        </Show>
        <Show when={view() === 'folders' || view() === 'fs'}>
          <button type="button" class="app__explorer__add" onClick={() => void props.explorer.addRoot()}>
            + add folder
          </button>
        </Show>
        <Show when={view() === 'libraries'}>
          <button type="button" class="app__explorer__add" onClick={() => setDialog({ kind: 'name', mode: 'create' })}>
            + new library
          </button>
        </Show>
        <Show when={view() === 'crate' && props.explorer.currentCrateId() === 'all'}>
          <select
            class="app__explorer__sort"
            title="sort the tracks"
            aria-label="sort the tracks by"
            value={props.list.sort()}
            onChange={(e) => props.list.setSort(e.currentTarget.value as (typeof SORT_KEYS)[number])}
          >
            <For each={SORT_KEYS}>{(k) => <option value={k}>{k}</option>}</For>
          </select>
          <button
            type="button"
            title="flip the sort direction"
            aria-label="flip the sort direction"
            onClick={() => props.list.setSortDir(props.list.sortDir() === 1 ? -1 : 1)}
          >
            {props.list.sortDir() === 1 ? '↑' : '↓'}
          </button>
        </Show>
      </div>
      <div class="app__explorer__path" title={props.explorer.current()}>
        {props.explorer.current()}
        <Show when={props.explorer.busy()}>
          <span class="app__explorer__busy">…</span>
        </Show>
      </div>
      <div class="app__explorer__list" ref={listEl} role="listbox" onScroll={onScroll} style={{ position: 'relative', overflow: 'auto' }}>
        <div class="app__explorer__inner" style={{ position: 'relative', height: `${entries().length * ROW_HEIGHT}px` }}>
          <For each={visible()}>
            {(v) => (
              <ExplorerRow
                entry={v.entry}
                index={v.index}
                selected={props.explorer.selected() === v.index}
                analyzing={analyzing(v.entry.track?.id ?? v.entry.lib?.id)}
                masterKey={props.masterKey()}
                buttons={[...rootButtons(v.entry), ...libraryButtons(v.entry)]}
                onPointerDown={(ev) => onRowPointerDown(v.entry, ev)}
                onClick={() => onRowClick(v.entry, v.index)}
                onContextMenu={(ev) => void onRowMenu(v.entry, ev)}
              />
            )}
          </For>
        </div>
      </div>
      <Show when={props.explorer.selectedEntry()?.isAudio ? props.explorer.selectedEntry() : null}>
        {(sel) => (
          <Show
            when={props.list.selected()}
            fallback={
              <div class="app__explorer__preview" title={sel().name}>
                <div>{sel().name}</div>
                <div>key — · bpm — · drop it on a deck to analyze</div>
              </div>
            }
          >
            {(row) => <TrackDetail row={row()} list={props.list} masterKey={props.masterKey()} />}
          </Show>
        )}
      </Show>
      <Show when={props.decks.length > 0}>
        <div class="app__explorer__decks" role="group" aria-label="load the selected track to a deck">
          <For each={props.decks}>
            {(d) => {
              const sel = () => {
                const e = props.explorer.selectedEntry();
                return e && e.isAudio ? e : null;
              };
              const mark = () => (d.state === 'playing' ? ' ▶' : deckState(d) === 'loaded, stopped' ? ' ●' : '');
              return (
                <button
                  type="button"
                  disabled={!sel()}
                  title={sel() ? `load the selected track to deck ${d.index} — ${deckState(d)}` : 'select a track row first'}
                  onClick={() => {
                    const e = sel();
                    if (e) props.onLoadTo(e, d.index);
                  }}
                >
                  {`d${d.index}${mark()}`}
                </button>
              );
            }}
          </For>
        </div>
      </Show>
      <Show when={menu()}>
        {(m) => (
          <div
            class="app__menu-backdrop"
            onClick={() => setMenu(null)}
            onContextMenu={(e) => {
              e.preventDefault();
              setMenu(null);
            }}
          >
            <div class="app__menu" role="menu" style={{ left: `${m().x}px`, top: `${m().y}px` }} onClick={(e) => e.stopPropagation()}>
              <Show when={m().kind === 'track'}>
                <button role="menuitem" onClick={() => choose(() => void openPicker('add', trackId(m().entry), m().entry.name))}>
                  Add to a library…
                </button>
                <button role="menuitem" onClick={() => choose(() => void openPicker('remove', trackId(m().entry), m().entry.name))}>
                  Remove from a library…
                </button>
                <hr />
                <button role="menuitem" onClick={() => choose(() => props.onReanalyze?.(trackId(m().entry)))}>
                  {(m().entry.track ?? m().entry.lib)?.analysis ? 'Re-analyze' : 'Analyze'}
                </button>
                <hr />
                <button
                  role="menuitem"
                  class="app__menu__danger"
                  onClick={() =>
                    choose(() =>
                      setDialog({
                        kind: 'confirm',
                        title: 'Delete this entry?',
                        message: 'The entry is removed from the library. The audio file is NEVER touched.',
                        run: () => void props.list.remove(trackId(m().entry)),
                      }),
                    )
                  }
                >
                  Delete entry
                </button>
              </Show>
              <Show when={m().kind === 'folder'}>
                <div class="app__menu__label">{m().entry.name}</div>
                <Show when={props.onGenerateCrate && folderCount(m().entry) > 0}>
                  <button role="menuitem" onClick={() => choose(() => props.onGenerateCrate?.(m().entry.name, folderIds(m().entry)))}>
                    {`Generate playlist (${folderCount(m().entry)} track${folderCount(m().entry) > 1 ? 's' : ''})`}
                  </button>
                </Show>
                <Show when={m().entry.isRoot}>
                  <button role="menuitem" onClick={() => choose(() => void props.explorer.rescanRoot(m().entry.rootId!, 'discover'))}>
                    Re-discover (fast)
                  </button>
                  <button role="menuitem" onClick={() => choose(() => void props.explorer.rescanRoot(m().entry.rootId!, 'full'))}>
                    Full scan (hashes every file — slow)
                  </button>
                </Show>
                <Show when={m().entry.isRoot || m().entry.relPath !== undefined}>
                  <button role="menuitem" onClick={() => choose(() => props.onReanalyzeFolder?.(m().entry.rootId!, m().entry.isRoot ? '' : m().entry.relPath!))}>
                    {`${m().entry.isRoot ? 'Re-analyze all tracks' : 'Re-analyze this folder'} (${folderCount(m().entry)})`}
                  </button>
                </Show>
              </Show>
              <Show when={m().kind === 'file'}>
                <div class="app__menu__label">{m().entry.name}</div>
                <Show when={props.onAnalyzeFile}>
                  <button role="menuitem" onClick={() => choose(() => props.onAnalyzeFile?.(m().entry.ref!, m().entry.rootId, m().entry.relPath))}>
                    Analyze
                  </button>
                </Show>
              </Show>
              <Show when={m().kind === 'library'}>
                {(() => {
                  const n = () => (m().entry.crateId === 'all' ? props.list.allRows().length : (crateCounts()[m().entry.crateId!] ?? 0));
                  return (
                    <>
                      <div class="app__menu__label">{m().entry.name}</div>
                      <button
                        role="menuitem"
                        disabled={!canExport()}
                        onClick={() => choose(() => exportCrate(m().entry.crateId!, m().entry.name, n()))}
                      >
                        {`Export USB… (${n()} track${n() > 1 ? 's' : ''})`}
                      </button>
                    </>
                  );
                })()}
              </Show>
            </div>
          </div>
        )}
      </Show>
      <Show when={usbExport()}>
        {(lib) => (
          <UsbExportDialog
            library={lib()}
            onCancel={() => setUsbExport(null)}
            onExport={(request) => {
              setUsbExport(null);
              void exportLibraryToUsb(props.catalog, request);
            }}
          />
        )}
      </Show>
      <Show when={dialog()}>{(d) => <PanelDialog dialog={d()} catalog={props.catalog} close={() => setDialog(null)} update={setDialog} />}</Show>
    </section>
  );
}

function PanelDialog(props: { dialog: Dialog; catalog: LibraryCatalog; close: () => void; update: (d: Dialog) => void }) {
  const d = props.dialog;
  if (d.kind === 'name') {
    let input: HTMLInputElement | undefined;
    const confirm = () => {
      const name = input?.value.trim() ?? '';
      if (name !== '') {
        if (d.mode === 'create') void props.catalog.createCrate(name);
        else if (name !== d.current) void props.catalog.renameCrate(d.crateId, name);
      }
      props.close();
    };
    return (
      <div class="app__modal" role="dialog" aria-label={d.mode === 'create' ? 'New library' : 'Rename library'}>
        <h2>{d.mode === 'create' ? 'New library' : 'Rename library'}</h2>
        <Show when={d.mode === 'create'}>
          <p>Name the new library.</p>
        </Show>
        <input ref={input} placeholder="library name" value={d.mode === 'rename' ? d.current : ''} onKeyDown={(e) => e.key === 'Enter' && confirm()} />
        <button type="button" onClick={() => props.close()}>
          Cancel
        </button>
        <button type="button" onClick={confirm}>
          {d.mode === 'create' ? 'Create' : 'Rename'}
        </button>
      </div>
    );
  }
  if (d.kind === 'picker') {
    const flip = (id: string) => {
      const crate = d.crates.find((c) => c.id === id);
      if (!crate) return;
      if (crate.member) void props.catalog.removeTrackFromCrate(id, d.itemId);
      else void props.catalog.addTrackToCrate(id, d.itemId);
      props.update({ ...d, crates: d.crates.map((c) => (c.id === id ? { ...c, member: !c.member } : c)) });
    };
    return (
      <div class="app__modal" role="dialog" aria-label={d.mode === 'add' ? 'Add to a library' : 'Remove from a library'}>
        <h2>{d.mode === 'add' ? 'Add to a library' : 'Remove from a library'}</h2>
        <p>{d.name}</p>
        <For each={d.crates}>
          {(c) => (
            <button type="button" class={c.member ? 'app__picker__item app__picker__item--member' : 'app__picker__item'} onClick={() => flip(c.id)}>
              {c.name}
            </button>
          )}
        </For>
        <button type="button" onClick={() => props.close()}>
          Close
        </button>
      </div>
    );
  }
  return (
    <div class="app__modal app__modal--danger" role="dialog" aria-label={d.title}>
      <h2>{d.title}</h2>
      <p>{d.message}</p>
      <button type="button" onClick={() => props.close()}>
        Cancel
      </button>
      <button
        type="button"
        onClick={() => {
          d.run();
          props.close();
        }}
      >
        Delete
      </button>
    </div>
  );
}
