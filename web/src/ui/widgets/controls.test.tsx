import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MusicalKey } from '../../engine/keys';
import type { KeyNotation } from '../../engine/settings';
import { ThemeProvider } from '../theme/ThemeProvider';
import { BpmModal, type BpmModalProps } from './BpmModal';
import { parseBpm, TapTempo } from './bpm';
import { Button, Tabs } from './Button';
import { keyLabel, wheelCentreLabel, wheelMajorLabel, wheelMinorLabel } from './key-labels';
import { KeyWheel } from './KeyWheel';
import { Knob, type KnobProps } from './Knob';
import { wedgePath } from './wheel-geometry';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  dispose = undefined;
  vi.useRealTimers();
});

function mount(view: () => unknown): HTMLElement {
  const host = document.createElement('div');
  document.body.append(host);
  const stop = render(() => <ThemeProvider>{view() as never}</ThemeProvider>, host);
  dispose = () => {
    stop();
    host.remove();
  };
  return host;
}

const key = (el: Element, k: string, shiftKey = false) =>
  el.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true }));

describe('Button and Tabs', () => {
  it('builds the class in order from the flags that are exactly true', () => {
    const host = mount(() => (
      <Button size="sm" danger solid={() => true} active={false} blink={(() => 1) as never} class="x" aria-label="a">
        go
      </Button>
    ));
    const b = host.querySelector('button')!;
    expect(b.className).toBe('dj-btn dj-btn--sm dj-btn--danger dj-btn--solid x');
    expect(b.type).toBe('button');
    expect(b.getAttribute('aria-label')).toBe('a');
  });

  it('marks the active tab, calls onSelect and names the active panel on the wrapper', () => {
    const [tab, setTab] = createSignal('loop');
    const host = mount(() => (
      <Tabs
        tabs={[['loop', 'Loop', 'L'], ['jump', 'Jump']]}
        activeTab={tab}
        onSelect={setTab}
        class="dj-deck__tabs"
        tabsClass="dj-deck__tabbed"
        activeClassPrefix="dj-deck__tabbed--tab-"
      />
    ));
    const wrapper = host.firstElementChild as HTMLElement;
    expect(wrapper.className).toBe('dj-deck__tabs dj-deck__tabbed dj-deck__tabbed--tab-loop');
    const [loop, jump] = host.querySelectorAll('[role=tab]');
    expect(loop!.getAttribute('aria-selected')).toBe('true');
    expect(loop!.querySelectorAll('.dj-tab-label--narrow')).toHaveLength(1);
    (jump as HTMLElement).click();
    expect(wrapper.className).toBe('dj-deck__tabs dj-deck__tabbed dj-deck__tabbed--tab-jump');
    expect(jump!.className).toBe('dj-btn dj-tab-button dj-tab-button--jump dj-btn--sm dj-btn--active');
  });
});

describe('Knob', () => {
  function knob(over: Partial<KnobProps> = {}) {
    const [value, setValue] = createSignal(over.value?.() ?? 0.5);
    const changes: number[] = [];
    const host = mount(() => (
      <Knob min={0} max={1} label="gain" {...over} value={value} onChange={(v) => changes.push(v)} />
    ));
    return { host, dial: host.querySelector('canvas')!, changes, setValue };
  }

  it('behaves as if max were min + 1 when max ≤ min', () => {
    const { dial, changes } = knob({ min: 2, max: 2, value: () => 2 });
    key(dial, 'End');
    key(dial, 'Home');
    expect(changes).toEqual([3, 2]);
  });

  it.each([
    ['ArrowUp', false, 20 * 1000 ** (0.3 + 1 / 50)],
    ['ArrowDown', true, 20 * 1000 ** (0.3 - 0.2 / 50)],
  ])('on a log scale without a step, %s moves the position (shift %s)', (k, shift, want) => {
    const { dial, changes } = knob({ min: 20, max: 20000, scale: 'log', value: () => 20 * 1000 ** 0.3 });
    key(dial, k, shift);
    expect(changes[0]).toBeCloseTo(want, 6);
  });

  it('steps a linear value by the implicit or explicit step, clamped', () => {
    const a = knob({ min: -1, max: 1, value: () => 0.99 });
    key(a.dial, 'ArrowUp');
    key(a.dial, 'ArrowLeft', true);
    expect(a.changes).toEqual([1, expect.closeTo(0.99 - 0.008, 9)]);
    dispose?.();
    const b = knob({ min: 0, max: 10, step: 0.5, value: () => 5 });
    key(b.dial, 'ArrowRight');
    expect(b.changes).toEqual([5.5]);
  });

  it('drags 100 px for the whole range, a tenth with Shift; wheels 0.02; double-click resets', () => {
    const { dial, changes } = knob({ value: () => 0.5, defaultValue: 0.25 });
    dial.dispatchEvent(new PointerEvent('pointerdown', { button: 0, clientY: 100, bubbles: true }));
    dial.dispatchEvent(new PointerEvent('pointermove', { clientY: 80, bubbles: true }));
    dial.dispatchEvent(new PointerEvent('pointermove', { clientY: 60, shiftKey: true, bubbles: true }));
    dial.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    dial.dispatchEvent(new PointerEvent('pointermove', { clientY: 0, bubbles: true }));
    dial.dispatchEvent(new WheelEvent('wheel', { deltaY: -3, cancelable: true }));
    dial.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, cancelable: true }));
    dial.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(changes.map((v) => Math.round(v * 1e9) / 1e9)).toEqual([0.7, 0.52, 0.52, 0.46, 0.25]);
  });

  it('is unreachable and inert while disabled', () => {
    const { host, dial, changes } = knob({ disabled: true });
    expect(dial.tabIndex).toBe(-1);
    expect(host.querySelector('.dj-knob')!.className).toContain('dj-knob--disabled');
    key(dial, 'End');
    dial.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(changes).toEqual([]);
  });

  it('shows the value for 2 s after an outside change, then the label again', () => {
    vi.useFakeTimers();
    const { host, setValue } = knob({ format: (v) => `${Math.round(v * 100)}%` });
    const shown = () => host.querySelector('.dj-knob__label--value')?.textContent ?? null;
    expect(shown()).toBeNull();
    setValue(0.8);
    expect(shown()).toBe('80%');
    vi.advanceTimersByTime(1500);
    setValue(0.7); // restarts the timer
    vi.advanceTimersByTime(1500);
    expect(shown()).toBe('70%');
    vi.advanceTimersByTime(600);
    expect(shown()).toBeNull();
    expect(host.querySelector('canvas')!.getAttribute('aria-valuenow')).toBe('0.7');
  });
});

describe('BPM dialog', () => {
  it('applies only a whole positive number, with a decimal comma', () => {
    const applied: number[] = [];
    const host = mount(() => <BpmModal {...handlers({ onApply: (v) => applied.push(v) })} />);
    const input = host.querySelector('input')!;
    for (const text of ['abc', '-5', '12abc', '0', ' 128,5 ', '1e3', '99.']) {
      input.dispatchEvent(new FocusEvent('focus'));
      input.value = text;
      input.dispatchEvent(new InputEvent('input', { bubbles: true }));
      key(input, 'Enter');
      expect(input.value).toBe('124.00');
    }
    expect(applied).toEqual([128.5, 99]);
  });

  it.each([
    ['12abc', null],
    ['120', 120],
    ['120.25', 120.25],
    ['.5', 0.5],
    ['+90', 90],
    ['0x10', null],
    ['', null],
    ['Infinity', null],
  ])('parseBpm(%j) = %s', (text, want) => expect(parseBpm(text)).toBe(want));

  it('reports 120 from the second tap at 500 ms; a long pause or a 3× slower tap starts over', () => {
    const t = new TapTempo();
    expect([0, 500, 1000, 1500].map((ms) => t.tap(ms))).toEqual([null, 120, 120, 120]);
    expect(t.tap(4000)).toBeNull(); // 2.5 s pause: a new series
    expect(t.tap(4500)).toBe(120);
    expect(t.tap(6000)).toBeNull(); // 1.5 s after taps 500 ms apart: 3× slower
    const late = new TapTempo();
    late.tap(0);
    expect(late.tap(3000)).toBe(20); // one tap held: a late second tap still counts
  });

  it('taps through the dialog on its clock, shows reset only off the detected tempo, closes on Escape', () => {
    let now = 0;
    const taps: number[] = [];
    const closed: string[] = [];
    const [current, setCurrent] = createSignal(124);
    const host = mount(() => (
      <BpmModal
        {...handlers({ onTap: (v) => taps.push(v), onClose: () => closed.push('x') })}
        current={current}
        detected={() => 124}
        now={() => now}
      />
    ));
    const tap = [...host.querySelectorAll('button')].find((b) => b.textContent === 'TAP')!;
    expect(tap.className).toContain('dj-btn--solid');
    for (const ms of [0, 500, 1000]) {
      now = ms;
      tap.click();
    }
    expect(taps).toEqual([120, 120]);
    const reset = () => [...host.querySelectorAll('button')].some((b) => b.textContent === 'reset');
    expect(host.querySelector('.dj-bpm-modal__detected')!.textContent).toBe('detected 124.00');
    expect(reset()).toBe(false);
    setCurrent(62);
    expect(reset()).toBe(true);
    key(host.querySelector('input')!, 'Escape');
    expect(closed).toEqual([]);
    key(document.body, 'Escape');
    expect(closed).toEqual(['x']);
  });
});

function handlers(over: Partial<BpmModalProps>): BpmModalProps {
  const none = () => {};
  return {
    current: () => 124,
    detected: () => null,
    onHalf: none,
    onDouble: none,
    onTwoThirds: none,
    onTripleHalf: none,
    onStep: none,
    onTap: none,
    onApply: none,
    onReset: none,
    onClose: none,
    ...over,
  };
}

describe('key wheel', () => {
  const aMinor: MusicalKey = { root: 9, minor: true };

  function wheel(detected: MusicalKey | null, lead: MusicalKey | null, notation: KeyNotation = 'letters') {
    const picked: MusicalKey[] = [];
    const host = mount(() => (
      <KeyWheel
        current={aMinor}
        detected={() => detected}
        masterKey={() => lead}
        notation={() => notation}
        onPick={(k) => picked.push(k)}
        onClose={() => {}}
      />
    ));
    return { host, picked };
  }

  it('draws no semitones and no detected outline without a detected key, no relations without a lead', () => {
    const { host } = wheel(null, null);
    expect(host.querySelectorAll('.dj-keywheel__seg')).toHaveLength(24);
    expect(host.querySelectorAll('.dj-keywheel__semitone')).toHaveLength(0);
    expect(host.querySelectorAll('.dj-keywheel__detected, .dj-keywheel__master')).toHaveLength(0);
    expect(host.querySelector('[class*="dj-keywheel__tone--"]')).toBeNull();
    expect(host.querySelectorAll('.dj-keywheel__seg--selected')).toHaveLength(1);
  });

  it('marks relations to the lead, the outlines, and semitones from the detected key', () => {
    const { host, picked } = wheel({ root: 9, minor: true }, { root: 9, minor: true });
    const segs = [...host.querySelectorAll('.dj-keywheel__seg')];
    const byLabel = (t: string) => segs.find((s) => s.querySelector('text')!.textContent === t)!;
    expect(byLabel('Am').getAttribute('class')).toBe(
      'dj-keywheel__seg dj-keywheel__seg--selected dj-keywheel__tone--same',
    );
    expect(byLabel('C').getAttribute('class')).toBe('dj-keywheel__seg dj-keywheel__tone--relative');
    expect(byLabel('Em').getAttribute('class')).toBe('dj-keywheel__seg dj-keywheel__tone--step');
    expect(byLabel('G').getAttribute('class')).toBe('dj-keywheel__seg dj-keywheel__tone--l');
    expect(byLabel('Am').querySelector('.dj-keywheel__detected')!.getAttribute('class')).toBe(
      'dj-keywheel__detected dj-keywheel__detected--hashed',
    );
    expect(byLabel('C').querySelector('.dj-keywheel__semitone')!.textContent).toBe('+3');
    expect(byLabel('D#').querySelector('.dj-keywheel__semitone')!.textContent).toBe('+6');
    expect(byLabel('E').querySelector('.dj-keywheel__semitone')!.textContent).toBe('-5');
    byLabel('G').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(picked).toEqual([{ root: 7, minor: false }]);
  });

  it('shows "Am" on the deck button but "A" in the centre in letters', () => {
    expect(keyLabel(aMinor, 'letters')).toBe('Am');
    const { host } = wheel(null, null);
    expect(host.querySelector('.dj-keywheel__cur-code')!.textContent).toBe('A');
  });

  it.each([
    ['letters', 'Am', 'C', 'Am', 'A'],
    ['solfege', 'Lam', 'Do', 'Lam', 'La'],
    ['camelot', '8A', '8B', '8A', '8A'],
    ['openkey', '1m', '1d', '1m', '1m'],
  ] as const)('%s: button %s, outer %s, inner %s, centre %s', (n, button, outer, inner, centre) => {
    expect([keyLabel(aMinor, n), wheelMajorLabel(0, n), wheelMinorLabel(9, n), wheelCentreLabel(aMinor, n)]).toEqual([
      button,
      outer,
      inner,
      centre,
    ]);
  });

  it('writes wedge paths with two decimals', () => {
    expect(wedgePath(0, 96, 150)).toBe(
      'M 123.71 14.46 A 150 150 0 0 1 196.29 14.46 L 183.22 66.85 A 96 96 0 0 0 136.78 66.85 Z',
    );
    expect(wedgePath(3, 40, 90)).toBe(
      'M 247.33 138.23 A 90 90 0 0 1 247.33 181.77 L 198.81 169.68 A 40 40 0 0 0 198.81 150.32 Z',
    );
  });
});
