import { describe, expect, it, vi } from 'vitest';
import { GAIN_CEILING } from '../engine/laws';
import { FeedbackReporter, MappingEngine, applyCurve, applyTransform, feedbackMidiValue, invertCurve } from './mapping';
import { BUILTIN_PROFILES, type ControllerMapping, type ControllerProfile, type MappingTransform } from './profiles';
import { findTarget, type MidiMessage } from './targets';

const target = (id: string) => findTarget(id)!;
const cc = (number: number, value: number, channel = 1): MidiMessage => ({ type: 'cc', number, value, channel });
const note = (number: number, on: boolean, channel = 1): MidiMessage => ({ type: 'note', number, velocity: on ? 100 : 0, on, channel });
const set = (t: MappingTransform, r: number, id: string) => {
  const res = applyTransform(t, r, target(id));
  return res?.kind === 'set' ? res.value : NaN;
};

describe('transforms', () => {
  it.each<[string, MappingTransform, number, number]>([
    ['deck.eq.low', { mode: 'absolute', range: [-36, 6], center: 0 }, 64, 0.047],
    ['deck.eq.low', { mode: 'absolute', range: [-36, 6], center: 0 }, 0, -36],
    ['deck.fader.gain', { mode: 'absolute', curve: 'db', range: [0, GAIN_CEILING], center: 1 }, 0, 0.0001],
    ['deck.fader.gain', { mode: 'absolute', curve: 'db', range: [0, GAIN_CEILING], center: 1 }, 63, 0.93],
    ['deck.fader.gain', { mode: 'absolute', curve: 'db', range: [0, GAIN_CEILING], center: 1 }, 64, 1.009],
    ['deck.fader.gain', { mode: 'absolute', curve: 'db', range: [0, GAIN_CEILING], center: 1 }, 127, GAIN_CEILING],
    ['deck.loop.length', { mode: 'absolute' }, 127, 64],
    ['deck.loop.length', { mode: 'absolute' }, 0, 1 / 32],
  ])('%s from cc %d', (id, t, value, want) => {
    expect(set(t, value / 127, id)).toBeCloseTo(want, 3);
  });

  it('scales relative deltas by span, step and sensitivity', () => {
    const add = (t: MappingTransform, d: number, id: string) => {
      const r = applyTransform(t, d, target(id));
      return r?.kind === 'add' ? r.delta : null;
    };
    expect(add({ mode: 'relative', sensitivity: 0.64 }, 1 / 64, 'deck.rate')).toBeCloseTo(0.01, 9);
    expect(add({ mode: 'relative' }, 1 / 64, 'deck.key.shift')).toBeNull();
    expect(add({ mode: 'relative' }, 2 / 64, 'deck.key.shift')).toBe(1);
    expect(add({ mode: 'relative' }, 1 / 64, 'deck.transport.jog')).toBeNull(); // no range
  });

  it('inverts its curves', () => {
    for (const curve of ['linear', 'log', 'db'] as const)
      for (const p of [0.1, 0.5, 0.9]) expect(invertCurve(applyCurve(p, 0.01, 4, curve, 1), 0.01, 4, curve, 1)).toBeCloseTo(p, 9);
  });
});

function profile(mappings: ControllerMapping[], extra: Partial<ControllerProfile> = {}): ControllerProfile {
  return { format: 'morva.controller/1', id: 'p', name: 'P', channel: 'omni', mappings, ...extra };
}
const row = (id: string, source: ControllerMapping['source'], param: string, transform: MappingTransform, deck?: number | '{bank}'): ControllerMapping => ({
  id,
  source,
  target: deck === undefined ? { param } : { param, deck },
  transform,
});
const ctx = { deckCount: 4 };

describe('MappingEngine', () => {
  it('reads 7-bit encoders and the xone-k3 rate rows', () => {
    const e = new MappingEngine();
    const xone = BUILTIN_PROFILES[0]!;
    expect(e.onEvent('in', xone, cc(0, 1, 15), ctx)).toEqual([{ kind: 'add', param: 'deck.rate', deck: 1, delta: 0.01 }]);
    const p = profile([row('r', { type: 'cc', number: 1 }, 'deck.fader.volume', { mode: 'relative', sensitivity: 1 }, 1)]);
    const delta = (v: number) => (e.onEvent('in', p, cc(1, v), ctx)[0] as { delta: number } | undefined)?.delta;
    expect([delta(1), delta(127), delta(65)]).toEqual([1 / 64, -1 / 64, -63 / 64]);
    expect(e.onEvent('in', xone, cc(0, 1, 3), ctx)).toEqual([]); // another channel
  });

  it.each<[string, MappingTransform['edge'], MidiMessage[], number]>([
    ['pulse fires on every press', 'pulse', [cc(5, 127), cc(5, 127)], 2],
    ['rising only on the first', 'rising', [cc(5, 127), cc(5, 127)], 1],
    ['both on press and release', 'both', [cc(5, 127), cc(5, 0)], 2],
  ])('cc edge: %s', (_, edge, messages, fired) => {
    const e = new MappingEngine();
    const p = profile([row('t', { type: 'cc', number: 5 }, 'deck.sync', { mode: 'toggle', edge }, 1)]);
    expect(messages.flatMap((m) => e.onEvent('in', p, m, ctx))).toHaveLength(fired);
  });

  it('a note row fires on note on only', () => {
    const e = new MappingEngine();
    const p = profile([row('t', { type: 'note', number: 5 }, 'deck.sync', { mode: 'toggle', edge: 'both' }, 1)]);
    expect([note(5, true), note(5, false), note(5, true)].flatMap((m) => e.onEvent('in', p, m, ctx))).toHaveLength(2);
  });

  it('keeps row memory apart for two identical controllers on one profile', () => {
    const e = new MappingEngine();
    const p = profile([
      row('t', { type: 'cc', number: 5 }, 'deck.sync', { mode: 'toggle', edge: 'rising' }, 1),
      row('d', { type: 'cc', number: 6 }, 'deck.fader.volume', { mode: 'relative', encoding: 'diff', sensitivity: 1 }, 1),
    ]);
    expect(e.onEvent('a', p, cc(5, 127), ctx, 0)).toHaveLength(1);
    expect(e.onEvent('b', p, cc(5, 127), ctx, 0)).toHaveLength(1);
    e.onEvent('a', p, cc(6, 10), ctx, 0);
    expect(e.onEvent('b', p, cc(6, 12), ctx, 10)).toEqual([]); // b has no previous value
  });

  it('reads 14-bit and diff encoders on its clock', () => {
    const e = new MappingEngine();
    const p = profile([
      row('f', { type: 'cc', number: 1 }, 'deck.fader.volume', { mode: 'relative', encoding: '14bit', sensitivity: 1 }, 1),
      row('d', { type: 'cc', number: 2 }, 'deck.fader.volume', { mode: 'relative', encoding: 'diff', sensitivity: 1 }, 1),
    ]);
    const delta = (m: MidiMessage, t: number) => (e.onEvent('in', p, m, ctx, t)[0] as { delta: number } | undefined)?.delta ?? null;
    expect([delta(cc(1, 97), 0), delta(cc(1, 5), 200)]).toEqual([null, 133 / 2048]);
    expect([delta(cc(1, 97), 1000), delta(cc(1, 5), 1300)]).toEqual([null, 5 / 64]);
    expect([delta(cc(2, 10), 2000), delta(cc(2, 12), 2010)]).toEqual([null, 2 / 64]);
    expect(delta(cc(2, 64), 2500)).toBeNull();
  });

  it('moves "{bank}" rows with the bank and warns once for slots beyond the decks', () => {
    const warn = vi.fn();
    const e = new MappingEngine(warn);
    const p = profile([row('v', { type: 'cc', number: 1 }, 'deck.fader.volume', { mode: 'absolute' }, '{bank}')], {
      bankSource: { type: 'programChange' },
    });
    e.onEvent('in', p, { type: 'programChange', number: 2, channel: 1 }, ctx);
    expect(e.bankFor(p, 'in')).toBe(2);
    expect(e.onEvent('in', p, cc(1, 127), ctx)).toEqual([{ kind: 'set', param: 'deck.fader.volume', deck: 3, value: 1 }]);
    expect(e.onEvent('in', p, cc(1, 127), { deckCount: 2 })).toEqual([]);
    expect(warn).toHaveBeenCalledWith('slot:v');
    const bankRow = profile([row('b', { type: 'note', number: 1 }, 'system.bank', { mode: 'action' })]);
    e.onEvent('in', bankRow, note(1, true), ctx);
    expect(warn).toHaveBeenCalledWith('payload:b', 'system.bank action expects payload.bank (0..15)');
  });
});

describe('FeedbackReporter', () => {
  it('sends a value once, again after a reset, and again when a row comes back', () => {
    const r = new FeedbackReporter();
    const play = row('p', { type: 'note', number: 52 }, 'deck.transport.playPause', { mode: 'toggle' }, 1);
    const rows = [{ row: play, target: target('deck.transport.playPause'), value: 1 }];
    expect(r.update(rows, 15)).toEqual([{ type: 'note', channel: 15, number: 52, on: true }]);
    expect(r.update(rows, 15)).toEqual([]);
    r.reset();
    expect(r.update(rows, 15)).toHaveLength(1);
    r.update([], 15);
    expect(r.update(rows, 15)).toHaveLength(1);
  });
  it('turns absolute values back into controller positions', () => {
    const gain = row('g', { type: 'cc', number: 1 }, 'deck.fader.gain', { mode: 'absolute', curve: 'db', range: [0, GAIN_CEILING], center: 1 }, 1);
    expect(feedbackMidiValue(gain, target('deck.fader.gain'), 1)).toBe(64);
    const len = row('l', { type: 'cc', number: 1 }, 'deck.loop.length', { mode: 'absolute' }, 1);
    expect(feedbackMidiValue(len, target('deck.loop.length'), 64)).toBe(127);
  });
});
