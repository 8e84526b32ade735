// The mixer, effect and master panels in Chromium over a real Session and the recording fake
// shell: real pointer and keyboard input, the engine state it leads to and the audio commands sent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const pages = panelPage();

async function mounted(panel, { start = {}, props = {}, before } = {}) {
  const { page, errors } = await pages.open();
  await page.evaluate(
    async ([start, panel, props, before]) => {
      await harness.start(start);
      harness.loadTrack(1, { bpm: 120, duration: 60 });
      if (before) new Function('harness', before)(harness);
      harness.mount(panel, props);
    },
    [start, panel, props, before ?? null],
  );
  return { page, errors };
}

const snapshot = (page) => page.evaluate(() => {
  const s = harness.session().snapshot();
  return { crossfade: s.crossfade, monitor: s.monitor, master: s.master, fx: s.fx.map((u) => ({ effect: u.effect, decks: u.decks, sync: u.sync })), decks: s.decks.map((d) => ({ filter: d.filter, monitor: d.monitor })) };
});

const params = async (page, since, nodeId) =>
  (await pages.calls(page, since, 'audio_set_param')).map((c) => c.args).filter((a) => !nodeId || a.nodeId === nodeId);

describe('mixer channels', () => {
  for (const c of [
    { bands: 3, want: ['HIGH', 'MID', 'LOW'] },
    { bands: 4, want: ['HIGH', 'HI MID', 'LO MID', 'LOW'] },
  ]) {
    test(`a ${c.bands}-band deck lists its knobs top to bottom`, async () => {
      const { page, errors } = await pages.open();
      // A strip that has room for its knobs is never tabbed: not as it mounts, nor once measured.
      const tabbed = await page.evaluate(async (bands) => {
        await harness.start({ bands });
        harness.loadTrack(1, { bpm: 120, duration: 60 });
        harness.mount('mixer', {});
        const now = () => document.querySelector('.dj-channel--1 .dj-channel__tabbed') !== null;
        const mounted = now();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return [mounted, now()];
      }, c.bands);
      assert.deepEqual(tabbed, [false, false]);
      const knobs = page.locator('.dj-channel--1 .dj-channel__eq-knobs canvas[role="slider"]');
      const names = await knobs.evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.getBoundingClientRect().top]));
      assert.deepEqual(names.map((n) => n[0]), c.want);
      assert.ok(names.every((n, i) => i === 0 || n[1] > names[i - 1][1]), 'top to bottom');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  const filterCases = [
    { from: 'DJ', click: 'LP', mode: 'lowpass', frequency: 18000 },
    { from: 'DJ', click: 'HP', mode: 'highpass', frequency: 40 },
  ];
  for (const c of filterCases) {
    test(`${c.from} → ${c.click} sends ${c.frequency} Hz at once`, async () => {
      const { page, errors } = await mounted('mixer');
      const since = await pages.mark(page);
      await page.locator('.dj-channel--1').getByRole('button', { name: c.click, exact: true }).click();
      const sent = await params(page, since, 'deck-1:filter');
      const applies = await pages.calls(page, since, 'audio_apply');
      const filters = applies.map((a) => a.args.spec.nodes.find((n) => n.id === 'deck-1:filter'));
      // The same filter type changes its frequency; another type rebuilds the graph with it.
      const got = sent.length ? sent.at(-1).value : filters.at(-1)?.frequency;
      assert.equal(got, c.frequency);
      const s = await snapshot(page);
      assert.equal(s.decks[0].filter.mode, c.mode);
      assert.equal(await page.locator('.dj-channel--1').getByRole('button', { name: c.click, exact: true }).getAttribute('class').then((k) => k.includes('dj-btn--active')), true);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('with the monitor routed to "none" no CUE shows and the monitor section is hidden', async () => {
    for (const monitor of [false, true]) {
      const { page, errors } = await mounted('mixer', { props: { monitor } });
      assert.equal(await page.getByRole('button', { name: 'CUE', exact: true }).count(), monitor ? 2 : 0);
      assert.equal(await page.locator('.dj-monitor').count(), monitor ? 1 : 0);
      if (monitor) {
        await page.locator('.dj-channel--2').getByRole('button', { name: 'CUE', exact: true }).click();
        assert.equal((await snapshot(page)).decks[1].monitor, true);
      }
      await page.evaluate(() => harness.mount('fx', { monitor: false }));
      assert.equal(await page.getByRole('button', { name: 'CUE', exact: true }).count(), 0);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('the monitor mix: centre shows 50 / 50, fully left is "cue" and sends a cue mix of 1', async () => {
    const { page, errors } = await mounted('mixer', { props: { monitor: true } });
    const mix = page.getByRole('slider', { name: 'Mix', exact: true });
    await mix.dblclick();
    assert.equal(await page.locator('.dj-monitor .dj-knob__label--value').last().textContent(), '50 / 50');
    const since = await pages.mark(page);
    await mix.press('Home');
    assert.equal(await page.locator('.dj-monitor .dj-knob__label--value').last().textContent(), 'cue');
    assert.equal((await snapshot(page)).monitor.cueMix, 1);
    const sent = await params(page, since, 'monitor:cue');
    assert.equal(sent.at(-1).value, 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('channel tabs: a short strip tabs, a tall one does not, and neither flips on later frames', async () => {
    const { page, errors } = await mounted('mixer', { props: { height: 260 } });
    const strip = page.locator('.dj-channel--1 .dj-channel__strip');
    // A strip answers a new size two frames on (its resize observer reports after a frame's
    // animation callbacks, and it measures in the next frame's), so the samples start after those:
    // read before them, a loaded page showed the state from before the change.
    const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const states = async () => {
      for (let i = 0; i < 3; i++) await frame();
      const seen = [];
      for (let i = 0; i < 8; i++) {
        seen.push(await strip.evaluate((el) => el.classList.contains('dj-channel__tabbed')));
        await frame();
      }
      return seen;
    };
    assert.deepEqual(await states(), Array(8).fill(true));
    assert.equal(await page.locator('.dj-channel--1 [role="tab"]').first().isVisible(), true);
    await page.locator('.dj-channel--1').getByRole('tab', { name: 'VOL' }).click();
    assert.equal(await page.locator('.dj-channel--1 [aria-label="Vol"]').isVisible(), true);
    assert.equal(await page.locator('.dj-channel--1 [aria-label="GAIN"]').isVisible(), false);
    await page.evaluate(() => harness.props({ height: 900 }));
    assert.deepEqual(await states(), Array(8).fill(false));
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('crossfader', () => {
  test('side buttons assign, move and unassign a deck', async () => {
    const { page, errors } = await mounted('mixer', { start: { deckCount: 4 } });
    const sides = async () => (await snapshot(page)).crossfade.sides;
    const steps = [
      ['assign deck 3 to side B', { 'deck-3': 'b' }],
      ['assign deck 3 to side A', { 'deck-3': 'a' }],
      ['assign deck 1 to side B', { 'deck-3': 'a', 'deck-1': 'b' }],
      ['assign deck 3 to side A', { 'deck-1': 'b' }],
    ];
    for (const [name, want] of steps) {
      await page.getByRole('button', { name }).click();
      assert.deepEqual(await sides(), want, name);
    }
    assert.equal(await page.getByRole('button', { name: 'assign deck 1 to side B' }).getAttribute('title'), 'deck 1 → side B');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('keys, a press on the track and a double-click move the fader', async () => {
    const { page, errors } = await mounted('mixer');
    const fader = page.getByRole('slider', { name: 'mix crossfader' });
    const position = async () => (await snapshot(page)).crossfade.position;
    await fader.press('End');
    assert.equal(await position(), 1);
    await fader.press('ArrowLeft');
    assert.ok(Math.abs((await position()) - 0.95) < 1e-9);
    await fader.press('Shift+ArrowLeft');
    assert.ok(Math.abs((await position()) - 0.94) < 1e-9);
    const box = await fader.boundingBox();
    await page.mouse.click(box.x + box.width / 4, box.y + box.height / 2);
    assert.ok(Math.abs((await position()) - 0.25) < 0.02, `press at a quarter: ${await position()}`);
    await page.waitForTimeout(400);
    await fader.dblclick();
    assert.equal(await position(), 0.5);
    assert.equal(await fader.getAttribute('aria-valuenow'), '0.5');
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('fx units', () => {
  test('a unit without effect shows REVERB and disables its knobs and buttons', async () => {
    const { page, errors } = await mounted('fx', { before: 'harness.session().setFxEffect(0, null)' });
    assert.equal(await page.getByRole('combobox', { name: 'fx 1 effect' }).inputValue(), 'reverb');
    assert.equal(await page.locator('.dj-fx__column .dj-knob--disabled').count(), 3);
    for (const b of await page.locator('.dj-fx__column button').all()) assert.equal(await b.isDisabled(), true);
    await page.getByRole('combobox', { name: 'fx 1 effect' }).selectOption('echo');
    assert.equal((await snapshot(page)).fx[0].effect, 'echo');
    assert.deepEqual(await page.locator('.dj-fx__column button').allTextContents(), ['TAP', 'HOLD', 'INVERT']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the chorus rate button reads MED, then 1/8 with SYNC; deck buttons route', async () => {
    const { page, errors } = await mounted('fx', { before: "harness.session().setFxEffect(0, 'chorus')" });
    const rate = page.locator('.dj-fx__column button').first();
    assert.equal(await rate.textContent(), 'MED');
    await page.getByRole('button', { name: 'SYNC', exact: true }).click();
    assert.equal(await rate.textContent(), '1/8');
    await page.getByRole('button', { name: 'route deck 2 to fx 1' }).click();
    assert.deepEqual((await snapshot(page)).fx[0].decks, ['deck-2']);
    assert.equal(await page.getByRole('button', { name: 'route deck 2 to fx 1' }).getAttribute('title'), 'deck 2 → fx 1');
    assert.equal(await page.getByRole('region', { name: 'fx 1' }).count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('master', () => {
  test('the master volume reaches the engine; the meters and scopes are named', async () => {
    const { page, errors } = await mounted('master');
    for (const name of ['left level meter', 'right level meter', 'spectrogram waterfall', 'oscilloscope']) {
      assert.equal(await page.getByRole('img', { name, exact: true }).count(), 1, name);
    }
    const since = await pages.mark(page);
    await page.getByRole('slider', { name: 'Vol', exact: true }).press('End');
    const gain = (await params(page, since, 'master')).at(-1);
    assert.ok(Math.abs(gain.value - Math.pow(10, 0.5)) < 1e-9);
    assert.equal(await page.locator('.dj-master .dj-knob__label--value').textContent(), '+10.0 dB');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
