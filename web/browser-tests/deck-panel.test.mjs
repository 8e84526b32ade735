// The deck panel in Chromium over a real Session and the recording fake shell: gestures with
// real pointer and keyboard events, the resulting engine state and the audio commands sent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const pages = panelPage();

const SECTIONS = [
  { start: 0, end: 16, kind: 'intro', confidence: 0.9 },
  { start: 16, end: 32, kind: 'verse', confidence: 0.9 },
  { start: 32, end: 48, kind: 'drop', confidence: 0.9 },
  { start: 48, end: 60, kind: 'outro', confidence: 0.9 },
];

let current = null;

/** Deck 1 of a fresh two-deck session mounted in the file's tab, with the given track. */
async function deckPage({ track = {}, props = {}, setup = null } = {}) {
  const { page, errors } = await pages.tab();
  errors.length = 0;
  await page.evaluate(
    async ([track, props]) => {
      await harness.start({ deckCount: 2 });
      if (track) harness.loadTrack(1, track);
      harness.mount('deck', props);
    },
    [track, props],
  );
  if (setup) await page.evaluate(setup);
  current = { page, errors };
  return { page, errors, deck: () => page.evaluate(() => harness.deck(1)) };
}

afterEach(async () => {
  if (!current) return;
  const { page, errors } = current;
  current = null;
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, [], 'no page errors');
});

/** Moves deck 1's playhead by replaying the golden telemetry event with that position. */
const playheadAt = (page, seconds, advance) =>
  page.evaluate(([s, a]) => fakeShell.telemetry({ 'deck-1:source': s }, a), [seconds, advance]);

const button = (page, name) => page.getByRole('button', { name, exact: true });
const tab = (page, name) => page.getByRole('tab', { name, exact: true });
/** An empty telemetry event: the engine publishes what the models hold (a rate set directly). */
const tick = (page) => page.evaluate(() => fakeShell.telemetry({}));
const byTitle = (page, title) => page.locator(`button[title="${title}"]`);
const pad = (page, n) => page.locator('.dj-deck__pads .dj-cue').nth(n - 1);
const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a}, want ${b}`);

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

describe('hot cues', () => {
  const opened = { track: { bpm: 120, duration: 60 }, props: { alwaysAdvanced: true } };
  const cases = [
    { name: 'click on an empty pad marks the nearest beat (quantize on)', set: null, shift: false, after: 20.5, seeks: [] },
    { name: 'click on a set pad jumps to it', set: 8, shift: false, after: 8, seeks: [8] },
    { name: 'shift + click on a set pad deletes it', set: 8, shift: true, after: null, seeks: [] },
    { name: 'shift + click on an empty pad does nothing', set: null, shift: true, after: null, seeks: [] },
  ];
  for (const c of cases) {
    test(`pad: ${c.name}`, async () => {
      const { page, deck } = await deckPage(opened);
      await tab(page, 'hot cues').click();
      if (c.set !== null) await page.evaluate((at) => harness.act(1, 'setHotCue', 2, at), c.set);
      await playheadAt(page, 20.6);
      const since = await pages.mark(page);
      await pad(page, 3).click({ modifiers: c.shift ? ['Shift'] : [] });
      const at = (await deck()).hotCues[2];
      if (c.after === null) assert.equal(at, null);
      else near(at, c.after, 'cue');
      assert.deepEqual((await pages.calls(page, since, 'audio_seek')).map((x) => x.args.offset), c.seeks);
    });
  }

  /** Opens the cue menu of pad 3 (set at 8 s, labelled "old") by a right click at a point. */
  async function cueMenu(page, at = null) {
    await tab(page, 'hot cues').click();
    await page.evaluate(() => {
      harness.act(1, 'setHotCue', 2, 8);
      harness.act(1, 'setHotCueLabel', 2, 'old');
    });
    if (at) await page.mouse.click(at.x, at.y, { button: 'right' });
    else await pad(page, 3).click({ button: 'right' });
    return page.getByRole('menu', { name: 'hot cue menu' });
  }

  const closing = [
    { name: 'Escape restores the label', close: (page) => page.keyboard.press('Escape'), label: 'old' },
    { name: 'a press outside restores the label', close: (page) => page.locator('.dj-deck__time').click(), label: 'old' },
    { name: 'Enter keeps the typed label', close: (page) => page.keyboard.press('Enter'), label: 'intro  b' },
  ];
  for (const c of closing) {
    test(`cue menu: ${c.name}`, async () => {
      const { page, deck } = await deckPage(opened);
      const menu = await cueMenu(page);
      const field = menu.getByPlaceholder('texte du cue…');
      assert.equal(await field.inputValue(), 'old');
      await field.fill('');
      await field.pressSequentially(' intro  b ');
      assert.equal((await deck()).hotCueLabels[2], 'intro  b', 'typing commits at once');
      await c.close(page);
      assert.equal(await menu.count(), 0);
      assert.equal((await deck()).hotCueLabels[2], c.label);
    });
  }

  test('cue menu: opened at the bottom-right corner it keeps 240 × 310 px inside the window', async () => {
    const { page } = await deckPage(opened);
    const { width, height } = page.viewportSize();
    const menu = await cueMenu(page);
    await page.keyboard.press('Escape');
    // No pad reaches the corner: the pad gets the right click as if the pointer were there.
    await pad(page, 3).evaluate((el, [x, y]) => {
      el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: x, clientY: y }));
    }, [width - 1, height - 1]);
    const r = await menu.boundingBox();
    assert.deepEqual([r.x, r.y], [width - 240, height - 310]);
  });

  test('cue menu: a colour, the delete, and no menu on an empty pad; the browser menu is suppressed', async () => {
    const { page, deck } = await deckPage(opened);
    const menu = await cueMenu(page);
    assert.equal(await menu.getByRole('menuitemradio', { name: 'hot cue color yellow' }).getAttribute('aria-checked'), 'true');
    await menu.getByRole('menuitemradio', { name: 'hot cue color sky' }).click();
    assert.equal((await deck()).hotCueColors[2], 9);
    assert.match(await pad(page, 3).getAttribute('class'), /dj-cue--9/);
    await pad(page, 3).click({ button: 'right' });
    await menu.getByRole('button', { name: 'Supprimer' }).click();
    assert.equal((await deck()).hotCues[2], null);
    await pad(page, 3).click({ button: 'right' });
    assert.equal(await menu.count(), 0);
  });

  const cuts = [
    { name: '255 units and a pair: the pair is left out whole', typed: 'a'.repeat(255) + '😀', stored: 'a'.repeat(255) },
    { name: '254 units and a pair: 256 units kept', typed: 'a'.repeat(254) + '😀', stored: 'a'.repeat(254) + '😀' },
  ];
  for (const c of cuts) {
    test(`cue label cut on code points: ${c.name}`, async () => {
      const { page, deck } = await deckPage(opened);
      const menu = await cueMenu(page);
      // The value set as a script would, past the field's own length limit.
      await menu.getByPlaceholder('texte du cue…').evaluate((el, text) => {
        el.value = text;
        el.dispatchEvent(new Event('input', { bubbles: true }));
      }, c.typed);
      const label = (await deck()).hotCueLabels[2];
      assert.equal(label, c.stored);
      assert.equal(label.isWellFormed(), true);
    });
  }

  test('AUTO fills the empty slots from the sections and is disabled without sections or free slots', async () => {
    const { page, deck } = await deckPage({ ...opened, track: { bpm: 120, duration: 60, sections: SECTIONS } });
    await tab(page, 'hot cues').click();
    await page.evaluate(() => harness.act(1, 'setHotCue', 0, 5));
    await button(page, 'apply the structure cues to the empty hot cue slots').click();
    const d = await deck();
    assert.deepEqual(d.hotCues, [5, 0, 16, 32, 48, null, null, null]);
    assert.deepEqual(d.hotCueLabels.slice(0, 5), [null, 'intro', 'verse', 'drop', 'outro']);
    assert.match(await pad(page, 4).getAttribute('class'), /dj-cue--kind-drop/);
    assert.match(await pad(page, 4).getAttribute('title'), /^hot cue 4 @ 0:32\.0 · « drop » — click: jump/);
    await page.evaluate(() => [5, 6, 7].forEach((s) => harness.act(1, 'setHotCue', s, 50 + s)));
    assert.equal(await button(page, 'apply the structure cues to the empty hot cue slots').isDisabled(), true);
    await deckPage({ ...opened, track: { bpm: 120, duration: 60 } });
    await tab(page, 'hot cues').click();
    assert.equal(await button(page, 'apply the structure cues to the empty hot cue slots').isDisabled(), true);
  });
});

describe('loops and jumps', () => {
  const opened = { track: { bpm: 120, duration: 60, sections: SECTIONS, phrases: true }, props: { alwaysAdvanced: true } };
  const lengths = (page) =>
    page.locator('.dj-deck__page--loop .dj-deck__len').evaluateAll((els) =>
      els.map((e) => `${e.textContent}${e.classList.contains('dj-btn--active') ? ' lit' : ''}${e.classList.contains('dj-deck__btn--armed') ? ' armed' : ''}`),
    );
  const cases = [
    { name: 'loop length 8 and no loop: page 2 with 8 lit', setup: () => harness.act(1, 'setLoopLength', 8), shown: ['8 lit', '16', '32', '64'], scale: [true, true] },
    {
      name: 'an engaged loop of 3 beats: page 1, nothing armed or lit, /2 and *2 enabled',
      setup: () => harness.session().engine.setLoop('deck-1', { start: 10, end: 11.5 }),
      shown: ['1/2', '1', '2', '4'],
      scale: [false, false],
    },
    {
      name: 'an engaged loop of 4 beats: page 1 with 4 armed',
      setup: () => harness.session().engine.setLoop('deck-1', { start: 10, end: 12 }),
      shown: ['1/2', '1', '2', '4 armed'],
      scale: [false, false],
    },
  ];
  for (const c of cases) {
    test(`loop page: ${c.name}`, async () => {
      const { page } = await deckPage({ ...opened, setup: c.setup });
      assert.deepEqual(await lengths(page), c.shown);
      const disabled = await Promise.all(['/2', '*2'].map((t) => page.locator('.dj-deck__page--loop').getByRole('button', { name: t, exact: true }).isDisabled()));
      assert.deepEqual(disabled, c.scale);
    });
  }

  test('loop page: an armed length disarms, a chosen page stays while the length stays on its page', async () => {
    const { page, deck } = await deckPage({ ...opened, setup: () => harness.session().engine.setLoop('deck-1', { start: 10, end: 12 }) });
    await byTitle(page, 'next loop lengths').click();
    assert.deepEqual(await lengths(page), ['8', '16', '32', '64']);
    await byTitle(page, 'loop 8 beats').click();
    // The loop now has 8 beats: its page is the chosen one.
    assert.deepEqual(await lengths(page), ['8 armed', '16', '32', '64']);
    await byTitle(page, 'loop 8 beats').click();
    assert.equal((await deck()).loop, null);
    assert.equal(await byTitle(page, 'next loop lengths').isDisabled(), true);
  });

  test('phrase and section loops arm against the loop in force', async () => {
    const { page, deck } = await deckPage(opened);
    await playheadAt(page, 20);
    await page.getByRole('group', { name: 'phrase and section loops' }).getByRole('button', { name: '§', exact: true }).click();
    assert.deepEqual((await deck()).loop, { start: 16, end: 32 });
    const section = page.getByRole('group', { name: 'phrase and section loops' }).getByRole('button', { name: '§', exact: true });
    assert.equal(await section.getAttribute('title'), 'the loop IS the current section — click to DISARM the loop');
    assert.equal(
      await page.getByRole('button', { name: 'PRE §' }).getAttribute('title'),
      'arm: when the playhead reaches the next section start (drop) engage a loop over that section',
    );
    await section.click();
    assert.equal((await deck()).loop, null);
  });

  // Sections start at 0, 16, 32 and 48 s; 120 BPM, so a bar (four beats) is 2 s of the engine clock.
  const backs = [
    { name: 'within four beats goes one section further back', gap: 1.0, to: 16 },
    { name: 'after four beats goes to the section start again', gap: 2.5, to: 32 },
  ];
  for (const c of backs) {
    test(`section jump back: a second tap ${c.name}`, async () => {
      const { page } = await deckPage(opened);
      await tab(page, 'jump').click();
      const back = page.getByRole('group', { name: 'phrase and section jumps' }).getByRole('button', { name: '§◀' });
      assert.match(await back.getAttribute('title'), /a second tap within one beat goes one section further back/);
      await playheadAt(page, 40);
      const since = await pages.mark(page);
      await back.click();
      await playheadAt(page, 33, c.gap);
      await back.click();
      assert.deepEqual((await pages.calls(page, since, 'audio_seek')).map((x) => x.args.offset), [32, c.to]);
    });
  }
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

describe('files and menus', () => {
  test('a file named <img src=x onerror=alert(1)>.flac dropped onto the deck loads and shows as text', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'morva-deck-'));
    try {
      const wav = join(dir, 'tone.wav');
      execFileSync('sox', ['-n', '-r', '8000', '-c', '2', '-b', '16', wav, 'synth', '2', 'sine', '440']);
      const bytes = readFileSync(wav).toString('base64');
      const { page, deck } = await deckPage({ track: null });
      const dialogs = [];
      page.on('dialog', (d) => (dialogs.push(d.message()), d.dismiss()));
      const name = '<img src=x onerror=alert(1)>.flac';
      const transfer = await page.evaluateHandle(
        ([b64, name]) => {
          const data = new DataTransfer();
          data.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type: 'audio/flac' }));
          return data;
        },
        [bytes, name],
      );
      const zone = page.locator('.dj-dropzone');
      await zone.dispatchEvent('dragenter', { dataTransfer: transfer });
      assert.equal(await page.locator('.dj-dropzone__overlay').count(), 1);
      assert.equal(await page.locator('.dj-deck__hint--over').textContent(), 'release to load → deck 1');
      await zone.dispatchEvent('dragleave', { dataTransfer: transfer });
      assert.equal(await page.locator('.dj-dropzone__overlay').count(), 0);
      await zone.dispatchEvent('dragenter', { dataTransfer: transfer });
      const since = await pages.mark(page);
      await zone.dispatchEvent('drop', { dataTransfer: transfer });
      await page.waitForFunction(() => harness.deck(1).track !== null, null, { timeout: 10_000 });
      assert.equal(await page.locator('.dj-deck__name').textContent(), name);
      assert.equal((await deck()).track.name, name);
      assert.equal(await page.locator('.dj-deck img').count(), 0);
      assert.ok((await pages.calls(page, since, 'audio_upload_pcm')).length >= 1, 'the samples went to the engine');
      assert.deepEqual(await page.evaluate(() => harness.events()), [['onHoverChange', true], ['onHoverChange', false], ['onHoverChange', true], ['onHoverChange', false]]);
      assert.deepEqual(dialogs, []);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a cue label with markup stays text in the pad title and the cue menu', async () => {
    const { page } = await deckPage({ track: {}, props: { alwaysAdvanced: true } });
    await tab(page, 'hot cues').click();
    const label = '<img src=x onerror=alert(1)>';
    await page.evaluate((l) => {
      harness.act(1, 'setHotCue', 0, 4);
      harness.act(1, 'setHotCueLabel', 0, l);
    }, label);
    assert.match(await pad(page, 1).getAttribute('title'), /« <img src=x onerror=alert\(1\)> »/);
    await pad(page, 1).click({ button: 'right' });
    assert.equal(await page.getByPlaceholder('texte du cue…').inputValue(), label);
    assert.equal(await page.locator('img').count(), 0);
  });

  test('the section-kind menu from the overview strip: a kind is chosen, Escape closes it', async () => {
    const { page, deck } = await deckPage({ track: { bpm: 120, duration: 60, sections: SECTIONS } });
    const strip = await page.locator('.dj-deck__overview canvas').boundingBox();
    const atDrop = { x: strip.x + strip.width * (40 / 60), y: strip.y + strip.height - 3 };
    await page.mouse.click(atDrop.x, atDrop.y, { button: 'right' });
    const menu = page.getByRole('menu', { name: 'section kind' });
    assert.equal(await menu.getByRole('menuitemradio', { checked: true }).textContent(), 'DROP');
    await menu.getByRole('menuitemradio', { name: 'BREAKDOWN' }).click();
    assert.equal(await menu.count(), 0);
    const kinds = await page.evaluate(() => harness.session().engine.getDeck('deck-1').analysis.sections.map((s) => s.kind));
    assert.deepEqual(kinds, ['intro', 'verse', 'breakdown', 'outro']);
    await page.mouse.click(atDrop.x, atDrop.y, { button: 'right' });
    await page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);
    assert.ok(deck);
  });
});
