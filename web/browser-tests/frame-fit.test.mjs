// The built frame (web/dist-test) in the recording fake shell at the desktop window's default size,
// 1440 × 900: four decks, the mixer, the effect row and the master row all fit the window, and no
// panel's content reaches past the row it stands in, whether the decks are empty, loaded or have
// their advanced areas open.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';
import { fakeShellScript } from './panel-page.mjs';
import { serveStatic } from './serve.mjs';

const dist = fileURLToPath(new URL('../dist-test', import.meta.url));
let server;
let browser;

before(async () => {
  assert.ok(existsSync(`${dist}/index.html`), 'web/dist-test is missing: run `npm run build:test` first');
  server = await serveStatic(dist);
  browser = await launchChromium({ viewport: { width: 1440, height: 900 } });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * In the page: each panel of the frame whose content reaches past its own box by more than a
 * pixel, with the element that does, and the frame's parts that reach past the window. Content
 * inside a scrolling area of the panel counts only as far as that area shows it.
 */
const overflowReport = () => {
  const SLACK = 1;
  const clips = (el) => ['auto', 'scroll', 'hidden'].includes(getComputedStyle(el).overflowY);
  const panels = [
    ...document.querySelectorAll('.app__decks > .app__cell, .app__mixer > *, .app__fxrow > *, .app__master > *'),
  ];
  const out = [];
  for (const panel of panels) {
    const box = panel.getBoundingClientRect();
    for (const el of panel.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      let clipped = false;
      for (let a = el.parentElement; a && a !== panel; a = a.parentElement) if (clips(a)) clipped = true;
      if (clipped) continue;
      if (r.bottom > box.bottom + SLACK || r.right > box.right + SLACK) {
        out.push(`${panel.className.split(' ').at(-1)}: ${el.tagName.toLowerCase()}.${el.className} ends at ${Math.round(r.bottom)} (panel ${Math.round(box.bottom)})`);
        break;
      }
    }
  }
  for (const part of document.querySelectorAll('.app, .app__masthead, .app__fxrow, .app__decks, .app__master')) {
    const r = part.getBoundingClientRect();
    if (r.bottom > innerHeight + SLACK) out.push(`${part.className.split(' ')[0]} ends at ${Math.round(r.bottom)} (window ${innerHeight})`);
  }
  return out;
};

/** Drops a short generated WAV file onto each deck, as a desktop drag would, and waits for "ready". */
async function loadEveryDeck(page) {
  await page.evaluate(() => {
    const rate = 8000;
    const samples = rate * 4;
    const bytes = new DataView(new ArrayBuffer(44 + samples * 2));
    const text = (at, s) => [...s].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));
    text(0, 'RIFF');
    bytes.setUint32(4, 36 + samples * 2, true);
    text(8, 'WAVEfmt ');
    bytes.setUint32(16, 16, true);
    bytes.setUint16(20, 1, true);
    bytes.setUint16(22, 1, true);
    bytes.setUint32(24, rate, true);
    bytes.setUint32(28, rate * 2, true);
    bytes.setUint16(32, 2, true);
    bytes.setUint16(34, 16, true);
    text(36, 'data');
    bytes.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) bytes.setInt16(44 + 2 * i, Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
    for (const cell of document.querySelectorAll('.app__decks > .app__cell')) {
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes.buffer], 'a rather long track name for the deck header (extended mix).wav', { type: 'audio/wav' }));
      cell.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
  });
  // Each deck shows "ready" for a moment only, so a loaded machine can end one deck's before the
  // last deck's begins: a deck counts as loaded once it names its track and decodes and analyses no more.
  await page.waitForFunction(
    () => {
      const decks = [...document.querySelectorAll('.app__decks > .app__cell .dj-deck')];
      return decks.length === 4 && decks.every((d) => d.textContent.includes('(extended mix).wav') && !/decoding|analyzing|error/.test(d.textContent));
    },
    null,
    { timeout: 30_000 },
  );
}

describe('the frame at 1440 × 900 with four decks', () => {
  const cases = [
    { name: 'empty decks', load: false, advanced: false },
    { name: 'empty decks, advanced areas open', load: false, advanced: true },
    { name: 'loaded decks', load: true, advanced: false },
    { name: 'loaded decks, advanced areas open', load: true, advanced: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (err) => errors.push(String(err)));
      await page.addInitScript({ content: await fakeShellScript() });
      await page.goto(server.url);
      await page.waitForSelector('.app__decks.app__decks--4.app__decks--mixer');
      await page.waitForSelector('.app__fxrow');
      await page.waitForSelector('.app__master');
      if (c.load) await loadEveryDeck(page);
      if (c.advanced) for (const toggle of await page.$$('.dj-deck__sep')) await toggle.click();
      if (c.advanced) assert.equal(await page.locator('.dj-deck__adv').count(), 4);
      // Two frames for the resize observers' sizes to be applied.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await page.evaluate(overflowReport), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});
