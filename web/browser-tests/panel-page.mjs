// Panels in Chromium over a real Session and the recording fake shell.
//
// How to use it in a test file:
//
//   import { panelPage } from './panel-page.mjs';
//   const pages = panelPage();            // builds the page and starts Chromium in before(),
//                                         // closes everything in after()
//   test('…', async () => {
//     const { page, errors } = await pages.open();          // a fresh tab, harness ready
//                                                           // (pages.tab(): one tab for the file)
//     await page.evaluate(() => harness.start({ deckCount: 2 }));   // a real Session
//     await page.evaluate(() => harness.loadTrack(1, { bpm: 120, sections: [...] }));
//     await page.evaluate(() => harness.mount('deck', { index: 1 })); // mounts/deck.tsx
//     const since = await pages.mark(page);
//     await page.getByRole('button', { name: 'CUE' }).click({ modifiers: ['Shift'] });
//     const calls = await pages.calls(page, since, 'audio_seek');   // recorded invocations
//     assert.deepEqual(errors, []);
//   });
//
// In the page: `harness` (panels/harness.tsx: start, mount, props, loadTrack, act, deck, events,
// session) and `fakeShell` (fake-shell-page.ts: calls, mark, answer, fail, emit, telemetry,
// sourceEnded). A new panel adds one file to panels/mounts/ that mounts it from the session.
//
// `fakeShellScript()` gives the fake shell as a script for any page (the built dist too):
// `page.addInitScript({ content: await fakeShellScript() })` before the page loads.
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { build } from 'esbuild';
import { buildPage } from './build-page.mjs';
import { launchChromium } from './chromium.mjs';
import { serveStatic } from './serve.mjs';

let script = null;

/** The fake shell page script, bundled once per process. */
export async function fakeShellScript() {
  script ??= build({
    entryPoints: [fileURLToPath(new URL('./fake-shell-page.ts', import.meta.url))],
    bundle: true,
    format: 'iife',
    target: 'es2022',
    write: false,
    logLevel: 'warning',
  }).then((r) => r.outputFiles[0].text);
  return script;
}

/**
 * Registers before/after hooks that build, serve and browse the panel page; the options go to the
 * browser context (viewport, hasTouch).
 */
export function panelPage({ viewport = { width: 1440, height: 900 }, ...context } = {}) {
  let built;
  let server;
  let browser;
  let shell;
  before(async () => {
    [built, shell] = await Promise.all([buildPage(fileURLToPath(new URL('./panels', import.meta.url))), fakeShellScript()]);
    server = await serveStatic(built.dir);
    browser = await launchChromium({ viewport, ...context });
  });
  let shared = null;
  after(async () => {
    await browser?.close();
    await server?.close();
    built?.remove();
  });
  const pages = {
    /** A new tab on the panel page; `errors` collects page errors and console errors. */
    async open() {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(15_000);
      const errors = [];
      page.on('pageerror', (err) => errors.push(String(err)));
      page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()));
      await page.addInitScript({ content: shell });
      await page.goto(server.url);
      await page.waitForFunction(() => window.harness !== undefined);
      return { page, errors };
    },
    /** One tab kept for the whole file (harness.start() gives each test a fresh session). */
    tab() {
      shared ??= pages.open();
      return shared;
    },
    mark: (page) => page.evaluate(() => window.fakeShell.mark()),
    calls: (page, since = 0, ...cmds) => page.evaluate(([s, c]) => window.fakeShell.calls(s, ...c), [since, cmds]),
  };
  return pages;
}
