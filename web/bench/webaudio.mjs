// The browser audio path against its real-time budget, in one run with its references:
//   - 60 s of four decks key-locked +2 semitones at rate 1.25 with a shimmering reverb and a
//     stutter, rendered by WebAudioBackend in an OfflineAudioContext (Chromium), beside four
//     signalsmith-stretch nodes at the same ratio and pitch, the renders taking turns in rounds:
//     mean time per 128-frame quantum, with the split of the mix (the decks alone, the effects
//     without the shimmer);
//   - the same processors called quantum by quantum in Node (webaudio-process.ts): p99 over
//     windows of 4 quanta, the load of one device callback;
//   - the native engine on the same mix (bench/audio/graph_bench --browser-mix, built in this run
//     into build-bench): ours over native, mean against mean and p99 against p99.
// Figures only: nothing here passes or fails.
//
// PERF=file records the first timed render of the whole mix with Linux perf (the page's renderer
// processes, sampled with call graphs; V8 writes its map of generated code for perf, so the
// processors' JavaScript and WebAssembly functions have names; WebAssembly functions are named
// when the module carries its name section, e.g. linked with --profiling-funcs). Read it with
// `perf report -i file --no-children --sort dso,sym`; the rendering thread is "Offline AudioWo".
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { buildPage } from '../browser-tests/build-page.mjs';
import { FLAGS, launchChromium } from '../browser-tests/chromium.mjs';
import { serveStatic } from '../browser-tests/serve.mjs';

const SECONDS = Number(process.env.SECONDS ?? 60);
const QUANTA = (SECONDS * 48000) / 128;
const BUDGET_US = (128 / 48000) * 1e6;
// Every graph is first rendered once untimed for this long: a live context runs for hours, so its
// figure is the steady state, not the first seconds in which the browser still compiles the
// processors' scripts and tiers their WebAssembly up (a fresh page's first render of a graph costs
// up to twice its next one). 0 times the cold render.
const WARM_UP_SECONDS = Number(process.env.WARM_UP_SECONDS ?? 10);
// The timed seconds of each render are split into this many rounds (see below).
const ROUNDS = Number(process.env.ROUNDS ?? 4);

const PERF = process.env.PERF ?? '';

/** The renderer processes among this process's descendants (the page's worklets run in one). */
function renderers() {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      children.set(ppid, [...(children.get(ppid) ?? []), Number(entry)]);
    } catch {
      /* gone meanwhile */
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      try {
        if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('--type=renderer')) found.push(child);
      } catch {
        /* gone meanwhile */
      }
      walk(child);
    }
  };
  walk(process.pid);
  return found;
}

const built = await buildPage(fileURLToPath(new URL('./webaudio-page', import.meta.url)));
const server = await serveStatic(built.dir);
let ours;
const browser = await launchChromium(PERF ? { args: [...FLAGS, '--js-flags=--perf-basic-prof'] } : {});
try {
  // The four renders take turns, round after round, each timed for its share of the seconds in a
  // page of its own after an untimed warm-up there (a page's first render costs more while its
  // processors compile and tier up; a page that kept every round's contexts and tracks would grow
  // until it stalls): load elsewhere on the machine, which on a shared machine comes and goes over
  // tens of seconds, then falls on ours and on the reference alike. µs per quantum over the rounds.
  const renders = {
    ours: [([s, effects, shimmer]) => window.bench.ours(s, effects, shimmer), true, true],
    unveiled: [([s, effects, shimmer]) => window.bench.ours(s, effects, shimmer), true, false],
    decks: [([s, effects, shimmer]) => window.bench.ours(s, effects, shimmer), false, false],
    theirs: [([s]) => window.bench.signalsmith(s)],
  };
  const totalMs = Object.fromEntries(Object.keys(renders).map((name) => [name, 0]));
  const roundSeconds = SECONDS / ROUNDS;
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, [render, ...args]] of Object.entries(renders)) {
      const page = await browser.context.newPage();
      await page.goto(server.url);
      await page.waitForFunction(() => 'bench' in window);
      if (WARM_UP_SECONDS > 0) await page.evaluate(render, [WARM_UP_SECONDS, ...args]);
      // With PERF the recording covers the first timed render of the whole mix and nothing else.
      const recorder = PERF && round === 0 && name === 'ours' ? spawn('perf', ['record', '-g', '-F', '999', '-o', PERF, '-p', renderers().join(',')], { stdio: 'ignore' }) : null;
      totalMs[name] += await page.evaluate(render, [roundSeconds, ...args]);
      if (recorder) {
        recorder.kill('SIGINT');
        await new Promise((resolve) => recorder.on('exit', resolve));
      }
      await page.close();
    }
  }
  const [mix, unveiled, decks, theirs] = ['ours', 'unveiled', 'decks', 'theirs'].map((name) => (totalMs[name] * 1000) / QUANTA);
  ours = mix;
  const pct = (us) => `${((100 * us) / BUDGET_US).toFixed(1)} % of ${BUDGET_US.toFixed(0)} µs`;
  console.log(`browser audio, ${SECONDS} s in ${ROUNDS} rounds taking turns (each after ${WARM_UP_SECONDS} s untimed) of 4 key-locked decks (+2 st, rate 1.25), reverb + shimmer, stutter, per 128-frame quantum:`);
  console.log(`  WebAudioBackend (offline render)   mean ${ours.toFixed(0)} µs (${pct(ours)})`);
  console.log(`  4 × signalsmith-stretch (offline)  mean ${theirs.toFixed(0)} µs (${pct(theirs)})`);
  console.log(`  WebAudioBackend, the decks alone    mean ${decks.toFixed(0)} µs (${pct(decks)})`);
  console.log(`  the mix without the shimmer        mean ${unveiled.toFixed(0)} µs (the shimmer: ${(ours - unveiled).toFixed(0)} µs, the other effects: ${(unveiled - decks).toFixed(0)} µs)`);
  console.log(`  ours / signalsmith                 ${(ours / theirs).toFixed(2)}× (the mix), ${(decks / theirs).toFixed(2)}× (the decks alone, like for like)`);
} finally {
  await browser.close();
  await server.close();
  built.remove();
}

const node = JSON.parse(
  execFileSync('npx', ['vite-node', fileURLToPath(new URL('./webaudio-process.ts', import.meta.url))], {
    env: { ...process.env, SECONDS: String(SECONDS) },
    encoding: 'utf8',
  }).trim().split('\n').pop(),
);
console.log(`  processors in Node (process())     mean ${node.meanUs.toFixed(0)} µs (${(100 * node.meanOfBudget).toFixed(1)} %), p99 of 4-quantum windows ${(100 * node.p99OfBudget).toFixed(1)} % of the window`);

const root = fileURLToPath(new URL('../..', import.meta.url));
const benchDir = `${root}/build-bench`;
if (!existsSync(`${benchDir}/build.ninja`)) {
  execFileSync('cmake', ['-S', root, '-B', benchDir, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release', '-DMORVA_BENCH=ON', '-DBUILD_TESTING=OFF'], { stdio: 'ignore' });
}
execFileSync('cmake', ['--build', benchDir, '--target', 'graph_bench', '--parallel', '4'], { stdio: 'ignore' });
const native = JSON.parse(execFileSync(`${benchDir}/bench/graph_bench`, ['--browser-mix'], { encoding: 'utf8' }).trim().split('\n').pop());
console.log(`  native engine (graph_bench)        mean ${native.meanUs.toFixed(0)} µs (${(100 * native.meanOfBudget).toFixed(1)} %), p99 of 4-block windows ${(100 * native.p99OfBudget).toFixed(1)} % of the window`);
console.log(`  ours / native                      mean ${(ours / native.meanUs).toFixed(2)}× (offline render), p99 ${(node.p99OfBudget / native.p99OfBudget).toFixed(2)}× (Node)`);
console.log('  goals: mean <= 25 % of the budget, <= 1.0× signalsmith, <= 2× native; p99 of 4-quantum windows <= 60 %');
