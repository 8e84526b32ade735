import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it } from 'vitest';
import type { EngineSnapshot } from '../../engine/engine';
import { createJobsRegistry } from '../../library/jobs';
import { ThemeProvider } from '../theme/ThemeProvider';
import { changedPaths, ConsoleState, consoleLines, parentPath } from './console-tree';
import { ageText, elapsedText, JobsPanel, progressPercent } from './JobsPanel';
import { panelShortcut } from './panel-shortcuts';
import { loopState, StateMachinePanel, syncState } from './StateMachinePanel';

function mount(view: () => unknown) {
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(() => <ThemeProvider>{(view as () => never)()}</ThemeProvider>, root);
  return { root, dispose: () => (dispose(), root.remove()) };
}

describe('jobs texts', () => {
  it.each([
    [42_000, '42 s'],
    [75_000, '1 min 15 s'],
    [3_600_000, '60 min 0 s'],
  ])('running for %i ms shows %s', (ms, want) => expect(elapsedText(ms)).toBe(want));

  it.each([
    [30_000, '30 s ago'],
    [90 * 60_000, '1 h ago'],
    [5 * 60_000, '5 min ago'],
  ])('finished %i ms ago shows %s', (ms, want) => expect(ageText(ms, 0)).toBe(want));

  it('a finished job older than a day shows its date', () => {
    const at = new Date(2026, 0, 2).getTime();
    expect(ageText(2 * 86_400_000, at)).toBe(new Date(at).toLocaleDateString());
  });

  it.each([
    [{ done: 3, total: 0 }, null],
    [{ done: 5, total: 4 }, 100],
    [{ done: 1, total: 3 }, 33],
    [null, null],
  ])('progress %j → %s', (progress, want) => expect(progressPercent({ progress })).toBe(want));

  it('lists running, recent and log with their texts, and cancels', () => {
    let t = 1_000_000;
    const jobs = createJobsRegistry({ now: () => t });
    let cancelled = 0;
    const id = jobs.startJob({ kind: 'scan', label: '<img src=x onerror=alert(1)>', note: 'walking', progress: { done: 5, total: 4 }, cancel: () => (cancelled += 1) });
    jobs.finishJob(jobs.startJob({ kind: 'analysis', label: 'a.flac' }), 'error', 'no audio');
    t += 75_000;
    const { root, dispose } = mount(() => <JobsPanel jobs={jobs} now={() => t} onClose={() => {}} />);
    const text = root.textContent ?? '';
    expect(text).toContain('1 running · 1 recent');
    expect(text).toContain('1 min 15 s');
    expect(text).toContain('1 min ago');
    expect(root.querySelector('img')).toBeNull();
    expect(text).toContain('<img src=x onerror=alert(1)>');
    expect((root.querySelector('.app__jobs__bar-fill') as HTMLElement).style.width).toBe('100%');
    expect(root.querySelector('.app__jobs__row--error')).not.toBeNull();
    (root.querySelector('[aria-label="cancel <img src=x onerror=alert(1)>"]') as HTMLButtonElement).click();
    expect(cancelled).toBe(1);
    jobs.finishJob(id, 'cancelled', '');
    jobs.finishJob(jobs.startJob({ kind: 'write', label: 'x' }), 'done', '');
    expect(root.textContent).toContain('0 running · 3 recent');
    expect(root.textContent).toContain('nothing');
    dispose();
  });
});

describe('engine console', () => {
  it('diffs arrays by index and objects by key, and marks what lies under a change', () => {
    const a = { decks: [{ id: 'deck-1', loop: null, position: 1 }], master: { gain: 1 }, masterKey: null };
    const b = { decks: [{ id: 'deck-1', loop: null, position: 2 }, { id: 'deck-2', loop: { start: 1, end: 2 }, position: 0 }], master: { gain: 1 }, masterKey: null };
    const changed = changedPaths(a, b);
    expect([...changed].sort()).toEqual(['decks[0].position', 'decks[1]']);
    expect(parentPath('decks[1].loop')).toBe('decks[1]');
    expect(parentPath('decks')).toBeNull();
    const lines = consoleLines(b, changed);
    const marked = lines.filter((l) => l.changed).map((l) => l.path);
    expect(marked).toEqual(['decks[0]', 'decks[1]', 'decks[1].id', 'decks[1].loop', 'decks[1].position']);
    expect(lines.find((l) => l.path === 'decks')?.label).toBe('decks (2)');
    expect(lines.find((l) => l.path === 'decks[1].loop')?.value).toBe('{ start: 1, end: 2 }');
  });

  it.each([
    [null, 'null'],
    ['x', '"x"'],
    [true, 'true'],
    [3, '3'],
    [1 / 3, '0.3333'],
    [new Float32Array(5), '<Float32Array(5)>'],
    [[], '[]'],
    [[1, 2], '<2 numbers>'],
    [[new Float32Array(1), new Float32Array(1)], '<2×Float32Array>'],
    [[1, new Float32Array(1)], '<2 items>'],
    [new Map(), '<object>'],
  ])('prints %o as %s', (value, want) => {
    expect(consoleLines({ decks: [], master: value, masterKey: null }, new Set())[1]?.value).toBe(want);
  });

  it('settles at 62.5 Hz with snapshots every 16 ms and shows its count in steps of six or seven', () => {
    const state = new ConsoleState();
    const shown: number[] = [];
    let rate = 0;
    for (let i = 0; i < 200; i += 1) {
      const d = state.push({ decks: [], master: { gain: i }, masterKey: null }, i * 16);
      if (d) {
        shown.push(d.emits);
        rate = d.rate ?? 0;
      }
    }
    expect(rate).toBeCloseTo(62.5, 6);
    const steps = new Set(shown.slice(1).map((n, i) => n - (shown[i] as number)));
    for (const s of steps) expect([6, 7]).toContain(s);
  });
});

describe('state machine', () => {
  it.each([
    [{ start: 10, end: 12 }, 12, 'active'],
    [{ start: 10, end: 12 }, 12.01, 'armed'],
    [{ start: 10, end: 12 }, 10, 'active'],
    [null, 5, 'off'],
  ])('loop %j at %f is %s', (loop, position, want) => expect(loopState({ loop, position })).toBe(want));

  it.each([
    [false, true, 'off'],
    [true, false, 'on'],
    [true, true, 'on·jog'],
  ])('synced %s, blip %s → %s', (synced, syncBlip, want) => expect(syncState({ synced, syncBlip })).toBe(want));

  it('shows the lead, the scope and the back end, and lights one chip per group', () => {
    const deck = (id: string, over: object) => ({ id, state: 'stopped', loop: null, position: 0, synced: false, syncBlip: false, master: false, ...over });
    const [snap] = createSignal({ decks: [deck('deck-1', { master: true, state: 'playing', position: 11, loop: { start: 10, end: 12 } }), deck('deck-2', { synced: true, syncBlip: true })] } as unknown as EngineSnapshot);
    const { root, dispose } = mount(() => <StateMachinePanel snapshot={snap} engine={{ syncScope: 'beats', backend: { id: 'pcmio' } }} onClose={() => {}} />);
    expect(root.querySelector('.dj-machine__line')?.textContent).toBe('lead: deck-1 · sync: beats · pcmio');
    const rows = [...root.querySelectorAll('.dj-machine__deck')];
    expect(rows[0]?.className).toContain('dj-machine__deck--lead');
    expect(rows[0]?.querySelector('.dj-machine__name')?.textContent).toBe('deck 1 ★');
    const lit = (row: Element) => [...row.querySelectorAll('.dj-machine__chip--on')].map((c) => c.textContent);
    expect(lit(rows[0]!)).toEqual(['playing', 'active', 'off']);
    expect(rows[0]?.textContent).toContain('10.0–12.0 s');
    expect(rows[0]?.textContent).toContain('11.00 s');
    expect(lit(rows[1]!)).toEqual(['stopped', 'off', 'on·jog']);
    expect(rows[1]?.querySelector('.dj-machine__chip--blink')?.textContent).toBe('on·jog');
    dispose();
  });
});

describe('panel keys', () => {
  const key = (k: string, target: EventTarget, over: KeyboardEventInit = {}) => {
    const e = new KeyboardEvent('keydown', { key: k, bubbles: true, ...over });
    Object.defineProperty(e, 'target', { value: target });
    return e;
  };
  it.each([
    ['>', 'div', {}, 'console'],
    ['<', 'div', {}, 'machine'],
    ['>', 'input', {}, null],
    ['>', 'textarea', {}, null],
    ['>', 'div', { repeat: true }, null],
    ['a', 'div', {}, null],
  ] as const)('%s on a %s (%j) → %s', (k, tag, over, want) => {
    expect(panelShortcut(key(k, document.createElement(tag), over))).toBe(want);
  });

  it('editable content is typing too', () => {
    const div = document.createElement('div');
    div.contentEditable = 'true';
    document.body.append(div);
    expect(panelShortcut(key('>', div))).toBeNull();
    div.remove();
  });
});
