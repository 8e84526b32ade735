// The deck panel's Chromium tests share this: the panel page (built once per test file), one
// tab per file, deck 1 of a fresh session per test, and the helpers the tables use. Importing it
// registers the hooks; every test ends with no page errors.
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { panelPage } from './panel-page.mjs';

export const pages = panelPage();

export const SECTIONS = [
  { start: 0, end: 16, kind: 'intro', confidence: 0.9 },
  { start: 16, end: 32, kind: 'verse', confidence: 0.9 },
  { start: 32, end: 48, kind: 'drop', confidence: 0.9 },
  { start: 48, end: 60, kind: 'outro', confidence: 0.9 },
];

let current = null;

/** Deck 1 of a fresh two-deck session mounted in the file's tab, with the given track. */
export async function deckPage({ track = {}, props = {}, setup = null } = {}) {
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
export const playheadAt = (page, seconds, advance) =>
  page.evaluate(([s, a]) => fakeShell.telemetry({ 'deck-1:source': s }, a), [seconds, advance]);

export const button = (page, name) => page.getByRole('button', { name, exact: true });
export const tab = (page, name) => page.getByRole('tab', { name, exact: true });
/** An empty telemetry event: the engine publishes what the models hold (a rate set directly). */
export const tick = (page) => page.evaluate(() => fakeShell.telemetry({}));
export const byTitle = (page, title) => page.locator(`button[title="${title}"]`);
export const pad = (page, n) => page.locator('.dj-deck__pads .dj-cue').nth(n - 1);
export const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a}, want ${b}`);
