// The browser audio path in Chromium: WebAudioBackend and its three processors rendered in
// OfflineAudioContexts (sample-exact), and a real Session playing a generated track through the
// page's AudioContext. Served from 127.0.0.1, built with the interface's own Vite configuration.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { buildPage } from './build-page.mjs';
import { launchChromium } from './chromium.mjs';
import { serveStatic } from './serve.mjs';

let built;
let server;
let browser;
let scratch;

before(async () => {
  built = await buildPage(fileURLToPath(new URL('./audio-page', import.meta.url)));
  server = await serveStatic(built.dir);
  browser = await launchChromium();
  scratch = mkdtempSync(join(tmpdir(), 'morva-audio-'));
});

after(async () => {
  await browser?.close();
  await server?.close();
  built?.remove();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

async function open() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(server.url);
  await page.waitForFunction(() => 'harness' in window);
  return { page, errors };
}

describe('processors in an offline context', () => {
  test('key lock keeps 440 Hz at rate 1.25; without it the pitch follows the rate', async () => {
    const { page, errors } = await open();
    const locked = await page.evaluate(() => window.harness.keylock(1));
    const followed = await page.evaluate(() => window.harness.keylock(1.25));
    assert.ok(Math.abs(locked.frequency - 440) < 5, `key-locked ${locked.frequency} Hz`);
    assert.ok(Math.abs(followed.frequency - 550) < 5, `rate-following ${followed.frequency} Hz`);
    assert.ok(locked.peak > 0.3 && followed.peak > 0.3);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the stutter gate: cells of 6000 samples open for 3000 at 120 BPM, free and locked to a beat on sample 1000', async () => {
    const { page } = await open();
    const free = await page.evaluate(() => window.harness.stutter(false));
    assert.deepEqual(free.slice(0, 6), [[1, 3000], [0, 3000], [1, 3000], [0, 3000], [1, 3000], [0, 9000]]);
    const locked = await page.evaluate(() => window.harness.stutter(true));
    // The lead plays from track 0 at context time 0 and its grid's beat 0 lies at sample 1000:
    // before it the period's last (closed) cell, from it cells of 6000 open for 3000.
    assert.deepEqual(locked.slice(0, 4), [[0, 1000], [1, 3000], [0, 3000], [1, 3000]]);
    await page.close();
  });

  test('the reverb renders as sixteen separate comb loops do, a change of damping included', async () => {
    const { page } = await open();
    const { peak, difference } = await page.evaluate(() => window.harness.reverbLoops());
    assert.ok(peak > 0.01, `reverb peak ${peak}`);
    // The side sums add their combs in the order the renderer keeps their connections, which
    // leaves differences of a few float roundings; a loop a quantum off leaves -45 dB.
    assert.ok(difference < 1e-4, `difference ${difference} of the peak`);
    await page.close();
  });

  test('the shimmer veil comes back after a second of silence, an octave above its 440 Hz source', async () => {
    const { page } = await open();
    const veil = await page.evaluate(() => window.harness.shimmer(1));
    assert.ok(veil.first > 0.005, `veil ${veil.first}`);
    assert.ok(veil.returned > 0.5 * veil.first, `veil back at ${veil.returned} of ${veil.first}`);
    assert.ok(Math.abs(veil.frequency - 880) < 20, `veil at ${veil.frequency} Hz`);
    await page.close();
  });
});

describe('the back end', () => {
  test('the same graph twice rebuilds nothing and posts nothing', async () => {
    const { page } = await open();
    const r = await page.evaluate(() => window.harness.messages('same-graph'));
    assert.equal(r.posted, 0);
    assert.deepEqual(r.logs, ['[morva] apply: kept=[deck-1:source] rebuilt=[none]']);
    await page.close();
  });

  test('a stopped deck takes a 1,000,000-frame track in 2 paced chunks; a newer delivery cancels the older', async () => {
    const { page } = await open();
    const r = await page.evaluate(() => window.harness.messages('paced'));
    assert.deepEqual(r.first, [[0, false]]);
    assert.deepEqual(r.delivered, [[0, false], [524288, true]]);
    assert.deepEqual(r.cancelled, [[0, false], [0, false], [524288, true]]);
    assert.deepEqual(r.info, Array(3).fill('[morva] worklet PCM load: 4.0 MB (paced, 2 × 2.1 MB, one per task)'));
    await page.close();
  });

  test('loop resize soft-seeks, a moved loop only replaces it, a release seeks then clears', async () => {
    const { page } = await open();
    const r = await page.evaluate(() => window.harness.messages('loops'));
    assert.deepEqual(r, ['softSeek', 'loop', 'loop', 'seek', 'loop null']);
    await page.close();
  });

  test('source-ended only at a natural end', async () => {
    const { page } = await open();
    assert.deepEqual(await page.evaluate(() => window.harness.messages('ended')), ['deck-1:source']);
    assert.deepEqual(await page.evaluate(() => window.harness.messages('removed')), []);
    await page.close();
  });

  test('a stutter hears its lead again after a seek, a rate change and a stop of the lead', async () => {
    const { page } = await open();
    const r = await page.evaluate(() => window.harness.messages('lead'));
    assert.deepEqual(r, ['grid', 'lead 0.00@1', 'lead 1.00@1', 'lead 1.00@1.1', 'lead null']);
    await page.close();
  });

  test('the empty effect slot passes nothing, whatever its level', async () => {
    const { page } = await open();
    assert.equal(await page.evaluate(() => window.harness.messages('empty-slot')), 0);
    await page.close();
  });

  test('a rebuilt node takes the place of the old one in the network', async () => {
    const { page } = await open();
    const level = await page.evaluate(() => window.harness.messages('rebuilt'));
    assert.ok(Math.abs(level - 0.25) < 0.01, `0.5 through a gain of 0.5: ${level}`);
    await page.close();
  });

  test('a gain change ramps over 15 ms; one within 1e-5 schedules nothing', async () => {
    const { page } = await open();
    const [before, mid, end, after] = await page.evaluate(() => window.harness.messages('ramp'));
    assert.ok(Math.abs(before - 0.5) < 0.01, `before ${before}`);
    assert.ok(Math.abs(mid - 0.25) < 0.02, `half way ${mid}`);
    assert.ok(Math.abs(end) < 0.01 && Math.abs(after) < 1e-6, `${end} ${after}`);
    await page.close();
  });

  test('sinks: the mix and monitor play through elements, other buses are silent and warn once', async () => {
    const { page } = await open();
    const r = await page.evaluate(() => window.harness.sinks());
    assert.deepEqual(Object.fromEntries(r.elements), { 'mix:out': true, monitor: true, 'deck-1:out': false, 'fx1:out': false });
    assert.deepEqual(r.warnings, ['[morva] the output bus "deck-1:out" (a deck-N:out send) is desktop-only — it is SILENT on web']);
    await page.close();
  });
});

describe('end to end', () => {
  test('a generated track from the file input plays key-locked at 1.25: positions advance at 1.25 × real time, the master shows signal, with and without shimmer', async () => {
    const file = join(scratch, 'tone.wav');
    execFileSync('sox', ['-n', '-r', '44100', '-c', '2', file, 'synth', '30', 'sine', '440', 'sine', '660', 'gain', '-6']);
    const { page, errors } = await open();
    await page.evaluate(() => window.harness.startSession());
    await page.setInputFiles('#track', file);
    await page.mouse.click(5, 5); // the user gesture that lets the page's audio start
    for (const shimmer of [false, true]) {
      const r = await page.evaluate((s) => window.harness.play(1.25, s, 1500), shimmer);
      assert.equal(r.backendId, 'webaudio');
      assert.ok(r.samples.length > 20, `telemetry entries: ${r.samples.length}`);
      const late = r.samples.slice(Math.floor(r.samples.length / 3));
      const first = late[0], last = late[late.length - 1];
      const speed = (last.position - first.position) / (last.at - first.at);
      assert.ok(Math.abs(speed - 1.25) < 0.05, `position advances at ${speed} × real time (shimmer ${shimmer})`);
      assert.ok(Math.max(...late.map((x) => x.master)) > 0.05, `master level (shimmer ${shimmer})`);
      // Built on the buffer path while the modules loaded, the deck moved to a key-lock node.
      assert.ok(r.logs.includes('[morva] worklet modules loaded (keylock + stutter + shimmer)'), r.logs.join('\n'));
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the main mix through its media element: the extra delay against the context graph, measured', async (t) => {
    const { page, errors } = await open();
    await page.mouse.click(5, 5); // the user gesture that lets the element play
    const r = await page.evaluate(() => window.harness.mixOutDelay(4));
    assert.ok(r.delays.length >= 2, `clicks heard through the element: ${r.delays.length}`);
    const sorted = [...r.delays].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    t.diagnostic(`mix:out through its media element: +${median.toFixed(1)} ms (clicks ${r.delays.map((d) => d.toFixed(1)).join(', ')} ms; ${r.sampleRate} Hz, context base latency ${r.baseLatency.toFixed(1)} ms)`);
    assert.ok(median >= 0 && median < 250, `extra delay ${median} ms`);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
