// The frame in headless Chromium (1440 × 900, --disable-gpu), with the recording fake shell as
// the desktop shell:
// - start to first frame: navigation start to the animation frame that first holds the deck grid
//   of the built interface (its test build, web/dist-test), beside the first frame of the start
//   page it had before the frame (bench/start-page), when that frame's rendering ended (the end of
//   its long animation frame; a frame under 50 ms has no entry and counts as ended at its start)
//   and each page's first contentful paint; median of MORVA_BENCH_RUNS (15) cold tabs each;
// - the same two pages in the real shell (WebKitGTK), through the native program frame_pages
//   (bench/frame; scripts/bench.sh builds it into build-bench/, MORVA_FRAME_PAGES names another
//   build), when there is a display: from each page's navigation start and from the program's,
//   and where each page's time went before it (the probe's phases, web/bench/frame-shell);
// - main-thread ms per telemetry snapshot at 62.5 Hz with four playing decks, the mixer, the
//   effect row and the master row (bench/frame), over MORVA_BENCH_SECONDS (10): the whole frame,
//   and apart the frames of the zoomed waveforms and of the overviews, which their own widgets draw.
// Run: npm run bench:frame (after npm run build:test; for the real shell, under
// scripts/with-services.sh after npm run build:bench-frame and the native build)
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { buildPage } from '../browser-tests/build-page.mjs';
import { launchChromium } from '../browser-tests/chromium.mjs';
import { fakeShellScript } from '../browser-tests/panel-page.mjs';
import { serveStatic } from '../browser-tests/serve.mjs';

const runs = Number(process.env.MORVA_BENCH_RUNS ?? 15);
const seconds = Number(process.env.MORVA_BENCH_SECONDS ?? 10);
const dist = fileURLToPath(new URL('../dist-test', import.meta.url));
const framePages = process.env.MORVA_FRAME_PAGES ?? fileURLToPath(new URL('../../build-bench/bench/frame_pages', import.meta.url));

/** The real shell's figures, or why there are none; run before Chromium starts, so alone. */
async function realShell() {
  if (!process.env.DISPLAY) return { skipped: 'no display (run it under scripts/with-services.sh)' };
  if (!existsSync(framePages)) return { skipped: `${framePages} is not built` };
  const { stdout } = await promisify(execFile)(framePages, { env: { ...process.env, MORVA_BENCH_RUNS: String(runs) }, maxBuffer: 1 << 20 });
  return JSON.parse(stdout.trim().split('\n').at(-1));
}
const shellFigures = await realShell();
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

// Notes the start of the first animation frame after `selector` is in the document (the frame
// that paints it) and keeps the long animation frames, whose ends say when rendering ended.
const frameProbe = (selector) => `(() => {
  window.__frames = [];
  new PerformanceObserver((list) => window.__frames.push(...list.getEntries())).observe({ type: 'long-animation-frame', buffered: true });
  const seen = () => document.querySelector(${JSON.stringify(selector)}) !== null;
  const note = () => requestAnimationFrame(() => (window.__firstFrame = performance.now()));
  new MutationObserver((_, o) => seen() && (o.disconnect(), note())).observe(document, { childList: true, subtree: true });
})();`;

async function firstFrame(url, selector) {
  const frames = [];
  const ends = [];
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
    // Long animation frames are reported once they have ended and the page is idle again.
    await tab.waitForTimeout(300);
    const end = await tab.evaluate((t) => {
      const f = window.__frames.find((e) => e.renderStart <= t + 0.01 && t <= e.startTime + e.duration);
      return f ? f.startTime + f.duration : t;
    }, frame);
    frames.push(frame);
    ends.push(end);
    paints.push(fcp);
    await tab.close();
  }
  return { frame: quantile(frames, 0.5), end: quantile(ends, 0.5), fcp: quantile(paints, 0.5) };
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
  console.log('| page | first frame | over the start page | its rendering ended | over the start page | first contentful paint |');
  console.log('|---|---|---|---|---|---|');
  console.log(`| start page before the frame | ${f(start.frame)} | | ${f(start.end)} | | ${f(start.fcp)} |`);
  console.log(
    `| deck grid (web/dist-test) | ${f(grid.frame)} | ${f(grid.frame - start.frame)} (goal ≤ 300) | ${f(grid.end)} | ${f(grid.end - start.end)} | ${f(grid.fcp)} |`,
  );
  console.log('');
  if (shellFigures.skipped) console.log(`real shell: skipped, ${shellFigures.skipped}`);
  else {
    const { start: s, grid: g } = shellFigures;
    const or = (x) => (x === null ? '—' : f(x));
    console.log(`start to first frame, real shell (WebKitGTK), median of ${shellFigures.runs} program starts (ms)`);
    console.log('| page | first frame | over the start page | from the program start | over the start page | first contentful paint |');
    console.log('|---|---|---|---|---|---|');
    console.log(`| start page before the frame | ${f(s.frame)} | | ${f(s.fromStart)} | | ${or(s.fcp)} |`);
    console.log(`| deck grid | ${f(g.frame)} | ${f(g.frame - s.frame)} (goal ≤ 300) | ${f(g.fromStart)} | ${f(g.fromStart - s.fromStart)} | ${or(g.fcp)} |`);
    console.log('');
    console.log('where the time went, real shell, medians (ms from the navigation start)');
    console.log('| page | script begins | grid mounted | first frame begins | its rendering done |');
    console.log('|---|---|---|---|---|');
    for (const [name, p] of [['start page', s.phases], ['deck grid', g.phases]])
      console.log(`| ${name} | ${or(p.script)} | ${or(p.mounted)} | ${or(p.frame)} | ${or(p.rendered)} |`);
  }
  console.log('');
  console.log(`main-thread cost per snapshot, 4 decks + mixer + FX + master, 62.5 Hz, ${r.costs.length} snapshots (ms)`);
  const rest = r.costs.map((c, i) => c - r.wave[i] - r.overview[i]);
  const row = (name, xs, goal = '') => console.log(`| ${name} | ${f(quantile(xs, 0.5))} | ${f(quantile(xs, 0.95))} | ${f(Math.max(...xs))} | ${goal} |`);
  console.log('| part | p50 | p95 | max | goal p95 |');
  console.log('|---|---|---|---|---|');
  row('whole frame', r.costs, '≤ 3');
  row('without the waveform views', rest);
  row('zoomed waveforms', r.wave);
  row('overviews', r.overview);
} finally {
  await browser.close();
  for (const s of servers) await s.close();
  startPage.remove();
  framePage.remove();
}
