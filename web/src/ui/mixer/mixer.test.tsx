import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it, vi } from 'vitest';
import type { DeckSnapshot } from '../../engine/engine';
import { createFxUnit, FxSection, type FxSnapshot } from '../../engine/fx';
import { ThemeProvider } from '../theme/ThemeProvider';
import { ChannelStrip, eqBandsTopDown, type ChannelActions } from './ChannelStrip';
import { Crossfader } from './Crossfader';
import { fxButtonView, FxPanel } from './FxPanel';
import { cueMixText } from './MonitorSection';
import { shouldTab, STRIP_HYSTERESIS, tabAfterScreenChange } from './strip-tabs';

function mount(view: () => unknown) {
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(() => <ThemeProvider>{(view as () => never)()}</ThemeProvider>, root);
  return { root, dispose: () => (dispose(), root.remove()) };
}

const labels = (root: ParentNode, selector: string) => [...root.querySelectorAll(selector)].map((e) => e.getAttribute('aria-label'));
const button = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;

function deck(over: Partial<DeckSnapshot> = {}): DeckSnapshot {
  return {
    id: 'deck-1', state: 'stopped', source: 'file', track: null, position: 0, rate: 1, loop: null, loopLength: 4, jumpLength: 4,
    loopQuantize: true, loopQuantizeMode: 'beat', phrasePre: null, cue: 0, hotCues: [], hotCueLoops: [], hotCueColors: [], hotCueKinds: [],
    hotCueLabels: [], downbeatShift: 0, solo: false, monitor: false, master: false, synced: false, syncBlip: false, syncFollows: 0,
    keyShift: 0, keylock: false, effectiveKey: null, level: 0, levelL: 0, levelR: 0, gain: 1, volume: 1, eqBands: 3,
    eq: { low: 0, loMid: 0, mid: 0, hiMid: 0, high: 0 }, filter: { mode: 'dj', frequency: 1000, dj: 0.5 }, ...over,
  };
}

const actions = (): ChannelActions & Record<string, ReturnType<typeof vi.fn>> => ({
  setMonitor: vi.fn(), setGain: vi.fn(), setEq: vi.fn(), setVolume: vi.fn(), setFilter: vi.fn(),
});

describe('channel strip', () => {
  it.each([
    [3, ['HIGH', 'MID', 'LOW']],
    [4, ['HIGH', 'HI MID', 'LO MID', 'LOW']],
  ] as const)('a %i-band deck shows its knobs top to bottom', (bands, want) => {
    expect(eqBandsTopDown(bands).length).toBe(want.length);
    const { root, dispose } = mount(() => <ChannelStrip deck={() => deck({ eqBands: bands })} actions={actions()} monitorConfigured />);
    expect(labels(root.querySelector('.dj-channel__eq-knobs')!, '[role="slider"]')).toEqual(want);
    dispose();
  });

  it('hides CUE without a monitor and sends the opposite with one', () => {
    const a = actions();
    const [configured, setConfigured] = createSignal(false);
    const { root, dispose } = mount(() => <ChannelStrip deck={() => deck({ monitor: true })} actions={a} monitorConfigured={configured} />);
    expect(button(root, 'CUE')).toBeUndefined();
    setConfigured(true);
    expect(button(root, 'CUE').className).toContain('dj-btn--active');
    button(root, 'CUE').click();
    expect(a.setMonitor).toHaveBeenCalledWith(false);
    dispose();
  });

  it.each([
    ['LP', { mode: 'lowpass', frequency: 18000 }],
    ['HP', { mode: 'highpass', frequency: 40 }],
    ['DJ', { mode: 'dj', dj: 0.5 }],
  ])('%s sends %j', (text, want) => {
    const a = actions();
    const { root, dispose } = mount(() => <ChannelStrip deck={() => deck()} actions={a} monitorConfigured={false} />);
    button(root, text).click();
    expect(a.setFilter).toHaveBeenCalledWith(want);
    dispose();
  });
});

describe('channel strip under telemetry', () => {
  it('a new snapshot with the same values shows no value; a changed value does', () => {
    const [snap, setSnap] = createSignal(deck());
    const { root, dispose } = mount(() => <ChannelStrip deck={snap} actions={actions()} monitorConfigured={false} />);
    const flashing = () => [...root.querySelectorAll('.dj-knob__label--value')].map((e) => e.parentElement?.querySelector('.dj-knob__label--text')?.textContent);
    for (let i = 0; i < 5; i += 1) setSnap(deck({ level: i / 10 }));
    expect(flashing()).toEqual([]);
    setSnap(deck({ gain: 2 }));
    expect(flashing()).toEqual(['GAIN']);
    dispose();
  });
});

describe('strip tabbing', () => {
  const m = (height: number, groups: number[]) => ({ narrow: false, width: 140, height, groups });
  it('tabs when the untabbed groups do not fit and untabs only with room to spare', () => {
    const groups = [80, 200, 80];
    const need = 360 + 16 + 4;
    expect(shouldTab(m(need, groups), false)).toBe(false);
    expect(shouldTab(m(need - 1, groups), false)).toBe(true);
    // A tabbed strip that would just fit stays tabbed: otherwise the next measure flips it back.
    expect(shouldTab(m(need, groups), true)).toBe(true);
    expect(shouldTab(m(need + STRIP_HYSTERESIS, groups), true)).toBe(false);
  });

  it.each([
    ['gain', true, false, 'eq'],
    ['gain', true, true, 'gain'],
    ['vol', false, true, 'eq'],
    ['filter', false, false, 'filter'],
  ] as const)('%s, narrow %s, picked %s → %s', (tab, narrow, picked, want) => expect(tabAfterScreenChange(tab, narrow, picked)).toBe(want));
});

describe('monitor mix text', () => {
  it.each([
    [0.5, '50 / 50'],
    [0.005, 'cue'],
    [0, 'cue'],
    [0.995, 'master'],
    [0.25, '75 / 25'],
  ])('%f → %s', (p, want) => expect(cueMixText(p)).toBe(want));
});

describe('crossfader', () => {
  it('assigns deck 3 to A from B, then unassigns it', () => {
    const sides = new Map<number, 'a' | 'b'>([[3, 'b']]);
    const [version, setVersion] = createSignal(0);
    const onAssign = vi.fn((n: number, side: 'a' | 'b' | null) => {
      if (side) sides.set(n, side);
      else sides.delete(n);
      setVersion(version() + 1);
    });
    const { root, dispose } = mount(() => (
      <Crossfader position={() => 0.5} onChange={() => {}} deckCount={4} side={(n) => (version(), sides.get(n))} onAssign={onAssign} />
    ));
    const a3 = root.querySelector('[aria-label="assign deck 3 to side A"]') as HTMLButtonElement;
    expect(a3.title).toBe('deck 3 → side A');
    a3.click();
    expect(onAssign).toHaveBeenLastCalledWith(3, 'a');
    expect(a3.className).toContain('dj-btn--active');
    expect((root.querySelector('[aria-label="assign deck 3 to side B"]') as HTMLElement).className).not.toContain('dj-btn--active');
    a3.click();
    expect(onAssign).toHaveBeenLastCalledWith(3, null);
    expect(root.querySelectorAll('.dj-crossfader__assign--stacked')).toHaveLength(0);
    dispose();
  });
});

describe('fx panel', () => {
  const snap = (over: Partial<ReturnType<typeof createFxUnit>> = {}): FxSnapshot => {
    const unit = { ...createFxUnit('fx1'), ...over };
    const host = { backend: { setParam() {}, setGrid() {}, now: () => 0 }, decks: [], master: null, applyGraph() {}, emit() {} };
    return new FxSection(host).fxSnapshot(unit);
  };

  it.each([
    ['reverb', 0, { sizePreset: 1 }, 'PLATE', true],
    ['reverb', 0, { sizePreset: -1 }, 'CUST', false],
    ['echo', 0, {}, 'TAP', false],
    ['chorus', 0, { ratePreset: 1, sync: true }, '1/8', true],
    ['chorus', 0, { ratePreset: 1, sync: false }, 'MED', true],
    ['chorus', 0, { ratePreset: 7, sync: true }, '1/8', true],
    ['chorus', 0, { ratePreset: -1 }, 'CUST', false],
    ['stutter', 0, { resPreset: 9 }, '1/16', true],
    ['stutter', 2, { filter: true }, 'FILTER', true],
  ] as const)('%s button %i with %j reads %s (lit %s)', (effect, i, over, text, lit) => {
    const view = fxButtonView(snap(over), effect, i);
    expect(view.text).toBe(text);
    expect(view.lit).toBe(lit);
  });

  it('a unit without effect shows REVERB and disables its knobs and buttons; no CUE without a monitor', () => {
    const { root, dispose } = mount(() => (
      <FxPanel
        index={1}
        fx={() => snap({ effect: null })}
        deckCount={2}
        monitorConfigured={false}
        setFxEffect={() => {}} setFxPre={() => {}} setFxLevel={() => {}} setFxOn={() => {}} setFxParam={() => {}} fxButton={() => {}} setFxCue={() => {}} setFxDeck={() => {}}
      />
    ));
    const select = root.querySelector('select') as HTMLSelectElement;
    expect(select.getAttribute('aria-label')).toBe('fx 2 effect');
    expect(select.value).toBe('reverb');
    expect(root.querySelectorAll('.dj-fx__column .dj-knob--disabled')).toHaveLength(3);
    expect([...root.querySelectorAll('.dj-fx__column button')].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(button(root, 'CUE')).toBeUndefined();
    expect(labels(root, '.dj-fx__decks button')).toEqual(['route deck 1 to fx 2', 'route deck 2 to fx 2']);
    dispose();
  });
});
