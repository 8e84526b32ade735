// The deck panel in Chromium over a real Session and the recording fake shell: transport,
// header and pitch fader gestures with real pointer and keyboard events, the engine state and
// the audio commands sent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { button, deckPage, near, pad, pages, playheadAt, tab, tick } from './deck-page.mjs';

describe('transport', () => {
  // At 20.6 s on a 120 BPM grid from 0: beat 41 (20.5 s) is under the playhead, one beat after a bar.
  const cases = [
    { name: 'plain: seek to the cue point', modifiers: [], cue: 0, shift: 0, firstBeat: 0, seeks: [0] },
    { name: 'shift: cue point to the playhead', modifiers: ['Shift'], cue: 20.6, shift: 0, firstBeat: 0, seeks: [] },
    { name: 'alt+shift: grid aligned to the playhead', modifiers: ['Alt', 'Shift'], cue: 0, shift: 0, firstBeat: 0.1, seeks: [] },
    { name: 'ctrl+shift: downbeat under the playhead', modifiers: ['Control', 'Shift'], cue: 0, shift: 1, firstBeat: 0, seeks: [] },
    { name: 'meta+shift: downbeat under the playhead', modifiers: ['Meta', 'Shift'], cue: 0, shift: 1, firstBeat: 0, seeks: [] },
    { name: 'ctrl alone: nothing', modifiers: ['Control'], cue: 0, shift: 0, firstBeat: 0, seeks: [] },
    { name: 'meta alone: nothing', modifiers: ['Meta'], cue: 0, shift: 0, firstBeat: 0, seeks: [] },
  ];
  for (const c of cases) {
    test(`CUE ${c.name}`, async () => {
      const { page, deck } = await deckPage({ track: { bpm: 120, duration: 60 } });
      await playheadAt(page, 20.6);
      const since = await pages.mark(page);
      await button(page, 'CUE').click({ modifiers: c.modifiers });
      const d = await deck();
      near(d.cue, c.cue, 'cue');
      assert.equal(d.downbeatShift, c.shift);
      near(d.track.firstBeat, c.firstBeat, 'first beat');
      const seeks = (await pages.calls(page, since, 'audio_seek')).map((x) => x.args.offset);
      assert.deepEqual(seeks, c.seeks);
    });
  }

  test('a deck without a track: PLAY, CUE and the pads disabled, SYNC unless synced, the load hint opens a file', async () => {
    const { page } = await deckPage({ track: null, props: { alwaysAdvanced: true } });
    await tab(page, 'hot cues').click();
    assert.equal(await button(page, 'CUE').isDisabled(), true);
    assert.equal(await page.locator('.dj-deck__play').isDisabled(), true);
    assert.equal(await pad(page, 1).isDisabled(), true);
    assert.equal(await button(page, 'sync').isDisabled(), true);
    await page.evaluate(() => harness.session().engine.getDeck('deck-1').synced = true);
    await page.evaluate(() => harness.session().engine.emit());
    assert.equal(await button(page, 'sync').isDisabled(), false);
    await button(page, 'drop an audio file').click();
    await button(page, '— no file —').click();
    await page.evaluate(() => harness.props({ dragOver: true }));
    assert.equal(await page.locator('.dj-deck__hint--over').textContent(), 'release to load → deck 1');
    assert.deepEqual(await page.evaluate(() => harness.events()), [['onOpenFile'], ['onOpenFile']]);
  });

  test('the time display switches between elapsed and remaining', async () => {
    const { page } = await deckPage({ track: { duration: 90 } });
    await playheadAt(page, 20.6);
    const time = page.locator('.dj-deck__time');
    assert.equal(await time.textContent(), '0:20.6 / 1:30.0');
    assert.equal(await time.getAttribute('aria-label'), 'playback position — click to show time remaining');
    await time.click();
    assert.equal(await time.textContent(), '1:09.4 / 1:30.0');
    assert.equal(await time.getAttribute('title'), 'click to show elapsed time');
  });
});

describe('header', () => {
  const cases = [
    { name: 'a parsed key and a tempo', track: { bpm: 128, key: 'A min' }, bpm: '128.00→128.00+0.0BPM', keys: true },
    { name: 'a key text that does not parse', track: { bpm: 128, key: '?' }, bpm: null, keys: false },
    { name: 'a parsed key without a tempo', track: { bpm: 0, key: 'A min' }, bpm: null, keys: true },
  ];
  for (const c of cases) {
    test(`BPM display and key buttons with ${c.name}`, async () => {
      const { page } = await deckPage({ track: c.track });
      const bpm = page.locator('.dj-bpm');
      assert.equal((await bpm.count()) ? await bpm.textContent() : null, c.bpm);
      for (const name of ['key shift down one semitone', 'key shift up one semitone'])
        assert.equal(await button(page, name).isDisabled(), !c.keys, name);
    });
  }

  test('the BPM display shows the difference at the current rate; a double click corrects the tempo', async () => {
    const { page, deck } = await deckPage({ track: { bpm: 128 } });
    await page.evaluate(() => harness.act(1, 'setRate', 1.03));
    await tick(page);
    assert.equal(await page.locator('.dj-bpm').textContent(), '128.00→131.84+3.8BPM');
    await page.getByRole('button', { name: 'original BPM — double-click to correct (half / double / ±0.5 / ±0.01)' }).dblclick();
    await page.locator('.dj-bpm-modal').getByRole('button', { name: '½', exact: true }).click();
    assert.equal((await deck()).track.bpm, 64);
  });

  test('the source menu: file and external input, Escape and a press outside close it', async () => {
    const { page, deck } = await deckPage({ track: null, props: { inputSupported: false } });
    await button(page, 'DECK 1 ▾').click();
    assert.equal(await page.getByRole('menuitemradio', { name: 'external input' }).isDisabled(), true);
    assert.equal(await page.locator('.dj-deck__source-note').textContent(), 'desktop only');
    await page.keyboard.press('Escape');
    assert.equal(await page.getByRole('menu', { name: 'deck source' }).count(), 0);
    await page.evaluate(() => harness.props({ inputSupported: true }));
    await button(page, 'DECK 1 ▾').click();
    await page.locator('.dj-deck__time').click();
    assert.equal(await page.getByRole('menu', { name: 'deck source' }).count(), 0);
    await button(page, 'DECK 1 ▾').click();
    await page.getByRole('menuitemradio', { name: 'external input' }).click();
    assert.equal((await deck()).source, 'input');
    assert.equal(await page.locator('.dj-deck__input').textContent(), 'EXTERNAL INPUT');
    assert.equal(await button(page, '3D').count(), 1);
  });
});

describe('pitch fader', () => {
  test('rate 1.12 with the range setting 8: ±16 %, and the smaller range is refused', async () => {
    const { page } = await deckPage({ track: {} });
    await page.evaluate(() => {
      harness.session().setTempoRange('deck-1', 8);
      harness.act(1, 'setRate', 1.12);
    });
    await tick(page);
    assert.equal(await page.locator('.dj-tempo').textContent(), '±16%');
    assert.equal(await button(page, 'decrease pitch range').isDisabled(), true);
    await page.evaluate(() => harness.act(1, 'setTempoRange', 50));
    assert.equal(await page.locator('.dj-tempo').textContent(), '±50%');
    await button(page, 'decrease pitch range').click();
    assert.equal(await page.locator('.dj-tempo').textContent(), '±16%');
    assert.equal(await page.evaluate(() => harness.session().tempoRange('deck-1')), 16);
    const slider = page.getByRole('slider', { name: 'pitch fader' });
    assert.equal(await slider.getAttribute('aria-valuenow'), '1.1200');
  });

  const keys = [
    { key: 'Home', rate: 0.92 },
    { key: 'End', rate: 1.08 },
    { key: 'ArrowUp', rate: 1.001 },
    { key: 'ArrowRight', rate: 1.001 },
    { key: 'Shift+ArrowUp', rate: 1.0001 },
    { key: 'ArrowDown', rate: 0.999 },
    { key: 'Shift+ArrowLeft', rate: 0.9999 },
  ];
  for (const c of keys) {
    test(`pitch fader key ${c.key}`, async () => {
      const { page, deck } = await deckPage({ track: {} });
      await page.evaluate(() => harness.session().setTempoRange('deck-1', 8));
      await page.getByRole('slider', { name: 'pitch fader' }).press(c.key);
      await tick(page);
      near((await deck()).rate, c.rate, 'rate');
    });
  }

  // A stopped deck at 120 BPM: a fine jog moves 1/20 beat (25 ms), a coarse one a beat.
  const jogs = [
    { name: '◀|', shift: false, rel: -0.025 },
    { name: '◀|', shift: true, rel: -0.5 },
    { name: '|▶', shift: false, rel: 0.025 },
    { name: '|▶', shift: true, rel: 0.5 },
  ];
  for (const c of jogs) {
    test(`jog ${c.name}${c.shift ? ' with shift (coarse)' : ' (fine)'}`, async () => {
      const { page } = await deckPage({ track: { bpm: 120 } });
      const since = await pages.mark(page);
      await button(page, c.name).click({ modifiers: c.shift ? ['Shift'] : [] });
      const rels = (await pages.calls(page, since, 'audio_seek_relative')).map((x) => x.args.rel);
      assert.equal(rels.length, 1);
      near(rels[0], c.rel, 'relative seek');
    });
  }

  test('a double click centres the rate, a press sets it at the pointer and a drag moves it', async () => {
    const { page, deck } = await deckPage({ track: {} });
    await page.evaluate(() => harness.session().setTempoRange('deck-1', 8));
    const slider = page.getByRole('slider', { name: 'pitch fader' });
    const box = await slider.boundingBox();
    const x = box.x + box.width / 2;
    await page.mouse.dblclick(x, box.y + box.height - 7);
    await tick(page);
    near((await deck()).rate, 1, 'centred');
    // 7 px from the top is the minimum.
    await page.mouse.move(x, box.y + 7);
    await page.mouse.down();
    await tick(page);
    near((await deck()).rate, 0.92, 'at the top');
    await page.mouse.move(x, box.y + 7 + box.height / 4);
    await page.mouse.up();
    await tick(page);
    near((await deck()).rate, 0.96, 'a quarter of the height down');
    await button(page, '♩').click();
    assert.equal((await deck()).keylock, false);
  });
});
