// Frame cost of four decks' waveform views against peaks.js in headless Chromium (--disable-gpu,
// 1440 × 900, pixel ratios 1 and 2) at the 7.5, 15 and 30 s zooms: main-thread ms per frame
// (p50, p95) and missed frames over MORVA_BENCH_SECONDS (20) of moving playheads. peaks.js runs
// twice: following the playhead in the middle of its zoom view, as ours does (the comparison), and
// with its default scrolling a page at a time, which redraws its wave only every few seconds.
// MORVA_BENCH_ROUNDS (4) sets how many turns the seconds are split into.
// Run: npm run bench:waveform
import { availableParallelism, loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { buildPage } from '../browser-tests/build-page.mjs';
import { launchChromium } from '../browser-tests/chromium.mjs';
import { serveStatic } from '../browser-tests/serve.mjs';

const seconds = Number(process.env.MORVA_BENCH_SECONDS ?? 20);
// The machine is shared: each configuration's seconds are split into rounds that take turns with
// the other libraries', so a burst of load elsewhere falls on all of them alike.
const rounds = Number(process.env.MORVA_BENCH_ROUNDS ?? 4);
const libs = ['morva', 'peaks', 'peaks-page'];
const page = await buildPage(fileURLToPath(new URL('./waveform', import.meta.url)));
const server = await serveStatic(page.dir);
const browser = await launchChromium({ viewport: { width: 1440, height: 900 } });
const rows = [];
const loadBefore = loadavg()[0];

async function measure(lib, ratio, zoom, s) {
  const tab = await browser.context.newPage();
  const cdp = await tab.context().newCDPSession(tab);
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1440, height: 900, deviceScaleFactor: ratio, mobile: false });
  await tab.goto(`${server.url}?lib=${lib}&zoom=${zoom}&seconds=${s}`);
  await tab.waitForFunction(() => window.result !== undefined, null, { timeout: (s + 60) * 1000 });
  const r = await tab.evaluate(() => window.result);
  await tab.close();
  if (r.error) throw new Error(`${lib} at ${zoom} s: ${r.error}`);
  return r;
}

function percentiles(costs) {
  const sorted = [...costs].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? NaN;
  return { p50: at(0.5), p95: at(0.95) };
}

try {
  for (const ratio of [1, 2]) {
    for (const zoom of [7.5, 15, 30]) {
      const pooled = Object.fromEntries(libs.map((lib) => [lib, { costs: [], missed: 0 }]));
      for (let round = 0; round < rounds; round += 1) {
        for (const lib of libs) {
          const r = await measure(lib, ratio, zoom, seconds / rounds);
          pooled[lib].costs.push(...r.costs);
          pooled[lib].missed += r.missed;
        }
      }
      for (const lib of libs) rows.push({ ratio, zoom, lib, ...percentiles(pooled[lib].costs), missed: pooled[lib].missed });
    }
  }
} finally {
  await browser.close();
  await server.close();
  page.remove();
}

const f = (x) => x.toFixed(2);
const load = `load ${loadBefore.toFixed(1)} → ${loadavg()[0].toFixed(1)} on ${availableParallelism()} cores`;
console.log(`waveform views, 4 decks, ${seconds} s each (main-thread ms per frame; ${load})`);
console.log('| ratio | zoom s | ours p50 | ours p95 | ours missed | peaks.js p50 | peaks.js p95 | peaks.js missed | p95 ours / peaks.js | peaks.js paged p50 | peaks.js paged p95 |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|');
for (const ratio of [1, 2]) {
  for (const zoom of [7.5, 15, 30]) {
    const at = (lib) => rows.find((r) => r.ratio === ratio && r.zoom === zoom && r.lib === lib);
    const [ours, ref, paged] = [at('morva'), at('peaks'), at('peaks-page')];
    console.log(
      `| ${ratio} | ${zoom} | ${f(ours.p50)} | ${f(ours.p95)} | ${ours.missed} | ${f(ref.p50)} | ${f(ref.p95)} | ${ref.missed} | ${f(ours.p95 / ref.p95)} | ${f(paged.p50)} | ${f(paged.p95)} |`,
    );
  }
}
