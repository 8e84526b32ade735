// The frame in headless Chromium (1440 × 900, --disable-gpu), with the recording fake shell as
// the desktop shell:
// - start to first frame: navigation start to the animation frame that first holds the deck grid
//   of the built interface (its test build, web/dist-test), beside the first frame of the start
//   page it had before the frame (bench/start-page), and each page's first contentful paint;
//   median of MORVA_BENCH_RUNS (15) cold tabs each;
// - main-thread ms per telemetry snapshot at 62.5 Hz with four playing decks, the mixer, the
//   effect row and the master row (bench/frame), over MORVA_BENCH_SECONDS (10).
// Run: npm run bench:frame (after npm run build:test)
import { fileURLToPath } from 'node:url';
import { buildPage } from '../browser-tests/build-page.mjs';
import { launchChromium } from '../browser-tests/chromium.mjs';
import { fakeShellScript } from '../browser-tests/panel-page.mjs';
import { serveStatic } from '../browser-tests/serve.mjs';

const runs = Number(process.env.MORVA_BENCH_RUNS ?? 15);
const seconds = Number(process.env.MORVA_BENCH_SECONDS ?? 10);
const dist = fileURLToPath(new URL('../dist-test', import.meta.url));
const shell = await fakeShellScript();
const [startPage, framePage] = await Promise.all([
  buildPage(fileURLToPath(new URL('./start-page', import.meta.url))),
  buildPage(fileURLToPath(new URL('./frame', import.meta.url))),
]);
const servers = await Promise.all([serveStatic(dist), serveStatic(startPage.dir), serveStatic(framePage.dir)]);
const browser = await launchChromium({ viewport: { width: 1440, height: 900 } });

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

// Notes the start of the first animation frame after `selector` is in the document: the frame
// that paints it.
const frameProbe = (selector) => `(() => {
  const seen = () => document.querySelector(${JSON.stringify(selector)}) !== null;
  const note = () => requestAnimationFrame(() => (window.__firstFrame = performance.now()));
  new MutationObserver((_, o) => seen() && (o.disconnect(), note())).observe(document, { childList: true, subtree: true });
})();`;

async function firstFrame(url, selector) {
  const frames = [];
  const paints = [];
  for (let i = 0; i < runs; i++) {
    const tab = await browser.context.newPage();
    await tab.addInitScript({ content: shell });
    await tab.addInitScript({ content: frameProbe(selector) });
    await tab.goto(url);
    await tab.waitForFunction(() => window.__firstFrame !== undefined);
    const [frame, fcp] = await tab.evaluate(() =>
      new Promise((resolve) => {
        const find = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
        const done = () => resolve([window.__firstFrame, find()]);
        if (find() !== undefined) return done();
        new PerformanceObserver(done).observe({ type: 'paint', buffered: true });
      }),
    );
    frames.push(frame);
    paints.push(fcp);
    await tab.close();
  }
  return { frame: quantile(frames, 0.5), fcp: quantile(paints, 0.5) };
}

try {
  const grid = await firstFrame(servers[0].url, '.app__decks');
  const start = await firstFrame(servers[1].url, '.app__status');
  const tab = await browser.context.newPage();
  await tab.addInitScript({ content: shell });
  await tab.goto(`${servers[2].url}?seconds=${seconds}`);
  await tab.waitForFunction(() => window.result !== undefined, null, { timeout: (seconds + 60) * 1000 });
  const r = await tab.evaluate(() => window.result);
  if (r.error) throw new Error(r.error);
  const f = (x) => x.toFixed(2);
  console.log(`start to first frame, Chromium, median of ${runs} (ms)`);
  console.log('| page | first frame | over the start page | first contentful paint |');
  console.log('|---|---|---|---|');
  console.log(`| start page before the frame | ${f(start.frame)} | | ${f(start.fcp)} |`);
  console.log(`| deck grid (web/dist-test) | ${f(grid.frame)} | ${f(grid.frame - start.frame)} (goal ≤ 300) | ${f(grid.fcp)} |`);
  console.log('');
  console.log(`main-thread cost per snapshot, 4 decks + mixer + FX + master, 62.5 Hz, ${r.costs.length} snapshots (ms)`);
  console.log('| p50 | p95 | max | goal p95 |');
  console.log('|---|---|---|---|');
  console.log(`| ${f(quantile(r.costs, 0.5))} | ${f(quantile(r.costs, 0.95))} | ${f(Math.max(...r.costs))} | ≤ 3 |`);
} finally {
  await browser.close();
  for (const s of servers) await s.close();
  startPage.remove();
  framePage.remove();
}
