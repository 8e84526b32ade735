// The built interface starts in a real browser.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';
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

test('the built page renders the application root and starts', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  const requests = [];
  page.on('request', (req) => requests.push(req.url()));
  await page.goto(server.url);
  await page.waitForSelector('#root .app[data-state="started"]', { timeout: 10_000 });
  assert.equal(await page.textContent('#root .app__title'), 'Morva');
  assert.deepEqual(errors, []);
  assert.ok(requests.every((u) => u.startsWith(server.url)), `only loopback requests: ${requests.join(', ')}`);
  await page.close();
});

test('the page is not inside the desktop shell', async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  assert.equal(await page.evaluate(() => '__MORVA_SHELL__' in window), false);
  await page.close();
});
