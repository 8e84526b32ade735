// The built interface inside the recording fake shell: the page takes it for the desktop shell
// from its first script, starts the native back end and sends its first graph.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';
import { fakeShellScript } from './panel-page.mjs';
import { serveStatic } from './serve.mjs';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
let server;
let browser;

before(async () => {
  assert.ok(existsSync(`${dist}/index.html`), 'web/dist is missing: run `npm run build` first');
  server = await serveStatic(dist);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

test('the built page in the fake shell starts the native back end and applies a graph', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.addInitScript({ content: await fakeShellScript() });
  await page.goto(server.url);
  await page.waitForFunction(() => window.fakeShell.calls(0, 'audio_apply').length > 0, null, { timeout: 10_000 });
  // The page also asks the shell for its version (the update service); of the audio commands,
  // the engine's start comes first.
  const names = await page.evaluate(() => window.fakeShell.calls().map((c) => c.cmd));
  assert.equal(names.find((n) => n.startsWith('audio_')), 'audio_start');
  const spec = (await page.evaluate(() => window.fakeShell.calls(0, 'audio_apply')))[0].args.spec;
  assert.ok(Array.isArray(spec.nodes) && spec.nodes.length > 0, 'a graph with nodes');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the explorer: the masthead toggles its pane, and an empty deck opens it', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.addInitScript({ content: await fakeShellScript() });
  await page.goto(server.url);
  const toggle = page.locator('.app__mast-right > .app__explorer-toggle');
  await toggle.waitFor();
  // The toggle comes first in the masthead, before the jobs and the settings.
  assert.deepEqual(await page.$$eval('.app__mast-right > button', (els) => els.map((e) => e.textContent)), ['explorer', 'jobs', 'settings']);
  assert.equal(await page.locator('.app__explorer').count(), 0);
  await toggle.click();
  await page.locator('.app__body > .app__explorer').waitFor();
  assert.equal(await toggle.textContent(), 'hide explorer');
  // One load button for each of the session's decks, none loaded yet.
  assert.deepEqual(await page.$$eval('.app__explorer__decks button', (els) => els.map((e) => e.textContent)), ['d1', 'd2', 'd3', 'd4']);
  await toggle.click();
  assert.equal(await page.locator('.app__explorer').count(), 0);
  assert.equal(await toggle.textContent(), 'explorer');
  // A deck without a track opens the explorer instead of a file picker.
  await page.locator('.dj-deck[data-deck="deck-1"] .dj-deck__nofile').dispatchEvent('click');
  await page.locator('.app__body > .app__explorer').waitFor();
  // Its close button closes the pane.
  await page.locator('.app__explorer [aria-label="close explorer"]').click();
  assert.equal(await page.locator('.app__explorer').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});
