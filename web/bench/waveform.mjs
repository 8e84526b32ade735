// Frame cost of four decks' waveform views against peaks.js in headless Chromium (--disable-gpu,
// 1440 × 900, pixel ratios 1 and 2) at the 7.5, 15 and 30 s zooms: main-thread ms per frame
// (p50, p95) and missed frames over MORVA_BENCH_SECONDS (20) of moving playheads.
// Run: npm run bench:waveform
import { fileURLToPath } from 'node:url';
import { buildPage } from '../browser-tests/build-page.mjs';
import { launchChromium } from '../browser-tests/chromium.mjs';
import { serveStatic } from '../browser-tests/serve.mjs';

const seconds = Number(process.env.MORVA_BENCH_SECONDS ?? 20);
const page = await buildPage(fileURLToPath(new URL('./waveform', import.meta.url)));
const server = await serveStatic(page.dir);
const browser = await launchChromium({ viewport: { width: 1440, height: 900 } });
const rows = [];
try {
  for (const ratio of [1, 2]) {
    for (const zoom of [7.5, 15, 30]) {
      for (const lib of ['morva', 'peaks']) {
        const tab = await browser.context.newPage();
        const cdp = await tab.context().newCDPSession(tab);
        await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1440, height: 900, deviceScaleFactor: ratio, mobile: false });
        await tab.goto(`${server.url}?lib=${lib}&zoom=${zoom}&seconds=${seconds}`);
        await tab.waitForFunction(() => window.result !== undefined, null, { timeout: (seconds + 60) * 1000 });
        const r = await tab.evaluate(() => window.result);
        if (r.error) throw new Error(`${lib} at ${zoom} s: ${r.error}`);
        rows.push({ ratio, zoom, lib, ...r });
        await tab.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
  page.remove();
}

const f = (x) => x.toFixed(2);
console.log(`waveform views, 4 decks, ${seconds} s each (main-thread ms per frame)`);
console.log('| ratio | zoom s | ours p50 | ours p95 | ours missed | peaks.js p50 | peaks.js p95 | peaks.js missed | p95 ours / peaks.js |');
console.log('|---|---|---|---|---|---|---|---|---|');
for (const ratio of [1, 2]) {
  for (const zoom of [7.5, 15, 30]) {
    const ours = rows.find((r) => r.ratio === ratio && r.zoom === zoom && r.lib === 'morva');
    const ref = rows.find((r) => r.ratio === ratio && r.zoom === zoom && r.lib === 'peaks');
    console.log(
      `| ${ratio} | ${zoom} | ${f(ours.p50)} | ${f(ours.p95)} | ${ours.missed} | ${f(ref.p50)} | ${f(ref.p95)} | ${ref.missed} | ${f(ours.p95 / ref.p95)} |`,
    );
  }
}
