// The canvas widgets in Chromium at device pixel ratios 1 and 2: backing stores follow the CSS
// size times the ratio, and pixels at computed points show the playhead, the loop, the section
// strip and the master meters and scopes fed by NativeBackend from the native telemetry fixture.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { buildPage } from './build-page.mjs';
import { launchChromium } from './chromium.mjs';
import { serveStatic } from './serve.mjs';

const MOCHA = {
  text: '#cdd6f4',
  bgDeep: '#181825',
  blue: '#89b4fa',
  red: '#f38ba8',
  green: '#a6e3a1',
  surface1: '#45475a',
  base: '#1e1e2e',
  peach: '#fab387',
};

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const over = (fg, alpha, bg) => rgb(fg).map((c, i) => c * alpha + rgb(bg)[i] * (1 - alpha));

function near(got, want, tolerance, what) {
  const off = got.slice(0, 3).some((c, i) => Math.abs(c - want[i]) > tolerance);
  assert.ok(!off, `${what}: got rgba(${got.join(', ')}), want about rgb(${want.map(Math.round).join(', ')})`);
}

let page0;
let server;
let browser;

before(async () => {
  page0 = await buildPage(fileURLToPath(new URL('./widgets', import.meta.url)));
  server = await serveStatic(page0.dir);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
  page0?.remove();
});

async function open(ratio) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1440, height: 900, deviceScaleFactor: ratio, mobile: false });
  await page.goto(server.url);
  await page.waitForFunction(() => window.harness !== undefined);
  return { page, errors };
}

/** Waits for a few animation frames, so every loop has drawn at the settled size. */
const frames = (page, n = 4) =>
  page.evaluate(
    (count) =>
      new Promise((resolve) => {
        let left = count;
        const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );

/** Backing and CSS sizes of the canvas under a selector, and pixels at CSS points. */
function probe(page, selector, points) {
  return page.evaluate(
    ({ selector, points }) => {
      const c = document.querySelector(selector);
      const r = window.devicePixelRatio;
      const ctx = c.getContext('2d');
      const px = points.map(([x, y]) => [...ctx.getImageData(Math.floor(x * r), Math.floor(y * r), 1, 1).data]);
      return { width: c.width, height: c.height, cssW: c.clientWidth, cssH: c.clientHeight, ratio: r, px, alpha: ctx.getContextAttributes().alpha };
    },
    { selector, points },
  );
}

for (const ratio of [1, 2]) {
  describe(`device pixel ratio ${ratio}`, () => {
    test('timeline views: backing size, playhead, loop fill and section strip', async () => {
      const { page, errors } = await open(ratio);
      await page.evaluate(() => window.harness.deck());
      await frames(page);
      // The view is 598 × 118 CSS px inside its frame: 7.5 s around 20 s, 79.73 px a second;
      // sections leave a 106 px plot over a 12 px strip.
      const wave = await probe(page, '#wave canvas', [
        [298.5, 30], // playhead (x = W/2 − 0.5)
        [200, 15], // loop 18–19.5 s, above the wave, between beat lines
        [100, 112], // intro strip
        [500, 112], // drop strip
        [450, 15], // outside the loop: background
      ]);
      assert.equal(wave.ratio, ratio);
      assert.deepEqual([wave.cssW, wave.cssH], [598, 118]);
      assert.deepEqual([wave.width, wave.height], [598 * ratio, 118 * ratio]);
      near(wave.px[0], rgb(MOCHA.text), 0, 'playhead');
      near(wave.px[1], over(MOCHA.peach, 0.14, MOCHA.bgDeep), 2, 'loop fill in deck 2’s colour');
      near(wave.px[2], rgb(MOCHA.blue), 0, 'intro strip');
      near(wave.px[3], rgb(MOCHA.red), 0, 'drop strip');
      near(wave.px[4], rgb(MOCHA.bgDeep), 0, 'background');
      assert.equal(wave.alpha, false, 'the zoomed view is an opaque canvas');

      const overview = await probe(page, '#overview canvas', [[199.5, 5], [400, 34]]);
      assert.deepEqual([overview.width, overview.height], [overview.cssW * ratio, overview.cssH * ratio]);
      near(overview.px[0], rgb(MOCHA.text), 0, 'overview playhead at 20 / 60 of the width');
      near(overview.px[1], rgb(MOCHA.red), 0, 'overview section strip');
      assert.equal(overview.alpha, false, 'the overview is an opaque canvas');
      assert.deepEqual(errors, []);
      await page.close();
    });

    test('a level meter kept across frames shows what a whole frame does', async () => {
      const { page, errors } = await open(ratio);
      assert.deepEqual(await page.evaluate(() => window.harness.meterFrames()), []);
      assert.deepEqual(errors, []);
      await page.close();
    });

    test('master meters and scopes from the native telemetry fixture', async () => {
      const { page, errors } = await open(ratio);
      await page.evaluate(() => window.harness.master());
      await frames(page, 6);
      // masterLevelL 0.6 on 32 segments of 10 px: 19 lit, the 19th still green.
      const left = await probe(page, 'canvas[aria-label="left level meter"]', [[184, 4], [195, 4], [300, 4]]);
      assert.deepEqual([left.width, left.height], [320 * ratio, 8 * ratio]);
      near(left.px[0], rgb(MOCHA.green), 0, 'segment 18 lit ok');
      near(left.px[1], rgb(MOCHA.surface1), 0, 'segment 19 unlit');
      const right = await probe(page, 'canvas[aria-label="right level meter"]', [[84, 4], [104, 4]]);
      near(right.px[0], rgb(MOCHA.green), 0, 'right meter lit up to 0.3');
      near(right.px[1], rgb(MOCHA.surface1), 0, 'right meter unlit past 0.3');

      // The spectrum ramp (byte = bin): the newest column is red at the Nyquist row, base at 20 Hz.
      const spectro = await page.evaluate(() => {
        const c = document.querySelector('#spectro canvas');
        const ctx = c.getContext('2d');
        const at = (x, y) => [...ctx.getImageData(x, y, 1, 1).data];
        return { top: at(c.width - 1, 0), bottom: at(c.width - 1, c.height - 1), w: c.width, cssW: c.clientWidth };
      });
      assert.equal(spectro.w, spectro.cssW * ratio);
      near(spectro.top, rgb(MOCHA.red), 0, 'spectrogram at the Nyquist frequency');
      near(spectro.bottom, rgb(MOCHA.base), 0, 'spectrogram at 20 Hz');

      // XY: left = 0.5 sin, right = 0.5 cos draws a circle of half the radius; the centre stays clear.
      const xy = await page.evaluate(() => {
        const c = document.querySelector('.dj-xy canvas');
        const ctx = c.getContext('2d');
        const W = c.width;
        const H = c.height;
        const alpha = (x, y, r = 1) => {
          let best = 0;
          for (let dx = -r; dx <= r; dx += 1)
            for (let dy = -r; dy <= r; dy += 1) best = Math.max(best, ctx.getImageData(Math.round(x) + dx, Math.round(y) + dy, 1, 1).data[3]);
          return best;
        };
        return { top: alpha(W / 2, H / 2 - H / 4), right: alpha(W / 2 + W / 4, H / 2), centre: alpha(W / 2, H / 2, 2), square: W === H };
      });
      assert.ok(xy.top > 100 && xy.right > 100, `XY circle drawn: ${JSON.stringify(xy)}`);
      assert.equal(xy.centre, 0);
      assert.ok(xy.square);

      // Oscilloscope: the mono mean 0.25 (sin + cos) is 0.25 at sample 256, in the middle.
      const osc = await page.evaluate(() => {
        const c = document.querySelector('.dj-osc canvas');
        const ctx = c.getContext('2d');
        const r = window.devicePixelRatio;
        const g = c.clientHeight / 2 - 1;
        const x = Math.round((c.width * 256) / 512);
        const y = Math.round((g - 0.25 * g) * r);
        const column = (yy) => [...ctx.getImageData(x, yy, 1, 1).data];
        let best = null;
        for (let d = -2 * r; d <= 2 * r; d += 1) {
          const p = column(y + d);
          if (!best || p[2] > best[2]) best = p;
        }
        return { best, zero: column(Math.round((c.clientHeight / 2 - 0.5) * r) + 20 * r) };
      });
      assert.ok(osc.best[2] - 0x25 > 80, `oscilloscope trace near its computed point: ${osc.best}`);
      assert.deepEqual(errors, []);
      await page.close();
    });
  });
}
