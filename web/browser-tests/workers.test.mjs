// The page's buffer workers in a real browser, built by Vite and served from 127.0.0.1: a blob
// read or digested in a worker (not on the page), and a buffer made and touched in a worker.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from './chromium.mjs';
import { serveStatic } from './serve.mjs';

const web = fileURLToPath(new URL('..', import.meta.url));
let out;
let server;
let browser;
let page;

before(async () => {
  out = mkdtempSync(join(tmpdir(), 'morva-workers-'));
  await build({
    configFile: join(web, 'vite.config.ts'),
    root: join(web, 'browser-tests/workers-harness'),
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true },
  });
  server = await serveStatic(out);
  browser = await launchChromium();
  page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => 'harness' in window);
});

after(async () => {
  await browser?.close();
  await server?.close();
  if (out) rmSync(out, { recursive: true, force: true });
});

const bytes = (n) => Uint8Array.from({ length: n }, (_, i) => (i * 7) & 255);

test('a blob read in a worker comes back whole, and the page reads nothing', async () => {
  const { bytes: got, pageReads } = await page.evaluate(() => window.harness.read(70000));
  assert.deepEqual(got, Array.from(bytes(70000)));
  assert.equal(pageReads, 0);
});

test('a blob digested in a worker gives its SHA-256, and the page reads nothing', async () => {
  const { digest, pageReads } = await page.evaluate(() => window.harness.digest(70000));
  assert.equal(digest, createHash('sha256').update(bytes(70000)).digest('hex'));
  assert.equal(pageReads, 0);
});

test('a touched buffer arrives at its size, all zeros', async () => {
  assert.deepEqual(await page.evaluate(() => window.harness.touched(3 * 4096 + 5)), { length: 3 * 4096 + 5, nonZero: 0 });
});
