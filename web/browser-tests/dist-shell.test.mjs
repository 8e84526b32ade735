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
