// The frame in headless Chromium (1440 × 900, --disable-gpu), with the recording fake shell as
// the desktop shell:
// - start to first frame: navigation start to the first contentful paint of the built interface
//   (its test build, web/dist-test: the deck grid is in that frame) beside the start page it had
//   before the frame (bench/start-page), median of MORVA_BENCH_RUNS (15) cold tabs each;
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

async function firstFrame(url, selector) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const tab = await browser.context.newPage();
    await tab.addInitScript({ content: shell });
    await tab.goto(url);
    await tab.waitForSelector(selector);
    const fcp = await tab.evaluate(
      () =>
        new Promise((resolve) => {
          const find = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
          const t = find();
          if (t !== undefined) return resolve(t);
          new PerformanceObserver(() => resolve(find())).observe({ type: 'paint', buffered: true });
        }),
    );
    times.push(fcp);
    await tab.close();
  }
  return quantile(times, 0.5);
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
  console.log('| page | first frame | over the start page |');
  console.log('|---|---|---|');
  console.log(`| start page before the frame | ${f(start)} | |`);
  console.log(`| deck grid (web/dist-test) | ${f(grid)} | ${f(grid - start)} (goal ≤ 300) |`);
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
