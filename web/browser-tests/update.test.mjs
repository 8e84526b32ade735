// The update dialog in Chromium over the update service with a fake updater: every state's text
// and actions, a download that can be dismissed while it runs (a stalled transfer must not hold
// the user in the modal), the plugin's refusals worded as "The download failed.", the release
// notes shown as text, and the "What's new" form.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const pages = panelPage();
const HOSTILE = '<img src=x onerror="window.injected=1">';

/** A tab with the dialog open on a found release (or on what `setup` leaves). */
async function updatePage({ release = { version: '0.6.0', body: `Faster sync ${HOSTILE}` }, props = {} } = {}) {
  const { page, errors } = await pages.open();
  await page.evaluate(
    async ([release, props]) => {
      await harness.start({ deckCount: 2 });
      updater.release = release;
      updater.service.checkForUpdate('manual');
      await new Promise((r) => setTimeout(r, 0));
      harness.mount('update', props);
    },
    [release, props],
  );
  return { page, errors };
}

const message = (page) => page.textContent('.dj-confirm__msg');
const actions = (page) =>
  page.$$eval('.dj-confirm__actions button', (els) => els.map((e) => [e.textContent, e.disabled]));
const open = (page) => page.locator('.dj-confirm').count();
const reopen = (page) => page.evaluate(() => harness.props({ open: Math.random() + 1 }));
const downloading = async (page) => {
  await page.getByRole('button', { name: 'Download' }).click();
  await page.evaluate(() => {
    updater.emit({ event: 'Started', data: { contentLength: 4000 } });
    updater.emit({ event: 'Progress', data: { chunkLength: 1000 } });
  });
};

describe('update dialog', () => {
  test('a found release: its notes as text, and the three actions', async () => {
    const { page, errors } = await updatePage();
    assert.equal(await page.textContent('.dj-confirm__title'), 'Update available');
    assert.equal(await page.textContent('.dj-confirm__msg b'), 'v0.6.0');
    assert.equal(await page.textContent('.dj-update__notes'), `Faster sync ${HOSTILE}`);
    assert.equal(await page.locator('.dj-update__notes img').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.deepEqual(await actions(page), [
      ['Not now', false],
      ['Ignore this version', false],
      ['Download', false],
    ]);
    await page.getByRole('button', { name: 'Ignore this version' }).click();
    assert.deepEqual(await page.evaluate(() => harness.events()), [['ignore', '0.6.0']]);
    assert.equal(await open(page), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('downloading: progress by the announced length, and the dialog can be left', async () => {
    const { page, errors } = await updatePage();
    await downloading(page);
    assert.match(await message(page), /^Downloading v0\.6\.0…/);
    assert.equal(await page.textContent('.dj-update__pct'), '25 %');
    assert.equal(await page.getAttribute('.dj-update__bar', 'aria-hidden'), 'true');
    assert.equal(await page.$eval('.dj-update__bar > div', (e) => e.style.width), '25%');
    assert.deepEqual(await actions(page), [
      ['Hide', false],
      ['Downloading… 25 %', true],
    ]);
    // Escape, a click beside the box and "Hide" all leave it; the download goes on.
    await page.keyboard.press('Escape');
    assert.equal(await open(page), 0);
    await reopen(page);
    await page.locator('.dj-confirm').dispatchEvent('click');
    assert.equal(await open(page), 0);
    await reopen(page);
    await page.getByRole('button', { name: 'Hide' }).click();
    assert.equal(await open(page), 0);
    assert.equal(await page.evaluate(() => updater.service.state()), 'downloading');
    await page.evaluate(() => updater.emit({ event: 'Progress', data: { chunkLength: 5000 } }));
    await reopen(page);
    assert.equal(await page.textContent('.dj-update__pct'), '100 %');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('installed: "Restart" relaunches into the update', async () => {
    const { page, errors } = await updatePage();
    await downloading(page);
    await page.evaluate(() => updater.finish());
    await page.getByRole('button', { name: 'Restart' }).waitFor();
    assert.equal(await message(page), 'v0.6.0 is installed — restart the app to finish the update.');
    await page.getByRole('button', { name: 'Restart' }).click();
    assert.equal(await page.evaluate(() => updater.relaunches), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // What the shell's update plugin answers when it refuses a package.
  const refusals = [
    'the release is signed for version 0.5.9, not 0.6.0',
    'signature verification failed',
    'the transfer stalled: no byte for 30000 ms',
    'the package is larger than 536870912 bytes',
  ];
  for (const refusal of refusals) {
    test(`a refused download (${refusal}) reads "The download failed." and retries`, async () => {
      const { page } = await updatePage();
      await downloading(page);
      await page.evaluate((r) => updater.fail(r), refusal);
      await page.locator('.dj-update__error').waitFor();
      assert.equal(await page.textContent('.dj-update__error'), 'The download failed.');
      assert.deepEqual(await actions(page), [
        ['Close', false],
        ['Retry', false],
      ]);
      await page.getByRole('button', { name: 'Retry' }).click();
      await page.getByRole('button', { name: 'Download' }).waitFor();
      await page.close();
    });
  }

  test('a failed check without a known release reads "The check failed."', async () => {
    const { page } = await updatePage({ release: null });
    await page.evaluate(async () => {
      updater.checkError = 'could not fetch a valid release JSON from the remote';
      updater.service.checkForUpdate('manual');
      await new Promise((r) => setTimeout(r, 0));
    });
    assert.equal(await page.textContent('.dj-update__error'), 'The check failed.');
    await page.getByRole('button', { name: 'Close' }).click();
    assert.equal(await open(page), 0);
    await page.close();
  });

  test('"What\'s new": the releases, and "Let\'s go", Escape or a click beside the box dismiss', async () => {
    const whatsNew = [
      { version: 'v0.5.0', date: 'December 1, 2026', sections: [{ title: 'Decks', items: ['Four decks', HOSTILE] }] },
      { version: 'v0.4.0', date: 'November 2, 2026', sections: [{ title: 'Library', items: ['Playlists'] }] },
    ];
    const { page, errors } = await updatePage({ props: { whatsNew } });
    assert.equal(await page.textContent('.dj-confirm__title'), "What's new");
    assert.deepEqual(await page.$$eval('h3', (els) => els.map((e) => e.textContent)), ['v0.5.0 December 1, 2026', 'v0.4.0 November 2, 2026']);
    assert.deepEqual(await page.$$eval('li', (els) => els.map((e) => e.textContent)), ['Four decks', HOSTILE, 'Playlists']);
    assert.equal(await page.locator('li img').count(), 0);
    for (const leave of [
      () => page.getByRole('button', { name: "Let's go" }).click(),
      () => page.keyboard.press('Escape'),
      () => page.locator('.dj-confirm').dispatchEvent('click'),
    ]) {
      await leave();
      assert.equal(await open(page), 0);
      await reopen(page);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
