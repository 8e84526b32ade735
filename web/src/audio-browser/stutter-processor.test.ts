// @vitest-environment node
// The stutter gate, sample by sample, outside a worklet, on a stand-in for the scope's frame clock.
import { describe, expect, it } from 'vitest';
import { StutterProcessor, type StutterMessage, type StutterOptions } from './stutter-processor';
import { beforeEach } from 'vitest';
import { clock, render } from './test-scope';

beforeEach(() => {
  clock.frame = 0;
});

const SR = 48000;
const ones = () => [new Float32Array(128).fill(1), new Float32Array(128).fill(1)];

function stutter(options: StutterOptions, messages: StutterMessage[] = []) {
  const p = new StutterProcessor({ processorOptions: { sampleRate: SR, level: 1, ...options } });
  for (const m of messages) p.fx.handle(m);
  return p;
}

/** Runs of equal gate values: [value, length] pairs. */
function runs(x: Float32Array): [number, number][] {
  const out: [number, number][] = [];
  for (const v of x) {
    const last = out[out.length - 1];
    if (last && last[0] === v) last[1]++;
    else out.push([v, 1]);
  }
  return out;
}

// 120 BPM at 48 kHz: one beat is 24000 samples.
const locked = (anchorBeat = 0): StutterMessage[] => [
  { type: 'grid', grid: { bpm: 120, sourceId: 'deck-1:source', anchorTime: 0, anchorBeat } },
  { type: 'lead', lead: { startCtx: 0, startTrack: 0, rate: 1 } },
];

describe('the gate law', { timeout: 60_000 }, () => {
  it.each([
    ['free-running', []],
    ['locked to a lead', locked()],
  ] as const)('repeat 3, sub 0.25, time 0.125 at 120 BPM (%s): cells of 6000, open for 3000, the fourth closed', (_, messages) => {
    const p = stutter({ repeat: 3, sub: 0.25, time: 0.125 }, [...messages]);
    const [l, r] = render(p, 375, ones); // two periods of 24000
    expect(runs(l)).toEqual([
      [1, 3000], [0, 3000], [1, 3000], [0, 3000], [1, 3000], [0, 9000],
      [1, 3000], [0, 3000], [1, 3000], [0, 3000], [1, 3000], [0, 9000],
    ]);
    expect(r).toEqual(l);
  });

  it.each([
    [{ repeat: 0, sub: 0.25, time: 0.125 }, [[0, 12000]]],
    [{ repeat: 1, sub: 0.25, time: 0.5 }, [[1, 6000], [0, 6000]]], // time >= sub: the whole cell
  ])('%o gives %j', (options, expected) => {
    expect(runs(render(stutter(options), 94, ones)[0].subarray(0, 12000))).toEqual(expected);
  });

  it('an anchor beat on a sample boundary opens the gate exactly there, in the first block and later ones', () => {
    for (const at of [100, 1000, 24_000 + 6000 * 3]) {
      clock.frame = 0;
      // Beat 0 of the grid at sample `at` of the context clock: the lead's track time 0 at t = 0.
      const p = stutter({ repeat: 1, sub: 0.25, time: 0.125 }, [
        { type: 'grid', grid: { bpm: 120, sourceId: 's', anchorTime: at / SR, anchorBeat: 0 } },
        { type: 'lead', lead: { startCtx: 0, startTrack: 0, rate: 1 } },
      ]);
      const [l] = render(p, Math.ceil((at + 3200) / 128), ones);
      expect([l[at - 1], l[at], l[at + 2999], l[at + 3000]], `beat at ${at}`).toEqual([0, 1, 1, 0]);
    }
  });

  it('HOLD keeps the gate as it was, open or closed, until released', () => {
    const p = stutter({ repeat: 1, sub: 0.25, time: 0.125 });
    render(p, 10, ones); // inside the first, open half-cell
    p.fx.handle({ type: 'param', name: 'hold', value: 1 });
    const [held] = render(p, 100, ones); // past where the gate would close
    expect(runs(held)).toEqual([[1, 12800]]);
    p.fx.handle({ type: 'param', name: 'hold', value: 0 });
    // Released at 14080, inside the open half of cell 2 (12000–15000): the law takes over.
    const [released] = render(p, 8, ones);
    expect(runs(released)).toEqual([[1, 920], [0, 104]]);
    p.fx.handle({ type: 'param', name: 'hold', value: 1 });
    expect(runs(render(p, 100, ones)[0])).toEqual([[0, 12800]]); // held closed through cell 4's open half
  });

  it('a null grid restarts the free-running count at beat 0', () => {
    const p = stutter({ repeat: 1, sub: 0.25, time: 0.125 });
    render(p, 30, ones); // into the closed part of the first cell
    p.fx.handle({ type: 'grid', grid: null });
    expect(render(p, 1, ones)[0][0]).toBe(1);
  });

  it('a one-channel input is gated onto both outputs; no input gives silence', () => {
    const p = stutter({ repeat: 1, sub: 0.25, time: 0.125 });
    const [l, r] = render(p, 4, () => [new Float32Array(128).fill(0.5)]);
    expect(r).toEqual(l);
    expect(l[0]).toBe(0.5);
    expect(render(p, 4)[0].every((x) => x === 0)).toBe(true);
  });
});

describe('the tone filter', { timeout: 60_000 }, () => {
  it('rings on after the send closes', () => {
    const p = stutter({ repeat: 1, sub: 1, time: 1, filter: true, toneHz: 200 });
    const noise = () => [Float32Array.from({ length: 128 }, (_, i) => (i % 2 ? 1 : -1) * 0.5 + 0.4)];
    render(p, 20, noise);
    p.fx.handle({ type: 'param', name: 'sendGate', value: 0 });
    const [tail] = render(p, 2, noise);
    expect(Math.abs(tail[0]!)).toBeGreaterThan(0.01);
    expect(Math.abs(tail[255]!)).toBeLessThan(Math.abs(tail[0]!));
  });

  it('a toneType switch keeps the history (no reset click)', () => {
    const make = () => stutter({ repeat: 1, sub: 1, time: 1, filter: true, toneHz: 1000 });
    const a = make(), b = make();
    const input = () => [Float32Array.from({ length: 128 }, (_, i) => Math.sin(i / 5))];
    render(a, 10, input);
    render(b, 10, input);
    a.fx.handle({ type: 'param', name: 'toneType', value: 1 });
    const [switched] = render(a, 1, input);
    const fresh = stutter({ repeat: 1, sub: 1, time: 1, filter: true, toneHz: 1000, toneType: 'highpass' });
    const [cold] = render(fresh, 1, input);
    // The first output differs from a filter starting from an empty history.
    expect(switched[0]).not.toBe(cold[0]);
    expect(Number.isFinite(switched[127]!)).toBe(true);
  });
});
