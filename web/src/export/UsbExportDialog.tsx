// The dialog that asks where a library is exported: the volume's mount path, remembered between
// exports. Escape, the backdrop and "Cancel" close it without exporting.

import { createSignal, onCleanup, onMount } from 'solid-js';
import './export.css';
import type { ExportRequest } from './flow';

export const VOLUME_KEY = 'morva:export-volume';

export interface ExportLibrary {
  id: string;
  name: string;
  trackCount: number;
}

export interface UsbExportDialogProps {
  library: ExportLibrary;
  onCancel: () => void;
  onExport: (request: ExportRequest) => void;
  class?: string;
}

function rememberedVolume(): string {
  try {
    return globalThis.localStorage?.getItem(VOLUME_KEY) ?? '';
  } catch {
    return '';
  }
}

function rememberVolume(path: string) {
  try {
    globalThis.localStorage?.setItem(VOLUME_KEY, path);
  } catch {
    // Storage unavailable: the next dialog starts empty.
  }
}

export function UsbExportDialog(props: UsbExportDialogProps) {
  const [volume, setVolume] = createSignal(rememberedVolume());
  const [submitted, setSubmitted] = createSignal(false);
  const canExport = () => volume().trim() !== '' && !submitted();

  // Escape is caught before every other key handler of the page and goes no further.
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    e.stopImmediatePropagation();
    props.onCancel();
  };
  onMount(() => window.addEventListener('keydown', onKey, true));
  onCleanup(() => window.removeEventListener('keydown', onKey, true));

  const submit = () => {
    if (!canExport()) return;
    const volumeRoot = volume().trim();
    rememberVolume(volumeRoot);
    setSubmitted(true);
    props.onExport({ volumeRoot, crateId: props.library.id, crateName: props.library.name });
  };
  const count = () => props.library.trackCount;

  return (
    <div class={`app__modal-backdrop ${props.class ?? ''}`.trim()} onClick={() => props.onCancel()}>
      <div class="app__modal" role="dialog" aria-label="Export USB (OneLibrary)" onClick={(e) => e.stopPropagation()}>
        <h2>Export USB (OneLibrary)</h2>
        <p>
          Export the library <b>{props.library.name}</b> ({count()} track{count() > 1 ? 's' : ''}) : the audio is copied into{' '}
          <code>Contents/Artist/Album/</code> on the volume (the rekordbox standard), then the OneLibrary DB + the ANLZ files are
          written under <code>PIONEER/</code>. Additive — the rest of the volume is never touched.
        </p>
        <label>
          Volume (PIONEER/ + Contents/ written here)
          <input
            type="text"
            placeholder="/Volumes/…"
            value={volume()}
            onInput={(e) => setVolume(e.currentTarget.value)}
            onKeyDown={(e) => e.key === 'Enter' && submit()}
          />
        </label>
        <button type="button" onClick={() => props.onCancel()}>
          Cancel
        </button>
        <button type="button" disabled={!canExport()} onClick={submit}>
          Export
        </button>
      </div>
    </div>
  );
}
