// The explorer's rows in Chromium: a name too wide for its row scrolls while the pointer is over
// the row or the row is selected, at 80 px a second, and never for reduced motion.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const pages = panelPage();
const LONG = 'A very long track name that cannot fit into a row of two hundred pixels (Extended Mix).flac';

/** The name's marquee state, and the pass time its width and font size give while it stands still. */
const marquee = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.app__explorer__name');
    const text = document.querySelector('.app__explorer__name-text');
    const fontSize = parseFloat(getComputedStyle(box).fontSize);
    return {
      on: box.classList.contains('app__explorer__name--marquee'),
      duration: box.style.getPropertyValue('--dj-marquee-dur'),
      pass: `${((text.scrollWidth + 1.8 * fontSize) / 80).toFixed(2)}s`,
    };
  });

async function rowPage(props, reducedMotion = 'no-preference') {
  const { page, errors } = await pages.open();
  await page.emulateMedia({ reducedMotion });
  await page.evaluate(async (p) => {
    await harness.start({ deckCount: 2 });
    harness.mount('explorer-row', p);
  }, props);
  return { page, errors };
}

test('a long name scrolls while the pointer is over its row, at 80 px a second, and stops when it leaves', async () => {
  const { page, errors } = await rowPage({ name: LONG });
  const still = await marquee(page);
  assert.equal(still.on, false);
  await page.hover('.app__explorer__row');
  const m = await marquee(page);
  assert.equal(m.on, true);
  assert.equal(m.duration, still.pass);
  await page.mouse.move(600, 600);
  assert.deepEqual(await marquee(page).then(({ on, duration }) => ({ on, duration })), { on: false, duration: '' });
  assert.deepEqual(errors, []);
  await page.close();
});

test('a selected row scrolls its long name; a short name or reduced motion never scrolls', async () => {
  for (const [props, reduced, want] of [
    [{ name: LONG, selected: true }, 'no-preference', true],
    [{ name: 'short.mp3', selected: true }, 'no-preference', false],
    [{ name: LONG, selected: true }, 'reduce', false],
  ]) {
    const { page, errors } = await rowPage(props, reduced);
    assert.equal((await marquee(page)).on, want, `${props.name} with reduced motion ${reduced}`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});
