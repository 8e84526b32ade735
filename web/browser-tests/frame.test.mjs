// The application layout in Chromium over a real Session and the recording fake shell: the deck
// grid's classes for each deck count and mixer setting, and the compact pages with their swipe.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const wide = panelPage();

async function layoutPage(pages, { deckCount = 2, props = {} } = {}) {
  const { page, errors } = await pages.open();
  await page.evaluate(
    async ([n, p]) => {
      await harness.start({ deckCount: n });
      harness.mount('layout', p);
    },
    [deckCount, props],
  );
  return { page, errors };
}

describe('deck grid', () => {
  const cases = [
    { decks: 2, mixer: true, classes: 'app__decks app__decks--mixer app__decks--2' },
    { decks: 4, mixer: true, classes: 'app__decks app__decks--mixer app__decks--4' },
    { decks: 2, mixer: false, classes: 'app__decks app__decks--2' },
    { decks: 4, mixer: false, classes: 'app__decks app__decks--4' },
  ];
  for (const c of cases) {
    test(`${c.decks} decks, mixer ${c.mixer ? 'shown' : 'hidden'}`, async () => {
      const { page, errors } = await layoutPage(wide, { deckCount: c.decks, props: { mixer: c.mixer } });
      assert.equal(await page.getAttribute('.app__decks-room > div', 'class'), c.classes);
      const cells = await page.$$eval('.app__decks > [data-deck]', (els) => els.map((e) => [e.className, e.dataset.deck]));
      assert.deepEqual(
        cells,
        Array.from({ length: c.decks }, (_, i) => [`dj-dropzone app__cell app__cell--${i + 1}`, `deck-${i + 1}`]),
      );
      assert.equal(await page.locator('.app__mixer').count(), c.mixer ? 1 : 0);
      // Four decks with the mixer stand two by two around it; two sit side by side.
      const boxes = await page.$$eval('.app__decks > [data-deck]', (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      assert.ok(boxes[0].right <= boxes[1].left, 'deck 2 right of deck 1');
      if (c.decks === 4) assert.ok(boxes[0].bottom <= boxes[2].top, 'deck 3 below deck 1');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('the effect and master rows follow their settings', async () => {
    const { page, errors } = await layoutPage(wide, { props: { fx: false, master: false } });
    assert.equal(await page.locator('.app__fxrow').count(), 0);
    assert.equal(await page.locator('.app__master').count(), 0);
    await page.evaluate(() => harness.props({ fx: true, master: true }));
    assert.equal(await page.locator('.app__grid > .app__fxrow').count(), 1);
    assert.equal(await page.locator('.app__grid > .app__master').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the deck under a drag is marked', async () => {
    const { page } = await layoutPage(wide, { props: { dragDeck: 'deck-2' } });
    assert.equal(await page.locator('[data-deck="deck-2"] .dj-deck__hint--over').count(), 1);
    assert.equal(await page.locator('[data-deck="deck-1"] .dj-deck__hint--over').count(), 0);
    assert.equal(await page.locator('.app__decks > [data-deck="deck-2"] > .dj-dropzone__overlay').count(), 1);
    assert.equal(await page.locator('.dj-dropzone__overlay').count(), 1);
    await page.close();
  });
});

describe('compact pages', () => {
  const compact = panelPage({ viewport: { width: 1000, height: 800 }, hasTouch: true });

  /** One finger from (x0, y0) by (dx, dy) on the element, as real touch events. */
  const swipe = (page, selector, dx, dy, fingers = 1) =>
    page.evaluate(
      ([sel, dx, dy, fingers]) => {
        const el = document.querySelector(sel);
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + Math.min(r.height / 2, 200);
        const touch = (id, px, py) => new Touch({ identifier: id, target: el, clientX: px, clientY: py });
        const fire = (type, touches) =>
          el.dispatchEvent(new TouchEvent(type, { bubbles: true, cancelable: true, touches, changedTouches: touches }));
        const start = Array.from({ length: fingers }, (_, i) => touch(i, x + 30 * i, y));
        fire('touchstart', start);
        for (let k = 1; k <= 4; k++) fire('touchmove', [touch(0, x + (dx * k) / 4, y + (dy * k) / 4), ...start.slice(1)]);
        fire('touchend', []);
      },
      [selector, dx, dy, fingers],
    );
  const shown = (page) => page.getAttribute('.app__grid', 'data-page');

  const cases = [
    { name: 'leftward on the first page shows the second', from: 't1', dx: -120, dy: 10, to: 't2' },
    { name: 'rightward on the first page stays', from: 't1', dx: 120, dy: 0, to: 't1' },
    { name: 'leftward on the last page stays', from: 'fx', dx: -120, dy: 0, to: 'fx' },
    { name: 'rightward on the last page goes back', from: 'fx', dx: 120, dy: 0, to: 'mix' },
    { name: 'no swipe starts on the mixer page', from: 'mix', dx: -120, dy: 0, to: 'mix' },
    { name: 'a mostly vertical travel is no swipe', from: 't1', dx: -80, dy: 60, to: 't1' },
    { name: 'a short travel is no swipe', from: 't1', dx: -55, dy: 0, to: 't1' },
    { name: 'two fingers cancel the swipe', from: 't1', dx: -120, dy: 0, fingers: 2, to: 't1' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, errors } = await layoutPage(compact, { props: { page: c.from } });
      assert.equal(await shown(page), c.from);
      await swipe(page, '.app__grid', c.dx, c.dy, c.fingers ?? 1);
      assert.equal(await shown(page), c.to);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('a touch that begins on a control starts no swipe', async () => {
    const { page } = await layoutPage(compact, { props: { page: 't1' } });
    await swipe(page, '.app__grid .dj-deck button', -150, 0);
    assert.equal(await shown(page), 't1');
    await page.close();
  });

  test('page tabs: MIX and FX only with their parts, the shown one active', async () => {
    const { page, errors } = await layoutPage(compact, { props: { page: 'mix', fx: false } });
    const tabs = () => page.$$eval('.app__pagetab', (els) => els.map((e) => [e.textContent, e.classList.contains('is-active')]));
    assert.deepEqual(await tabs(), [
      ['DECK', false],
      ['TRANSPORT', false],
      ['MIX', true],
    ]);
    assert.equal(await page.getAttribute('nav.app__pagetabs', 'aria-label'), 'mobile pages');
    await page.evaluate(() => harness.props({ mixer: false }));
    // The mixer page is gone: the first page shows.
    assert.equal(await shown(page), 't1');
    await page.getByRole('button', { name: 'TRANSPORT' }).click();
    assert.equal(await shown(page), 't2');
    assert.deepEqual(errors, []);
    await page.close();
  });
});
