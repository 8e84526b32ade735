// Builds a test or benchmark page (a folder with an index.html) with the interface's own Vite
// configuration into a fresh temporary folder; remove() deletes it.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';

const configFile = fileURLToPath(new URL('../vite.config.ts', import.meta.url));

export async function buildPage(root) {
  const outDir = mkdtempSync(join(tmpdir(), 'morva-page-'));
  await build({ configFile, root, logLevel: 'warn', build: { outDir, emptyOutDir: true, minify: process.env.MORVA_PAGE_MINIFY !== '0' } });
  return { dir: outDir, remove: () => rmSync(outDir, { recursive: true, force: true }) };
}
