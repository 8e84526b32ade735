// The library listing in headless Chromium on its real IndexedDB: the panel's listing of 10,000
// items from the waveform-free summaries, against the whole-record listing (items and full
// analyses, about 0.8 MB each) in the same run. The whole records are listed for 200 tracks and
// scaled to 10,000 (8 GB would not fit), and the 10,000 analyses behind the summaries are stored
// without their waveforms for the same reason (their summaries are the same); the heap is the JS
// heap the kept result adds.
// Run: npm run bench:library-listing
import { fileURLToPath } from 'node:url';
import { buildPage } from '../browser-tests/build-page.mjs';
import { launchChromium } from '../browser-tests/chromium.mjs';
import { serveStatic } from '../browser-tests/serve.mjs';

const N = 10_000;
const WHOLE_N = 200;
const RUNS = 5;

const page = await buildPage(fileURLToPath(new URL('./library-listing', import.meta.url)));
const server = await serveStatic(page.dir);
const browser = await launchChromium();
try {
  const tab = await browser.context.newPage();
  const cdp = await tab.context().newCDPSession(tab);
  const heapMb = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize / 2 ** 20;
  };
  await tab.goto(server.url);
  await tab.waitForFunction(() => window.bench !== undefined);

  /** Median time of RUNS listings and the heap the kept result of one holds. */
  const measure = async (n, whole) => {
    await tab.evaluate(() => window.bench.clear());
    await tab.evaluate(([n, w]) => window.bench.fill(n, w), [n, whole]);
    const times = [];
    let heap = 0;
    for (let r = 0; r < RUNS; r += 1) {
      await tab.evaluate(() => window.bench.drop());
      const before = await heapMb();
      times.push(await tab.evaluate((w) => window.bench.time(w), whole));
      heap = Math.max(heap, (await heapMb()) - before);
    }
    times.sort((a, b) => a - b);
    return { ms: times[Math.floor(RUNS / 2)], heap };
  };

  const ours = await measure(N, false);
  const whole = await measure(WHOLE_N, true);
  const scale = N / WHOLE_N;
  console.log(`library listing of ${N.toLocaleString('en')} tracks in Chromium's IndexedDB (median of ${RUNS})`);
  console.log('| listing | ms | heap MB |');
  console.log('|---|---|---|');
  console.log(`| summaries (ours; goal <= 200 ms, <= 50 MB) | ${ours.ms.toFixed(0)} | ${ours.heap.toFixed(1)} |`);
  console.log(`| whole records (${WHOLE_N} measured, x${scale}) | ${(whole.ms * scale).toFixed(0)} | ${(whole.heap * scale).toFixed(0)} |`);
  await tab.evaluate(() => window.bench.clear());
} finally {
  await browser.close();
  await server.close();
  page.remove();
}
