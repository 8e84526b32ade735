// The deck panel in Chromium over a real Session and the recording fake shell: hot cues and
// their menu, the loop and jump pages, a dropped file and the section-kind menu.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { button, byTitle, deckPage, near, pad, pages, playheadAt, SECTIONS, tab } from './deck-page.mjs';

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

  test('the separator hides and shows the area; its tab and page choice outlive the hiding', async () => {
    const { page } = await deckPage({ track: { bpm: 120 } });
    const sep = page.locator('.dj-deck__sep');
    assert.equal(await sep.textContent(), '⬘');
    await sep.click();
    assert.equal(await sep.textContent(), '⬙');
    await byTitle(page, 'next loop lengths').click();
    await tab(page, 'jump').click();
    await sep.click();
    assert.equal(await page.locator('.dj-deck__adv').count(), 0);
    await sep.click();
    assert.equal(await tab(page, 'jump').getAttribute('aria-selected'), 'true');
    await tab(page, 'loop').click();
    assert.deepEqual(await lengths(page), ['8', '16', '32', '64']);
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
      await page.waitForFunction(() => harness.deck(1).status?.phase === 'ready', null, { timeout: 15_000 });
      assert.equal(await page.locator('.dj-deck__status').textContent(), 'ready');
      assert.equal(await page.locator('.dj-deck.dj-deck--flash').count(), 1);
      // The flash is a border in the ready colour laid over the deck's own, shown whole: nothing
      // animates, neither the panel (whose paint would redraw its canvases) nor the border (the
      // window draws in software, where each frame of a fade repaints the panel's box).
      const flash = await page.evaluate(() => {
        const deck = document.querySelector('.dj-deck--flash');
        const over = getComputedStyle(deck, '::after');
        const ok = document.createElement('div');
        ok.style.color = 'var(--dj-ok)';
        deck.append(ok);
        const okColour = getComputedStyle(ok).color;
        ok.remove();
        return {
          deck: getComputedStyle(deck).animationName,
          over: over.animationName,
          opacity: over.opacity,
          position: over.position,
          readyColour: over.borderLeftColor === okColour,
        };
      });
      assert.deepEqual(flash, { deck: 'none', over: 'none', opacity: '1', position: 'absolute', readyColour: true });
      assert.deepEqual(dialogs, []);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a dropped file that is not audio: the status line says so, its markup name as text', async () => {
    const { page } = await deckPage({ track: null });
    const transfer = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], '<b>notes</b>.txt', { type: 'text/plain' }));
      return data;
    });
    // A leave without an enter never counts below zero; a drop without an enter reports no hover.
    await page.locator('.dj-dropzone').dispatchEvent('dragleave', { dataTransfer: transfer });
    await page.locator('.dj-dropzone').dispatchEvent('drop', { dataTransfer: transfer });
    assert.deepEqual(await page.evaluate(() => harness.events()), []);
    const status = page.locator('.dj-deck__status--error');
    await status.waitFor();
    assert.equal(await status.textContent(), '✕ not an audio file (<b>notes</b>.txt)');
    assert.equal(await page.locator('.dj-deck b').count(), 0);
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
