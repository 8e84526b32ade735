// The deck panel in Chromium over a real Session and the recording fake shell: gestures with
// real pointer and keyboard events, the resulting engine state and the audio commands sent.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const pages = panelPage();

/** A tab with deck 1 of a two-deck session mounted, its track at 120 BPM. */
async function deckPage({ track = {}, props = {} } = {}) {
  const { page, errors } = await pages.open();
  await page.evaluate(
    async ([track, props]) => {
      await harness.start({ deckCount: 2 });
      if (track) harness.loadTrack(1, track);
      harness.mount('deck', props);
    },
    [track, props],
  );
  return { page, errors, deck: () => page.evaluate(() => harness.deck(1)) };
}

/** Moves deck 1's playhead by replaying the golden telemetry event with that position. */
const playheadAt = (page, seconds) => page.evaluate((s) => fakeShell.telemetry({ 'deck-1:source': s }), seconds);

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
      const { page, errors, deck } = await deckPage({ track: { bpm: 120, duration: 60 } });
      await playheadAt(page, 20.6);
      const since = await pages.mark(page);
      await page.getByRole('button', { name: 'CUE' }).click({ modifiers: c.modifiers });
      const d = await deck();
      assert.ok(Math.abs(d.cue - c.cue) < 1e-9, `cue ${d.cue}`);
      assert.equal(d.downbeatShift, c.shift);
      assert.ok(Math.abs(d.track.firstBeat - c.firstBeat) < 1e-9, `first beat ${d.track.firstBeat}`);
      const seeks = (await pages.calls(page, since, 'audio_seek')).map((x) => x.args.offset);
      assert.deepEqual(seeks, c.seeks);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('a deck without a track: PLAY, CUE disabled, SYNC disabled, the load hint opens a file', async () => {
    const { page, errors } = await deckPage({ track: null });
    assert.equal(await page.getByRole('button', { name: 'CUE' }).isDisabled(), true);
    assert.equal(await page.locator('.dj-deck__play').isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'sync' }).isDisabled(), true);
    await page.getByRole('button', { name: 'drop an audio file' }).click();
    await page.evaluate(() => harness.props({ dragOver: true }));
    assert.equal(await page.locator('.dj-deck__hint--over').textContent(), 'release to load → deck 1');
    assert.deepEqual(await page.evaluate(() => harness.events()), [['onOpenFile']]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
