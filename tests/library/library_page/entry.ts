// The interface's library in the real webview: a store over the real indexed database scans a
// folder through the desktop port (the fs plugin, library_tags, library_fingerprint).
import '../../../web/src/shell-names';
import { invoke } from '../../../packages/shell/client/src/core';
import { readDir, readTextFile } from '../../../packages/shell/client/src/fs';
import { createLibraryCache } from '../../../web/src/library/cache';
import { DesktopLibraryPort } from '../../../web/src/library/ports';
import { LibraryStore } from '../../../web/src/library/store';

interface Config {
  root: string;
  step: 'first' | 'rescan';
}

async function run(): Promise<Record<string, unknown>> {
  const cfg = await invoke<Config>('test_config');
  const warnings: string[] = [];
  const cache = createLibraryCache({ warn: (t) => void warnings.push(t) });
  const store = new LibraryStore({ cache, onWarn: (t) => void warnings.push(t) });
  const rootRef = { kind: 'path' as const, path: cfg.root };
  store.bindRoot('root-e2e', rootRef, new DesktopLibraryPort(cfg.root));
  const progress = await store.scanRoot('root-e2e');
  const items = await store.list();
  const out: Record<string, unknown> = {
    progress,
    items: items.map((i) => ({ name: i.name, artist: i.artist ?? null, signature: i.signature?.value ?? null, locations: i.locations })),
    warnings,
  };
  if (cfg.step === 'first') {
    const first = items.find((i) => i.name === 'Track 1');
    if (first) {
      store.record(first.id, (i) => ({ ...i, rating: 4, dateModified: Date.now() }), { immediate: true });
      await store.flushItem(first.id);
      out.rated = first.signature?.value ?? null;
    }
  }
  await store.close();
  out.sidecar = (await readDir(`${cfg.root}/.morv`)).map((e) => e.name).sort();
  out.manifest = JSON.parse(await readTextFile(`${cfg.root}/.morv/root.json`));
  return out;
}

run().then(
  (results) => invoke('test_report', results),
  (e) => invoke('test_report', { failed: String(e) }),
);
