import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, describe, expect, it } from 'vitest';
import type { TrackSection } from '../../engine/types';
import { ThemeProvider } from '../theme/ThemeProvider';
import { Waveform, type WaveformProps } from './Waveform';
import { WaveformOverview } from './WaveformOverview';

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  dispose = undefined;
});

const peaks = new Float32Array(1200).fill(0.5);

function mount(view: () => unknown): HTMLElement {
  const host = document.createElement('div');
  document.body.append(host);
  const stop = render(() => <ThemeProvider>{view() as never}</ThemeProvider>, host);
  dispose = () => {
    stop();
    host.remove();
  };
  const canvas = host.querySelector('canvas') as HTMLCanvasElement;
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 750, height: 100, right: 750, bottom: 100, x: 0, y: 0, toJSON: () => ({}) });
  return host;
}

const pointer = (el: Element, type: string, x: number, o: PointerEventInit = {}) =>
  el.dispatchEvent(new PointerEvent(type, { button: 0, clientX: x, clientY: 50, bubbles: true, ...o }));

function wave(props: Partial<WaveformProps>) {
  const host = mount(() => <Waveform peaks={peaks} duration={60} position={20} {...props} />);
  return { host, canvas: host.querySelector('canvas') as HTMLCanvasElement };
}

describe('zoomed view pointer', () => {
  it.each([
    [false, -0.25],
    [true, -2],
  ])('a phase drag (Shift at the press: %s) nudges by minus the dragged beats times its strength', (shift, want) => {
    const nudges: number[] = [];
    const seeks: number[] = [];
    const { canvas } = wave({ bpm: 120, onPhaseNudge: (b) => nudges.push(b), onSeek: (t) => seeks.push(t) });
    pointer(canvas, 'pointerdown', 300, { shiftKey: shift });
    pointer(canvas, 'pointermove', 400); // 100 px of a 7.5 s window: 1 s, 2 beats
    pointer(canvas, 'pointermove', 401); // under 3 px from the reference
    pointer(canvas, 'pointermove', 420, { clientY: 90 }); // more vertical than horizontal
    pointer(canvas, 'pointerup', 420);
    pointer(canvas, 'pointermove', 600);
    expect(nudges).toEqual([want]);
    expect(seeks).toEqual([]);
  });

  it('scrubs from a frozen centre when no phase drag is available', () => {
    const seeks: number[] = [];
    const [position, setPosition] = createSignal(20);
    const host = mount(() => <Waveform peaks={peaks} duration={60} position={position} onSeek={(t) => seeks.push(t)} />);
    const canvas = host.querySelector('canvas')!;
    pointer(canvas, 'pointerdown', 300);
    pointer(canvas, 'pointermove', 375);
    setPosition(25); // the deck follows the scrub; the window stays where it began
    pointer(canvas, 'pointermove', 450);
    pointer(canvas, 'pointerup', 450);
    expect(seeks).toEqual([20, 20.75]);
  });

  it('deletes the nearest hot cue within 6 px on Shift-click when it can neither seek nor nudge', () => {
    const deleted: number[] = [];
    const { canvas } = wave({ hotCues: [20, 20.1, null], onHotCueDelete: (i) => deleted.push(i) });
    pointer(canvas, 'pointerdown', 379, { shiftKey: true }); // cue 1 at 375, cue 2 at 385
    pointer(canvas, 'pointerdown', 395, { shiftKey: true });
    pointer(canvas, 'pointerdown', 386);
    expect(deleted).toEqual([0]);
  });

  it('hands an Alt-press to onSectionBoundary and nothing else', () => {
    const marks: number[] = [];
    const seeks: number[] = [];
    const { canvas } = wave({ onSectionBoundary: (t) => marks.push(t), onSeek: (t) => seeks.push(t) });
    pointer(canvas, 'pointerdown', 450, { altKey: true });
    pointer(canvas, 'pointermove', 500);
    expect([marks, seeks]).toEqual([[20.75], []]);
  });

  it('zooms in to 0.5 s, then disables "+"; both buttons are disabled without a track', () => {
    const { host } = wave({});
    const plus = host.querySelector('.dj-waveform__zoom--in') as HTMLButtonElement;
    for (let i = 0; i < 4; i += 1) plus.click();
    expect(plus.disabled).toBe(true);
    dispose?.();
    const empty = mount(() => <Waveform peaks={null} duration={0} position={0} />);
    expect([...empty.querySelectorAll('button')].map((b) => b.disabled)).toEqual([true, true]);
  });
});

describe('overview pointer', () => {
  const sections: TrackSection[] = [
    { start: 0, end: 30, kind: 'chorus', confidence: 1 },
    { start: 30, end: 60, kind: 'drop', confidence: 1 },
  ];

  it('names the section under the pointer in the strip and clears it elsewhere', () => {
    const host = mount(() => <WaveformOverview peaks={peaks} duration={60} position={0} sections={sections} />);
    const canvas = host.querySelector('canvas')!;
    const tip = () => host.querySelector('[role=tooltip]') as HTMLElement | null;
    pointer(canvas, 'pointermove', 10, { clientY: 95 });
    expect(tip()!.textContent).toBe('CHORUS · 0:00.0 → 0:30.0');
    expect(tip()!.style.left).toBe('60px');
    pointer(canvas, 'pointermove', 749, { clientY: 95 });
    expect(tip()!.textContent).toBe('DROP · 0:30.0 → 1:00.0');
    expect(tip()!.style.left).toBe('690px');
    pointer(canvas, 'pointermove', 300, { clientY: 50 });
    expect(tip()).toBeNull();
  });

  it('seeks on press and drag, requests the section-kind menu on a right click in the strip', () => {
    const seeks: number[] = [];
    const menus: number[][] = [];
    const host = mount(() => (
      <WaveformOverview
        peaks={peaks}
        duration={60}
        position={0}
        sections={sections}
        onSeek={(t) => seeks.push(t)}
        onSectionKindMenu={(i, x, y) => menus.push([i, x, y])}
      />
    ));
    const canvas = host.querySelector('canvas')!;
    pointer(canvas, 'pointerdown', 375);
    pointer(canvas, 'pointermove', 750);
    pointer(canvas, 'pointerup', 750);
    pointer(canvas, 'pointerdown', 700, { button: 2, clientY: 95 });
    pointer(canvas, 'pointerdown', 700, { button: 2, clientY: 50 });
    expect(seeks).toEqual([30, 60]);
    expect(menus).toEqual([[1, 700, 95]]);
  });
});
