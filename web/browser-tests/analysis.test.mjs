// The analysis worker in a real browser: built by Vite (worker, glue and .wasm as hashed assets),
// served from 127.0.0.1, driven in Chromium. It must give the native analysis of the same track.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { launchChromium } from './chromium.mjs';
import { serveStatic } from './serve.mjs';

const web = fileURLToPath(new URL('..', import.meta.url));
const fixtures = fileURLToPath(new URL('../../tests/fixtures/analysis/', import.meta.url));
let out;
let server;
let browser;
let page;

before(async () => {
  out = mkdtempSync(join(tmpdir(), 'morva-analysis-'));
  await build({
    configFile: join(web, 'vite.config.ts'),
    root: join(web, 'browser-tests/analysis-harness'),
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true },
  });
  server = await serveStatic(out);
  browser = await launchChromium();
  page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(server.url);
  await page.waitForFunction(() => 'harness' in window);
  assert.deepEqual(errors, []);
});

// Lengths of the levels of a channel's min/max pyramid: pairs of 16-sample blocks, then of four
// blocks of the level below while there are four.
function pyramidLengths(samples) {
  const out = [];
  for (let blocks = Math.floor(samples / 16); ; blocks = Math.floor(blocks / 4)) {
    out.push(2 * blocks);
    if (blocks < 4) return out;
  }
}

after(async () => {
  await browser?.close();
  await server?.close();
  if (out) rmSync(out, { recursive: true, force: true });
});

test('a 30 s 128 BPM track: ready, peaks, full with the native numbers, structure', async () => {
  const native = JSON.parse(readFileSync(join(fixtures, 'clicks-128-30s.json'), 'utf8'));
  const messages = await page.evaluate(() => window.harness.fixture('clicks-128-30s'));
  const order = messages.map((m) => ('ready' in m ? 'ready' : (m.kind ?? 'sent')));
  assert.deepEqual(order, ['ready', 'sent', 'peaks', 'full', 'structure']);
  const [, , peaks, full, structure] = messages;

  assert.equal(peaks.peaks.length, 2 * 4500); // 150 columns per second
  assert.equal(peaks.duration, 30);

  for (const field of ['bpm', 'bpmConfidence', 'keyConfidence', 'duration', 'bandInterval']) {
    assert.equal(full[field], Math.fround(native[field]), field);
  }
  assert.equal(full.key, native.key);
  assert.equal(full.camelot, native.camelot);
  for (const field of ['peaks', 'bands', 'bandLevels', 'beatGrid', 'downbeats']) {
    assert.deepEqual(full[field], native[field].map(Math.fround), field);
  }
  assert.deepEqual(full.channels, [1323000, 1323000]); // the channels come back whole
  assert.deepEqual(full.pyramid, pyramidLengths(1323000)); // with the waveform's pyramid of the first
  assert.equal(full.error, undefined);

  // Sections and phrases in beats from the first grid beat.
  const g0 = native.beatGrid[0];
  const beat = (t) => Math.round(((Math.fround(t) - Math.fround(g0)) * full.bpm) / 60);
  assert.equal(structure.sections.length, native.structureKinds.length);
  structure.sections.forEach((s, i) => {
    assert.equal(s.kind, native.structureKinds[i]);
    assert.equal(s.startBeats, beat(native.structureSections[3 * i]));
    assert.equal(s.endBeats, beat(native.structureSections[3 * i + 1]));
  });
  assert.deepEqual(structure.phraseStarts, native.structurePhraseStarts.map(beat));
});

test('the skip flags: no script peaks, no module, no structure', async () => {
  const skipped = await page.evaluate(() =>
    window.harness.fixture('clicks-90-40s', { skipJsPeaks: true, skipWasm: true }),
  );
  assert.deepEqual(skipped.map((m) => m.kind ?? 'other'), ['other', 'other', 'full', 'structure']);
  const full = skipped[2];
  assert.equal(full.bpm, 0);
  assert.equal(full.key, '?');
  assert.equal(full.duration, 40);
  assert.deepEqual(full.beatGrid, []);
  assert.deepEqual(full.channels, [1920000, 1920000]);
  assert.deepEqual(full.pyramid, pyramidLengths(1920000));
  assert.deepEqual(skipped[3].sections, []);

  const noStructure = await page.evaluate(() =>
    window.harness.fixture('clicks-90-40s', { skipJsPeaks: true, skipStructure: true }),
  );
  assert.deepEqual(noStructure.map((m) => m.kind ?? 'other'), ['other', 'other', 'full']);
  assert.ok(noStructure[2].beatGrid.length > 0);
});

test('a refused request arrives as "full" with the module text and the channels', async () => {
  const messages = await page.evaluate(() => window.harness.refused());
  const full = messages.at(-1);
  assert.equal(full.kind, 'full');
  assert.equal(full.error, 'analyze() requires channels and a sample rate');
  assert.equal(full.duration, 0);
  assert.equal(full.bpm, 0);
  assert.deepEqual(full.channels, [48000, 48000]);
});

test('a failed allocation in the module is an error, never an abort', async () => {
  const result = await page.evaluate(() => window.harness.exhausted());
  assert.equal(result.error, 'analyze() could not obtain memory for this track');
  assert.ok(result.pages > 65000, `grown to about its 4 GiB limit (${result.pages} pages)`);
  assert.equal(result.after, 20);
});

test('the module loads from bytes when not served as application/wasm', async () => {
  assert.equal(await page.evaluate(() => window.harness.fromBytes()), 3);
});
