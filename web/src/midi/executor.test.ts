import { describe, expect, it, vi } from 'vitest';
import { IntentExecutor, type DeckActions, type DeckModelView, type DeckView, type EngineOps, type FxView } from './executor';
import type { MappingIntent } from './mapping';

function fakeDeck(over: Partial<DeckView> = {}): DeckView {
  return {
    id: 'deck-1', hasTrack: true, duration: 200, state: 'stopped', position: 10, cue: 10, monitor: false, master: false,
    synced: false, loop: null, filterMode: 'lowpass', filterDj: 0.5, filterFrequency: 18000, eq: {}, keyShift: 0,
    keylock: false, loopLength: 4, ...over,
  };
}

function rig(deck: Partial<DeckView> = {}, fx: FxView[] = []) {
  const calls: string[] = [];
  const record = (name: string) => (...args: unknown[]) => calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(',')})`);
  const actions = new Proxy({}, { get: (_, name) => record(String(name)) }) as DeckActions;
  const model: DeckModelView = { gain: 1, volume: 1, rate: 1, loopQuantize: false, keylock: false, setRate: (v) => { model.rate = v; calls.push(`model.setRate(${v})`); }, setKeyShift: record('model.setKeyShift') };
  const engine = new Proxy(
    { mixer: { masterGain: 1, crossfade: 0.5, monitorCueMix: 0.5, setMasterGain: record('mixer.setMasterGain') }, deckModel: () => model, leadDeck: () => 'deck-1' },
    { get: (t, name) => (name in t ? t[name as keyof typeof t] : record(String(name))) },
  ) as unknown as EngineOps;
  const view = fakeDeck(deck);
  const x = new IntentExecutor({
    deckIds: () => ['deck-1', 'deck-2'],
    actions: (slot) => (slot === 1 ? actions : undefined),
    engine,
    deck: (id) => (id === view.id ? view : undefined),
    fx: (unit) => fx.find((f) => f.id === unit),
    tempoRange: () => 8,
    phaseMode: () => 'bar',
  });
  return { x, calls, model, view };
}

const set = (param: string, value: number): MappingIntent => ({ kind: 'set', param, deck: 1, value });
const add = (param: string, delta: number): MappingIntent => ({ kind: 'add', param, deck: 1, delta });

describe('IntentExecutor', () => {
  it.each<[number, number]>([
    [1.25, 1],
    [2, 1.08],
    [0.5, 0.92],
  ])('sets rate from %d on an 8 %% deck and reads it back', (control, rate) => {
    const { x, calls, model } = rig();
    x.execute(set('deck.rate', control));
    const sent = Number(/setRate\((.*)\)/.exec(calls[0] ?? '')?.[1]);
    expect(sent).toBeCloseTo(rate, 9);
    model.rate = sent;
    expect(x.read('deck.rate', 1)).toBeCloseTo(control, 9);
  });

  it.each<[MappingIntent, Partial<DeckView>, string[]]>([
    [set('deck.filter.freq', 0.5), {}, [`setFilter(${JSON.stringify({ frequency: 40 * Math.pow(450, 0.5) })})`]],
    [set('deck.filter.freq', 0.5), { filterMode: 'dj' }, ['setFilter({"dj":0.5})']],
    [add('deck.transport.jog', 0.3), {}, ['jog(1,true)']],
    [add('deck.transport.jog', 2.4), {}, ['jog(1)', 'jog(1)']],
    [add('deck.transport.jog', -0.3), {}, ['jog(-1,true)']],
    [add('deck.key.shift', 0.75), {}, ['shiftKey(1)']],
    [add('deck.key.shift', 0.4), {}, []],
    [{ kind: 'toggle', param: 'deck.transport.playPause', deck: 1 }, { hasTrack: false }, []],
    [{ kind: 'action', param: 'deck.loop.arm', deck: 1 }, { loop: {} }, []],
    [{ kind: 'toggle', param: 'deck.loop.arm', deck: 1 }, { loop: {} }, ['toggleLoop()']],
    [{ kind: 'action', param: 'deck.filter.type', deck: 1 }, { filterMode: 'dj' }, ['setFilter({"mode":"lowpass","frequency":18000})']],
    [{ kind: 'action', param: 'deck.hotcue.3', deck: 1 }, {}, ['goHotCue(2)']],
    [{ kind: 'toggle', param: 'deck.sync', deck: 2 }, {}, []],
  ])('%j', (intent, deck, want) => {
    const { x, calls } = rig(deck);
    x.execute(intent);
    expect(calls).toEqual(want);
  });

  it('sets a low-pass cutoff of about 848.5 Hz from the middle of the knob', () => {
    const { x, calls } = rig();
    x.execute(set('deck.filter.freq', 0.5));
    expect(Number(/"frequency":([0-9.]+)/.exec(calls[0] ?? '')?.[1])).toBeCloseTo(848.53, 2);
  });

  it('presses effect buttons of the active effect only', () => {
    const echo: FxView = { id: 'fx1', kind: 'echo', on: false, level: 0.5, params: [0.2], decks: [] };
    const { x, calls } = rig({}, [echo, { ...echo, id: 'fx2', kind: null }]);
    x.execute({ kind: 'action', param: 'fx1.b2' });
    x.execute({ kind: 'action', param: 'fx2.b2' });
    x.execute({ kind: 'add', param: 'fx1.p1', delta: 0.1 });
    expect(calls[0]).toBe('fxButton("fx1","hold")');
    expect(calls).toHaveLength(2);
    expect(Number(/,([^,]*)\)$/.exec(calls[1] ?? '')?.[1])).toBeCloseTo(0.3, 9);
  });

  it('warns once for an unmapped target and reads no value for others', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { x } = rig();
    x.execute(set('deck.keylock', 1));
    x.execute(set('deck.keylock', 1));
    x.execute({ kind: 'action', param: 'app.explorer.open' });
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '@morva/web: unmapped executor target « set:deck.keylock »',
      '@morva/web: unmapped executor target « action:app.explorer.open »',
    ]);
    expect(x.read('monitor.vol', 1)).toBeNull();
    expect(x.read('fx1.level', 1)).toBeNull();
    expect(x.read('deck.fader.gain', 3)).toBeNull();
    warn.mockRestore();
  });

  it('lights the cue lamp on the cue within a millisecond', () => {
    expect(rig({ position: 10.0004, cue: 10 }).x.read('deck.transport.cue', 1)).toBe(1);
    expect(rig({ position: 10.01, cue: 10 }).x.read('deck.transport.cue', 1)).toBe(0);
  });
});
