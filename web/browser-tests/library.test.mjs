// The interface's library in Chromium: real IndexedDB (items, analysis summaries and a stored
// directory handle survive a reload) and a real directory handle of the origin-private file system.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { launchChromium } from './chromium.mjs';
import { serveStatic } from './serve.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
let dir;
let server;
let browser;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'morva-library-page-'));
  await build({
    entryPoints: [join(here, 'library-page/entry.ts')],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    outfile: join(dir, 'main.js'),
    alias: { '@morva/shell': fileURLToPath(new URL('../../packages/shell/client/src', import.meta.url)) },
    logLevel: 'warning',
  });
  copyFileSync(join(here, 'library-page/index.html'), join(dir, 'index.html'));
  server = await serveStatic(dir);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('the library cache, summaries and a directory handle survive a reload; a browser root is walked and signed', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(server.url);
  assert.deepEqual(await page.evaluate(() => window.runStep('first')), { stored: true });
  await page.reload();
  const r = await page.evaluate(() => window.runStep('second'));
  assert.equal(r.kept, 'Kept');
  assert.deepEqual(r.summaries, { kept: { bpm: 128 } });
  assert.deepEqual(r.listed, [2]);
  assert.equal(r.handle, 'directory');
  assert.deepEqual(r.walked, ['a.mp3:3', 'sub/b.flac:2']);
  assert.equal(r.signedMatches, true);
  assert.equal(r.progress.phase, 'done');
  assert.equal(r.progress.created, 2);
  assert.deepEqual(errors, []);
  await page.close();
});
