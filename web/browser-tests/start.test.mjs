// The built interface (its test build, whose usage ping goes to the serving loopback server)
// starts in a real browser.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';
import { fakeShellScript } from './panel-page.mjs';
import { serveStatic } from './serve.mjs';

const dist = fileURLToPath(new URL('../dist-test', import.meta.url));
let server;

async function waitFor(check, ms = 5000) {
  for (const end = Date.now() + ms; !check() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
}
let browser;

before(async () => {
  assert.ok(existsSync(`${dist}/index.html`), 'web/dist-test is missing: run `npm run build:test` first');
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
  // Outside the desktop shell the session runs on the browser's audio: the deck grid shows under
  // the lock that waits for the first gesture.
  await page.waitForSelector('#root .dj-root.app .app__decks', { timeout: 10_000 });
  assert.equal(await page.locator('.app__lock').count(), 1);
  assert.equal(await page.textContent('#root .app__title'), 'Morva');
  assert.deepEqual(errors, []);
  assert.ok(requests.every((u) => u.startsWith(server.url)), `only loopback requests: ${requests.join(', ')}`);
  // One usage ping, sent to the server of the page, with its fields in order.
  await waitFor(() => server.pings.length > 0);
  assert.equal(server.pings.length, 1);
  assert.match(server.pings[0].type, /^text\/plain/);
  const ping = JSON.parse(server.pings[0].body);
  assert.deepEqual(Object.keys(ping), ['t', 'tz', 'off', 'id', 'src']);
  assert.equal(ping.src, 'web');
  assert.match(ping.id, /^[0-9a-f]{32}$/);
  assert.ok(Math.abs(ping.t - Date.now()) < 60_000);
  assert.equal(ping.off, await page.evaluate(() => -new Date().getTimezoneOffset() || 0));
  await page.close();
});

test('the page is not inside the desktop shell', async () => {
  const page = await browser.context.newPage();
  await page.goto(server.url);
  assert.equal(await page.evaluate(() => '__MORVA_SHELL__' in window), false);
  await page.close();
});

// The parts the first frame does not show load when they first open: each one, opened first
// thing in the desktop shell, shows and answers.
describe('opened first thing in the desktop shell', () => {
  const cases = [
    {
      name: 'settings, then its engine page',
      open: (page) => page.getByRole('button', { name: 'settings', exact: true }).click(),
      shows: '.dj-set__nav',
      then: async (page) => {
        await page.locator('.dj-set__nav-item', { hasText: 'engine' }).click();
        await page.waitForSelector('.dj-set__page[data-page="engine"]');
      },
    },
    { name: 'jobs panel', open: (page) => page.locator('.app__jobs-toggle').click(), shows: '.app__jobs' },
    { name: 'engine state console (">")', open: (page) => page.keyboard.press('>'), shows: '.dj-console' },
    { name: 'state machine panel ("<")', open: (page) => page.keyboard.press('<'), shows: '.dj-machine' },
    { name: 'explorer', open: (page) => page.locator('.app__explorer-toggle').click(), shows: '.app__explorer' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(String(err)));
      page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()));
      await page.addInitScript({ content: await fakeShellScript() });
      await page.goto(server.url);
      await page.waitForSelector('.app__decks');
      await c.open(page);
      await page.waitForSelector(c.shows, { timeout: 10_000 });
      await c.then?.(page);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
