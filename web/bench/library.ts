// The library's listing and rescan costs, run with `npm run bench:library` (vite-node, Node's GC
// exposed). Listing: a catalog list over cached analyses with realistic waveforms, from the
// summaries, against the whole-record listing (`listAnalyses`) in the same run, on fake-indexeddb.
// Rescan: an unchanged rescan of 10,000 files through an in-memory port (the scan's own work:
// sidecars, matching, no file read).
import { IDBFactory } from 'fake-indexeddb';
import { createLibraryCache, type LibraryCache } from '../src/library/cache';
import { scanRoot } from '../src/library/scan';
import { MemoryPort } from '../src/library/test-port';
import { benchAnalysis, benchItem } from './library-fixture';

const gc = (globalThis as { gc?: () => void }).gc ?? (() => {});
const heapMb = () => {
  gc();
  return process.memoryUsage().heapUsed / 2 ** 20;
};



async function measure(label: string, work: () => Promise<unknown>) {
  const before = heapMb();
  let peak = before;
  const timer = setInterval(() => (peak = Math.max(peak, process.memoryUsage().heapUsed / 2 ** 20)), 5);
  const t0 = performance.now();
  const kept = await work();
  const ms = performance.now() - t0;
  clearInterval(timer);
  peak = Math.max(peak, process.memoryUsage().heapUsed / 2 ** 20);
  void kept;
  return { label, ms, heap: peak - before };
}

async function listing(n: number) {
  const cache: LibraryCache = createLibraryCache({ indexedDB: new IDBFactory(), warn: () => {} });
  const a = benchAnalysis();
  for (let i = 0; i < n; i++) {
    await cache.putItem(benchItem(i));
    await cache.putAnalysis(`id-${i}`, a);
  }
  await cache.listCatalog();
  const ours = await measure('summaries', () => cache.listCatalog());
  const whole = await measure('whole records', async () => [await cache.listItems(), await cache.listAnalyses()]);
  return { ours, whole };
}

async function rescan(n: number) {
  const port = new MemoryPort();
  for (let i = 0; i < n; i++) port.audio(`d${i % 50}/t${i}.mp3`, `bytes ${i}`);
  const cache = createLibraryCache({ indexedDB: new IDBFactory(), warn: () => {} });
  const opts = { port, root: '/m', rootId: 'r', cache, identity: 'me', readOnly: false, onWarn: () => {} };
  await scanRoot(opts);
  // The catalog lists once a scan ends, which stores the listing's last rows.
  await cache.listCatalog();
  port.reads = { sign: 0, tags: 0, sidecarWrites: 0 };
  const t0 = performance.now();
  const p = await scanRoot(opts);
  return { ms: performance.now() - t0, p, reads: port.reads };
}

const n = Number(process.env.LISTING_ITEMS ?? 2000);
const { ours, whole } = await listing(n);
const per10k = (v: number) => (v * 10_000) / n;
console.log(`listing ${n} analyses (scaled to 10,000):`);
console.log(`  summaries      ${per10k(ours.ms).toFixed(0)} ms, ${per10k(ours.heap).toFixed(0)} MB heap (goal <= 200 ms, <= 50 MB)`);
console.log(`  whole records  ${per10k(whole.ms).toFixed(0)} ms, ${per10k(whole.heap).toFixed(0)} MB heap`);
console.log(`  ratio          ${(ours.ms / whole.ms).toFixed(3)} time, ${(ours.heap / Math.max(whole.heap, 1e-9)).toFixed(3)} heap`);
const r = await rescan(10_000);
console.log(
  `unchanged rescan of 10,000 files: ${r.ms.toFixed(0)} ms (goal <= 1000 ms), created ${r.p.created}, updated ${r.p.updated}, reads ${JSON.stringify(r.reads)}`,
);
