import { createSignal, type JSX } from 'solid-js';
import { render } from 'solid-js/web';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ThemeProvider, useTheme, type ThemeContextValue } from '../theme/ThemeProvider';
import { ContentVersion, FrameGate } from './canvas';
import { RecordingContext } from './recording-context';
import { Oscilloscope, Spectrogram } from './Scopes';
import type { MasterAnalyser } from './scope-frames';
import { LevelFader } from '../mixer/LevelFader';
import { VuMeter } from './VuMeter';
import { readWaveform, Waveform } from './Waveform';

// The widgets run over a fake animation-frame queue, a fake resize observer and a recording
// context per canvas, so a test steps frames and reads what each one drew.
let queue: FrameRequestCallback[] = [];
let observers: { cb: ResizeObserverCallback; el: Element }[] = [];
const contexts = new Map<HTMLCanvasElement, RecordingContext>();

beforeEach(() => {
  queue = [];
  observers = [];
  contexts.clear();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => queue.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => {});
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private readonly cb: ResizeObserverCallback) {}
      observe(el: Element) {
        observers.push({ cb: this.cb, el });
      }
      disconnect() {}
    },
  );
  vi.stubGlobal(
    'ImageData',
    class {
      readonly data: Uint8ClampedArray;
      constructor(readonly width: number, readonly height: number) {
        this.data = new Uint8ClampedArray(4 * width * height);
      }
    },
  );
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    let ctx = contexts.get(this);
    if (!ctx) contexts.set(this, (ctx = new RecordingContext()));
    return ctx as unknown as CanvasRenderingContext2D;
  } as never);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Reports a CSS box for every observed canvas, as the observer does after layout. */
function resize(width: number, height: number) {
  for (const o of observers) o.cb([{ contentRect: { width, height } } as ResizeObserverEntry], {} as ResizeObserver);
}

/** The drawing calls each canvas made while `run` ran. */
function drawnIn(run: () => void): number[] {
  for (const ctx of contexts.values()) ctx.calls = [];
  run();
  return [...contexts.values()].map((c) => c.calls.length);
}

let clock = 0;
/** Runs one animation frame; gives the drawing calls each canvas made in it. */
function step(): number[] {
  return drawnIn(() => {
    const due = queue;
    queue = [];
    clock += 16;
    for (const cb of due) cb(clock);
  });
}

function mount(view: () => JSX.Element) {
  const root = document.createElement('div');
  document.body.append(root);
  let theme: ThemeContextValue | undefined;
  const Grab = () => {
    theme = useTheme();
    return null;
  };
  const dispose = render(
    () => (
      <ThemeProvider initialTheme="mocha">
        <Grab />
        {view()}
      </ThemeProvider>
    ),
    root,
  );
  resize(300, 80);
  step();
  return { theme: theme as ThemeContextValue, dispose: () => (dispose(), root.remove()) };
}

describe('frame gate', () => {
  it.each([
    ['the same entries', { a: 1, b: 'x' }, false],
    ['another value', { a: 2, b: 'x' }, true],
    ['an entry more', { a: 1, b: 'x', c: 0 }, true],
    ['an equal but new array', { a: 1, b: 'x', list: [] as number[] }, true],
  ])('after a drawn frame, %s draws: %s', (_name, next, drawn) => {
    const gate = new FrameGate<object>();
    expect(gate.shouldDraw({ a: 1, b: 'x', ...('list' in next ? { list: [] } : {}) }, false, 0)).toBe(true);
    expect(gate.shouldDraw(next, false, 0)).toBe(drawn);
  });

  it('draws a blank canvas, the frame after a failure, and the settling frames, then rests', () => {
    const gate = new FrameGate<{ v: number }>();
    const same = { v: 1 };
    expect(gate.shouldDraw(same, false, 2)).toBe(true);
    expect([1, 2, 3].map(() => gate.shouldDraw({ v: 1 }, false, 2))).toEqual([true, true, false]);
    expect(gate.shouldDraw({ v: 1 }, true, 0)).toBe(true);
    gate.forget();
    expect(gate.shouldDraw({ v: 1 }, false, 0)).toBe(true);
    expect(gate.shouldDraw({ v: 1 }, false, 0)).toBe(false);
  });

  it('names content by version: the same values keep it, a change, a new length or NaN to NaN', () => {
    const seen = new ContentVersion();
    const a = new Float32Array([0, 1, NaN]);
    const v = seen.of(a);
    expect(seen.of(new Float32Array([0, 1, NaN]))).toBe(v);
    expect(seen.of(new Float32Array([0, 2, NaN]))).not.toBe(v);
    const w = seen.of(new Uint8Array([1, 2]), new Uint8Array([3]));
    expect(seen.of(new Uint8Array([1, 2, 3]))).toBe(w);
    expect(seen.of(new Uint8Array([1, 2]))).not.toBe(w);
  });
});

describe('the shared frame loop', () => {
  it('runs every widget in one animation-frame callback and gives it back when the last one goes', () => {
    const cancel = vi.fn();
    vi.stubGlobal('cancelAnimationFrame', cancel);
    const [level, setLevel] = createSignal(0);
    const view = mount(() => (
      <>
        <VuMeter level={level} />
        <VuMeter level={level} />
      </>
    ));
    expect(queue).toHaveLength(1);
    setLevel(0.5);
    // Both draw in the one callback, which asks for the next frame once.
    expect(step().every((calls) => calls > 0)).toBe(true);
    expect(queue).toHaveLength(1);
    view.dispose();
    // The stub answers a request with its queue's length: the one pending is 1.
    expect(cancel).toHaveBeenCalledWith(1);
  });
});

describe('canvas widgets draw only what changed', () => {
  it('the zoomed waveform: unchanged inputs draw nothing; the playhead, the zoom, the theme and a resize draw', () => {
    const peaks = Float32Array.from({ length: 400 }, (_, i) => ((i % 7) - 3) / 4);
    const [position, setPosition] = createSignal(10);
    const [loaded, setLoaded] = createSignal(false);
    const view = mount(() => <Waveform peaks={() => (loaded() ? peaks : null)} duration={() => (loaded() ? 200 : 0)} position={position} />);
    const [drawn] = step();
    // No track: the empty view is drawn once, not on every frame.
    expect(drawn).toBe(0);
    setLoaded(true);
    expect(step()[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    setPosition(20);
    expect(step()[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    (document.querySelector('[aria-label="zoom in"]') as HTMLButtonElement).click();
    expect(step()[0]).toBeGreaterThan(0);
    view.theme.setTheme('latte');
    expect(step()[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    // A resize draws as it is reported, in the frame whose layout gave it; the next frame rests.
    expect(drawnIn(() => resize(320, 80))[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    view.dispose();
  });

  it('the zoomed waveform takes up the decoded samples\' pyramid once it is built, and keeps one record while it stays', async () => {
    const channel = Float32Array.from({ length: 5000 }, (_, i) => Math.sin(i / 10));
    const props = { samples: { channel, sampleRate: 48000 }, duration: () => 200, position: () => 10 };
    const first = readWaveform(props);
    expect(first.samples?.pyramid).toBeNull();
    await new Promise((r) => setTimeout(r, 20));
    const built = readWaveform(props, first.samples);
    expect(built.samples?.pyramid?.ready).toBe(true);
    expect(readWaveform(props, built.samples).samples).toBe(built.samples);
  });

  it('a level fader with a meter: a frame with the same level, thumb and palette draws nothing', () => {
    const [level, setLevel] = createSignal(0);
    const [value, setValue] = createSignal(0.5);
    const view = mount(() => <LevelFader value={value} onChange={setValue} level={level} />);
    step();
    expect(step()[0]).toBe(0);
    setLevel(0.8);
    expect(step()[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    setValue(0.7);
    expect(step()[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    view.dispose();
  });

  it('a level meter: its peak falls back frame by frame after the level drops, then the meter rests', () => {
    const [level, setLevel] = createSignal(0);
    const view = mount(() => <VuMeter level={level} />);
    expect(step()[0]).toBe(0);
    setLevel(0.8);
    expect(step()[0]).toBeGreaterThan(0);
    setLevel(0);
    // The peak falls back at 0.8 a second, so from 0.8 it takes about a second of 16 ms frames to
    // reach the floor; the meter draws nothing after that.
    const frames = Array.from({ length: 90 }, () => step()[0] as number);
    expect(frames.slice(0, 50).every((n) => n > 0)).toBe(true);
    expect(frames.slice(70).every((n) => n === 0)).toBe(true);
    view.dispose();
  });

  /** An analyser whose samples and spectrum the test sets. */
  function analyser(): MasterAnalyser & { level: number } {
    const a = {
      level: 0,
      frequencyBinCount: 64,
      fftSize: 128,
      context: { sampleRate: 48000 },
      getByteFrequencyData: (out: Uint8Array) => out.fill(Math.round(a.level * 255)),
      getFloatTimeDomainData: (out: Float32Array) => out.forEach((_, i) => (out[i] = a.level * Math.sin(i / 5))),
    };
    return a;
  }

  it('the oscilloscope draws when its analyser brings other samples, not when they repeat', () => {
    const a = analyser();
    const view = mount(() => <Oscilloscope analyser={a} />);
    expect(step()[0]).toBe(0);
    a.level = 0.5;
    expect(step()[0]).toBeGreaterThan(0);
    expect(step()[0]).toBe(0);
    view.dispose();
  });

  it('the waterfall scrolls a repeated spectrum until it fills its width, then rests', () => {
    const a = analyser();
    const view = mount(() => <Spectrogram analyser={a} speed={10} />);
    a.level = 0.5;
    // 300 px at 10 px a frame: the change and 30 frames of the same spectrum.
    const frames = Array.from({ length: 40 }, () => step()[0]);
    expect(frames.filter((n) => (n as number) > 0)).toHaveLength(31);
    expect(frames.slice(31).every((n) => n === 0)).toBe(true);
    view.dispose();
  });
});
