// The settings dialog, the dialog stack and the side panels in Chromium over a real Session and
// the recording fake shell.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { panelPage } from './panel-page.mjs';

const pages = panelPage();

const CARD = { deviceId: 'card', label: 'Card 8', outChannels: 8 };
const OUTPUTS = [{ deviceId: 'none', label: 'none', outChannels: 2 }, { deviceId: 'default', label: 'default', outChannels: 2 }, CARD];
const XSS = '<img src=x onerror=alert(1)>.flac';

async function mounted(panel, props = {}, start = {}) {
  const { page, errors } = await pages.open();
  await page.evaluate(
    async ([panel, props, start]) => {
      await harness.start(start);
      harness.mount(panel, props);
    },
    [panel, props, start],
  );
  return { page, errors, events: () => page.evaluate(() => harness.events()) };
}

describe('settings dialog', () => {
  test('turning MIN past MAX keeps the range 5 BPM wide: [175, 180]', async () => {
    const { page, errors, events } = await mounted('settings', { page: 'engine' });
    await page.getByRole('slider', { name: 'MIN' }).press('End');
    assert.deepEqual((await events()).at(-1), ['onBpmRange', [175, 180]]);
    await page.getByRole('slider', { name: 'MAX' }).press('Home');
    assert.deepEqual((await events()).at(-1), ['onBpmRange', [60, 65]]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('"—" sends the route as no device while the stored route keeps its device and the line stays on', async () => {
    const { page, errors, events } = await mounted('settings', { page: 'io', outputs: OUTPUTS, routes: { 'mix:out': { device: 'card', left: 2, right: 3 } } });
    const since = await pages.mark(page);
    await page.getByRole('combobox', { name: 'main mix out — left channel' }).selectOption('-1');
    assert.deepEqual((await events()).at(-1), ['stored', 'mix:out', { device: 'card', left: -1, right: 3 }]);
    const applied = (await pages.calls(page, since, 'audio_apply')).at(-1).args.spec.outputs.find((o) => o.id === 'mix:out');
    assert.deepEqual(applied, { id: 'mix:out', device: 'none', channels: { left: 0, right: 1 } });
    assert.match(await page.getByRole('button', { name: 'main mix out on' }).getAttribute('class'), /dj-btn--active/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a route the engine refuses is not stored and shows the warning', async () => {
    const { page, errors, events } = await mounted('settings', { page: 'io', outputs: OUTPUTS, deckCount: 4, routes: { 'mix:out': { device: 'card', left: 0, right: 1 } } }, { deckCount: 2 });
    await page.getByRole('button', { name: 'deck 3 out on' }).click();
    const names = (await events()).map((e) => e[0]);
    assert.deepEqual(names, ['onIORoute']);
    assert.equal(await page.getByRole('alert').textContent(), 'refused: unknown anchor — the previous route is kept');
    await page.getByRole('button', { name: 'deck 1 out on' }).click();
    assert.deepEqual((await events()).at(-1)[0], 'stored');
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('browser mode: only the interface select, every line but the main one desktop only, no microphone', async () => {
    const { page, errors } = await mounted('settings', { page: 'audio', desktop: false, bufferSupported: false, outputs: OUTPUTS, mic: { supported: true, granted: null } });
    assert.deepEqual(await page.locator('select').evaluateAll((s) => s.map((e) => e.getAttribute('aria-label'))), ['audio interface']);
    await page.getByRole('button', { name: 'i/o' }).click();
    const lines = await page.locator('.dj-set__route').evaluateAll((ls) => ls.map((l) => [l.dataset.anchor, l.classList.contains('dj-set__route--disabled')]));
    assert.deepEqual(lines.filter(([, off]) => !off).map(([a]) => a), ['mix:out']);
    assert.equal(lines.length, 10);
    assert.equal(await page.getByText('desktop only — the browser routes nothing but the main output').count(), 9);
    assert.equal(await page.getByText('microphone access (macos)').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a stored buffer that is no option leaves the select without a choice; the latency lines', async () => {
    const latency = { bufferFrames: 256, bufferMs: 5.333, sampleRate: 48000, rangeMin: 16, rangeMax: 4096, deviceLatencyMs: 3 };
    const { page, errors, events } = await mounted('settings', { page: 'audio', buffer: 300, latency, outputs: OUTPUTS });
    const select = page.getByRole('combobox', { name: 'output buffer' });
    assert.equal(await select.evaluate((s) => s.selectedIndex), -1);
    assert.equal(await page.getByText('48000 Hz', { exact: true }).count(), 1);
    assert.equal(await page.getByText('effective buffer: 256 frames (5.3 ms) @ 48000 Hz · device range 16–4096').count(), 1);
    assert.equal(await page.getByText('device latency: 3.0 ms · total ≈ 8.3 ms').count(), 1);
    await select.selectOption('auto');
    assert.deepEqual((await events()).at(-1), ['onNativeBuffer', null]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('option rows show the selected hint and call back with the value', async () => {
    const { page, errors, events } = await mounted('settings', {});
    assert.equal(await page.locator('.dj-set__nav-item--active').textContent(), 'display');
    assert.equal(await page.getByText('one bar (4 beats, downbeat to downbeat) per full bar width, with beat ticks at 1/4 · 1/2 · 3/4 — the default').count(), 1);
    await page.getByRole('button', { name: 'PHRASE' }).click();
    await page.getByRole('button', { name: 'solfège' }).click();
    await page.getByRole('button', { name: '0.25' }).click();
    assert.deepEqual((await events()).slice(-3), [['onPhaseMode', 'phrase'], ['onNotation', 'solfege'], ['onStructureLabels', 0.25]]);
    assert.match(await page.getByRole('button', { name: '0.5', exact: true }).getAttribute('class'), /dj-btn--active/);
    assert.equal(await page.locator('.dj-set__section--wide-only').count(), 3);
    assert.deepEqual(errors, []);
    await page.close();
  });

  const updateCases = [
    { update: 'idle', text: 'start-up check disabled', button: 'check for updates' },
    { update: 'available', updateInfo: { version: '0.6.0', notes: XSS }, text: 'v0.6.0 is available', button: 'update' },
    { update: 'downloading', updateInfo: { version: '0.6.0', notes: '' }, progress: 0.5, text: 'downloading… 50 %', button: null },
    { update: 'error', text: 'the check failed', button: 'retry' },
    { update: 'error', updateInfo: { version: '0.6.0', notes: '' }, text: 'the download failed', button: 'retry' },
  ];
  for (const c of updateCases) {
    test(`about page, ${c.update}: "${c.text}"`, async () => {
      const { page, errors } = await mounted('settings', { page: 'about', ...c });
      assert.equal(await page.locator('.dj-set__status-text').textContent(), c.text);
      assert.equal(await page.locator('.dj-set__update button').count(), c.button ? 1 : 0);
      if (c.button) assert.equal(await page.locator('.dj-set__update button').textContent(), c.button);
      assert.equal(await page.locator('.dj-set__version').textContent(), 'v0.5.0');
      assert.equal(await page.locator('img').count(), 0);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

describe('dialog stack', () => {
  test('the topmost dialog takes Escape: the confirmation over the settings first', async () => {
    const { page, errors, events } = await mounted('settings', { confirm: true });
    await page.keyboard.press('Escape');
    assert.deepEqual(await events(), [['cancelConfirm']]);
    await page.evaluate(() => harness.props({ confirm: false }));
    await page.keyboard.press('Escape');
    assert.deepEqual(await events(), [['cancelConfirm'], ['onClose']]);
    await page.evaluate(() => harness.props({ confirm: true }));
    await page.locator('.dj-confirm').click({ position: { x: 5, y: 5 } });
    assert.deepEqual((await events()).at(-1), ['cancelConfirm']);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the library picker shows names as text, filters and picks', async () => {
    const libraries = [{ id: 'a', name: 'Warm Up' }, { id: 'x', name: XSS }];
    const { page, errors, events } = await mounted('panels', { libraries });
    const search = page.getByRole('searchbox', { name: 'search libraries' });
    assert.equal(await search.evaluate((el) => el === document.activeElement), true);
    assert.equal(await page.locator('img').count(), 0);
    await search.fill('IMG');
    assert.deepEqual(await page.getByRole('option').allTextContents(), [XSS]);
    await search.fill('nothing like it');
    assert.equal(await page.getByText('no libraries found').count(), 1);
    await search.fill('');
    await page.getByRole('option', { name: 'Warm Up' }).click();
    assert.deepEqual((await events()).at(-1), ['pick', 'a']);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('side panels', () => {
  test('jobs: elapsed and age texts, the bar, cancel, names as text', async () => {
    const { page, errors } = await mounted('panels', { now: 0, show: ['jobs'] });
    await page.evaluate((label) => {
      const jobs = window.jobsUnderTest;
      jobs.startJob({ kind: 'scan', label, progress: { done: 5, total: 4 }, cancel: () => jobs.logActivity('cancel asked') });
      jobs.startJob({ kind: 'analysis', label: 'no total', progress: { done: 3, total: 0 } });
      jobs.finishJob(jobs.startJob({ kind: 'write', label: 'export' }), 'done', '12 tracks');
    }, XSS);
    await page.evaluate(() => harness.props({ now: 75_000 }));
    await page.waitForFunction(() => document.querySelector('.app__jobs')?.textContent.includes('1 min 15 s'), null, { timeout: 3000 });
    assert.equal(await page.locator('.app__jobs__counts').textContent(), '2 running · 1 recent');
    assert.deepEqual(await page.locator('.app__jobs__bar-fill').evaluateAll((b) => b.map((e) => e.style.width)), ['100%']);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.getByText(XSS, { exact: true }).count(), 1);
    await page.getByRole('button', { name: `cancel ${XSS}` }).click();
    assert.equal(await page.getByText('cancel asked', { exact: false }).count(), 1);
    await page.evaluate(() => harness.props({ now: 90 * 60_000 }));
    await page.waitForFunction(() => document.querySelector('.app__jobs__row--done')?.textContent.includes('1 h ago'), null, { timeout: 3000 });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('console and state machine read the session: counts, rate, the lead and the loop chips', async () => {
    const { page, errors } = await mounted('panels', {}, { deckCount: 2 });
    assert.match(await page.locator('.dj-console__stats').textContent(), /^\d+ emits · —$/);
    await page.evaluate(() => {
      harness.loadTrack(1, { bpm: 120, duration: 60 });
      const s = harness.session();
      s.engine.setLoop('deck-1', { start: 10, end: 12 });
      s.decks[0].actions.setMaster(true);
    });
    for (const [position, chip] of [[12, 'active'], [12.01, 'armed']]) {
      await page.evaluate((p) => fakeShell.telemetry({ 'deck-1:source': p }), position);
      await page.waitForTimeout(120);
      await page.evaluate((p) => fakeShell.telemetry({ 'deck-1:source': p }), position);
      const row = page.locator('.dj-machine__deck').first();
      const lit = await row.locator('.dj-machine__chip--on').allTextContents();
      assert.equal(lit[1], chip, `loop at ${position}`);
      assert.match(await row.textContent(), /10\.0–12\.0 s/);
    }
    assert.match(await page.locator('.dj-machine__line').textContent(), /^lead: deck-1 · sync: beats · pcmio$/);
    assert.equal(await page.locator('.dj-machine__deck--lead .dj-machine__name').textContent(), 'deck 1 ★');
    assert.match(await page.locator('.dj-console__stats').textContent(), /^\d+ emits · \d+\.\d Hz$/);
    await page.evaluate(() => fakeShell.telemetry({ 'deck-1:source': 20 }));
    await page.waitForTimeout(120);
    await page.evaluate(() => fakeShell.telemetry({ 'deck-1:source': 25 }));
    const position = page.locator('.dj-console__line[data-path="decks[0].position"]');
    assert.equal(await position.textContent(), 'position: 25');
    assert.match(await position.getAttribute('class'), /dj-console__line--changed/);
    assert.doesNotMatch(await page.locator('.dj-console__line[data-path="decks[0].id"]').getAttribute('class'), /changed/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('">" typed in a text field does not act as a shortcut; on the page it does', async () => {
    const { page, errors, events } = await mounted('panels', {});
    const field = page.getByRole('textbox', { name: 'a text field' });
    await field.click();
    await page.keyboard.type('a>b<');
    assert.equal(await field.inputValue(), 'a>b<');
    assert.deepEqual((await events()).filter((e) => e[0] === 'panel'), []);
    await field.blur();
    await page.locator('body').press('>');
    await page.locator('body').press('<');
    assert.deepEqual((await events()).filter((e) => e[0] === 'panel'), [['panel', 'console'], ['panel', 'machine']]);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
