// The library in a real browser: the indexed databases across a reload, and a browser root on an
// origin-private folder (a real directory handle) walked, signed and scanned.
import '../../src/shell-names';
import { createLibraryCache } from '../../src/library/cache';
import { BrowserLibraryPort } from '../../src/library/ports';
import { emptyMarkers, sha256Hex, type LibraryItem } from '../../src/library/records';
import { createExplorerDb } from '../../src/library/roots';
import { LibraryStore } from '../../src/library/store';

const item: LibraryItem = {
  id: 'kept',
  kind: 'track',
  signature: { algo: 'sha256-64', value: '0123456789abcdef' },
  size: 3,
  locations: [{ relPath: 'a.mp3', rootId: 'r', size: 3, lastSeenAt: 1, missing: false }],
  name: 'Kept',
  duration: 0,
  overrides: {},
  markers: emptyMarkers(),
  rating: 2,
  color: null,
  notes: '',
  dateAdded: 1,
  dateModified: 1,
};

async function writeFile(dir: FileSystemDirectoryHandle, name: string, bytes: Uint8Array) {
  const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
  await w.write(bytes as Uint8Array<ArrayBuffer>);
  await w.close();
}

async function first() {
  const cache = createLibraryCache();
  await cache.putItem(item);
  await cache.putAnalysis('kept', { bpm: 128, peaks: new Float32Array(16) });
  const opfs = await navigator.storage.getDirectory();
  const music = await opfs.getDirectoryHandle('music', { create: true });
  await writeFile(music, 'a.mp3', new Uint8Array([1, 2, 3]));
  await writeFile(await music.getDirectoryHandle('sub', { create: true }), 'b.flac', new Uint8Array([4, 5]));
  await writeFile(music, 'notes.txt', new Uint8Array([6]));
  await writeFile(await music.getDirectoryHandle('.hidden', { create: true }), 'c.mp3', new Uint8Array([7]));
  const stored = await createExplorerDb().put('handles', 'root-1', music);
  return { stored };
}

async function second() {
  const cache = createLibraryCache();
  const kept = await cache.getBySignature('0123456789abcdef');
  const { items, summaries: listed } = await cache.listCatalog();
  const summaries = Object.fromEntries(listed);
  const handle = (await createExplorerDb().get('handles', 'root-1')) as FileSystemDirectoryHandle | null;
  if (!handle) return { kept, listed: items.map((i) => i.rating), summaries, handle: null };
  const port = new BrowserLibraryPort({ handle: handle as never });
  const walked: string[] = [];
  await port.walkAudio({ kind: 'handle', handle: null }, (rel, size) => (walked.push(`${rel}:${size}`), true));
  const signed = await port.sign({ kind: 'handle', handle: null }, 'a.mp3');
  const expected = await sha256Hex(new Uint8Array([1, 2, 3]));
  const store = new LibraryStore({ cache, onWarn: () => {} });
  store.bindRoot('root-1', { kind: 'handle', handle: null }, port);
  const progress = await store.scanRoot('root-1', { readOnly: true });
  return { kept: kept?.name ?? null, listed: items.map((i) => i.rating), summaries, handle: handle.kind, walked: walked.sort(), signedMatches: signed === expected, progress };
}

(window as unknown as { runStep: (step: string) => Promise<unknown> }).runStep = (step) => (step === 'first' ? first() : second());
