import { beforeEach, describe, expect, it } from 'vitest';
import { DeckModel } from './deck';
import {
  chorusRatePosition,
  echoBeats,
  FxSection,
  reverbDamping,
  reverbFeedback,
  reverbTime,
  stutterRepeats,
  type FxHost,
} from './fx';
import { makeTrack, recordingDispatcher } from './test-fixtures';
import { findNonFinite, type GridRef } from './wire';

type Sent = [node: string, param: string, value: number];

/** An engine stand-in: two decks, a clock the test moves, and a record of what is sent. */
function makeHost() {
  const dispatcher = recordingDispatcher();
  const sent: Sent[] = [];
  const grids: [string, GridRef | null][] = [];
  const counts = { applyGraph: 0, emit: 0 };
  const clock = { now: 0 };
  const host: FxHost & { master: string | null } = {
    backend: {
      setParam: (node, param, value) => sent.push([node, param, value]),
      setGrid: (node, grid) => grids.push([node, grid]),
      now: () => clock.now,
    },
    decks: [new DeckModel('deck-1', dispatcher), new DeckModel('deck-2', dispatcher)],
    master: null,
    applyGraph: () => (counts.applyGraph += 1),
    emit: () => (counts.emit += 1),
  };
  return { host, sent, grids, counts, clock, take: () => sent.splice(0, sent.length) };
}

let h: ReturnType<typeof makeHost>;
let fx: FxSection;

beforeEach(() => {
  h = makeHost();
  fx = new FxSection(h.host);
});

function withTempo(deck: number, bpm: number, playing = false) {
  const d = h.host.decks[deck]!;
  d.loadTrack(makeTrack(120, bpm, { firstBeat: 0.1 }));
  if (playing) d.play();
  return d;
}

describe('units', () => {
  it('start with their initial knobs and refuse unknown ids', () => {
    const u = fx.fxSection('fx1');
    expect(u.effect).toBe('reverb');
    expect(u.params.chorus[0]).toBeCloseTo(0.7317, 4);
    expect(u.params.stutter[1]).toBe(0);
    expect(() => fx.fxSection('fx3')).toThrow('Unknown fx slot: fx3');
    expect(() => fx.setFxLevel('fx9', 1)).toThrow('Unknown fx slot: fx9');
  });

  it('does nothing at all for unchanged settings', () => {
    fx.setFxEffect('fx1', 'reverb');
    fx.setFxOn('fx1', true);
    fx.setFxCue('fx1', false);
    fx.setFxPre('fx1', false);
    fx.setFxDeck('fx1', 'deck-1', false);
    expect([h.counts.applyGraph, h.counts.emit, h.sent.length]).toEqual([0, 0, 0]);
  });

  it('sends the send gate and the level', () => {
    fx.setFxOn('fx2', false);
    fx.setFxLevel('fx2', 3);
    fx.setFxLevel('fx2', NaN);
    expect(h.take()).toEqual([
      ['fx2', 'sendGate', 0],
      ['fx2', 'level', 1],
    ]);
    expect(h.counts.emit).toBe(2);
  });
});

describe('knob laws', () => {
  it.each([
    // effect, knob, position, expected [param, value] pairs
    ['reverb', 0, 1, [['time', 0.45]]],
    ['reverb', 0, 0, [['time', 0.03]]],
    ['reverb', 1, 1, [['feedback', 0.5], ['damping', 600]]],
    ['reverb', 1, 0, [['feedback', 0.85], ['damping', 18000]]],
    ['reverb', 2, 0.5, [['tone', 18000], ['toneType', 0]]],
    ['reverb', 2, 1, [['tone', 18000], ['toneType', 1]]],
    ['echo', 0, 0.5, [['time', 0.1768]]], // 0.3536 beats at 120 BPM
    ['echo', 1, 1, [['feedback', 0.85]]],
    ['chorus', 0, 1, [['lfoRate', 6]]],
    ['chorus', 1, 1, [['lfoAmp', 0.008]]],
    ['stutter', 0, 1, [['time', 0.2375]]], // 1/16 resolution: 0.25·0.95
    ['stutter', 1, 1, [['repeat', 8]]],
    ['stutter', 1, 0.99, [['repeat', 7]]],
    ['stutter', 1, 0, [['repeat', 1]]],
  ] as const)('%s knob %i at %s sends %j', (effect, knob, x, want) => {
    fx.setFxEffect('fx1', effect);
    h.take();
    fx.setFxParam('fx1', knob, x);
    const got = h.take();
    expect(got.map(([, p]) => p)).toEqual(want.map(([p]) => p));
    got.forEach(([, , v], i) => expect(v).toBeCloseTo(want[i]![1], 4));
  });

  it('marks the presets custom when SIZE or RATE move', () => {
    const u = fx.fxSection('fx1');
    fx.setFxParam('fx1', 0, 0.3);
    expect(u.sizePreset).toBe(-1);
    fx.setFxEffect('fx1', 'chorus');
    fx.setFxParam('fx1', 0, 0.3);
    expect(u.ratePreset).toBe(-1);
  });

  it('ignores knobs while the unit has no effect', () => {
    fx.setFxEffect('fx1', null);
    h.counts.emit = 0;
    fx.setFxParam('fx1', 0, 1);
    expect([h.sent.length, h.counts.emit]).toEqual([0, 0]);
  });

  it('exposes the laws at their ends', () => {
    expect([reverbTime(0), reverbTime(1), reverbFeedback(0.5), reverbDamping(1)]).toEqual([0.03, 0.45, 0.675, 600]);
    expect(echoBeats(0.5)).toBeCloseTo(0.3536, 4);
    expect(chorusRatePosition(2)).toBeCloseTo(0.7317, 4);
    expect(stutterRepeats(NaN)).toBe(1);
  });
});

describe('echo time', () => {
  it.each([
    [0.5, 120, 0.1768],
    [1, 60, 1.5], // 2 beats at 60 BPM is capped
    [0, 180, 0.03], // 1/16 beat at 180 BPM is raised
  ])('TIME %s at %s BPM is %s s', (x, bpm, seconds) => {
    withTempo(0, bpm);
    const u = fx.fxSection('fx1');
    fx.setFxDeck('fx1', 'deck-1', true);
    u.params.echo[0] = x;
    expect(fx.fxEchoTime(u)).toBeCloseTo(seconds, 4);
  });

  it('takes the tempo from the unit decks, then the lead deck, then 120', () => {
    const u = fx.fxSection('fx1');
    expect(fx.fxTempoBpm(u)).toBe(120);
    const lead = withTempo(1, 100);
    h.host.master = 'deck-2';
    expect(fx.fxTempoBpm(u)).toBe(100);
    lead.setRate(1.5);
    expect(fx.fxTempoBpm(u)).toBe(150);
    fx.setFxDeck('fx1', 'deck-1', true); // deck 1 has no track: skipped
    expect(fx.fxTempoBpm(u)).toBe(150);
    withTempo(0, 128);
    expect(fx.fxTempoBpm(u)).toBe(128);
  });

  it('re-sends echo times that moved with the tempo', () => {
    fx.setFxEffect('fx1', 'echo');
    h.take();
    fx.refreshFxTimes();
    expect(h.sent).toEqual([]);
    withTempo(0, 60);
    fx.setFxDeck('fx1', 'deck-1', true);
    expect(h.take()).toEqual([['fx1', 'time', echoBeats(0.5)]]);
  });
});

describe('TAP', () => {
  it('sets the echo time from two presses and starts over after', () => {
    fx.setFxEffect('fx1', 'echo');
    const u = fx.fxSection('fx1');
    h.take();
    h.clock.now = 10;
    fx.fxButton('fx1', 'tap');
    expect(h.sent).toEqual([]);
    h.clock.now = 10.5;
    fx.fxButton('fx1', 'tap');
    expect(u.params.echo[0]).toBeCloseTo(0.8, 12);
    const sent = h.take();
    expect(sent.map(([n, p]) => [n, p])).toEqual([['fx1', 'time']]);
    expect(sent[0]![2]).toBeCloseTo(0.5, 12);
    h.clock.now = 11.5;
    fx.fxButton('fx1', 'tap');
    expect(h.sent).toEqual([]);
  });

  it('averages up to four presses and forgets presses older than 3 s', () => {
    fx.setFxEffect('fx1', 'echo');
    const u = fx.fxSection('fx1');
    u.taps = [0, 5.4, 5.8]; // 0 is too old by the next press
    h.clock.now = 6.2;
    fx.fxTap(u);
    // Mean of 0.4 s intervals at 120 BPM: 0.8 beats.
    expect(echoBeats(u.params.echo[0])).toBeCloseTo(0.8, 9);
    expect(u.taps).toEqual([]);
  });

  it('clamps slow taps to 3 s and the echo to 2 beats', () => {
    fx.setFxEffect('fx1', 'echo');
    const u = fx.fxSection('fx1');
    u.taps = [0];
    h.clock.now = 2.9;
    fx.fxTap(u);
    expect(u.params.echo[0]).toBe(1); // 2.9 s at 120 BPM is 5.8 beats, capped at 2
    expect(u.lastEchoTime).toBe(1);
  });
});

describe('buttons', () => {
  it('ignores a button of another effect entirely', () => {
    fx.setFxEffect('fx1', 'echo');
    h.counts.emit = 0;
    fx.fxButton('fx1', 'freeze');
    expect([h.sent.length, h.counts.emit, fx.fxSection('fx1').freeze]).toEqual([0, 0, false]);
    fx.fxButton('fx1', 'no-such-button');
    expect(h.counts.emit).toBe(1);
  });

  it('cycles the reverb size presets from custom to ROOM and wraps', () => {
    const u = fx.fxSection('fx1');
    u.sizePreset = -1;
    fx.fxButton('fx1', 'size');
    expect([u.sizePreset, u.params.reverb[0], u.params.reverb[1]]).toEqual([0, 0.15, 0.7]);
    fx.fxButton('fx1', 'size');
    fx.fxButton('fx1', 'size');
    expect(u.sizePreset).toBe(2);
    fx.fxButton('fx1', 'size');
    expect(u.sizePreset).toBe(0);
    fx.setFxParam('fx1', 0, 0.5);
    expect(u.sizePreset).toBe(-1);
  });

  it('freezes the reverb and holds its feedback while frozen', () => {
    fx.fxButton('fx1', 'freeze');
    expect(h.take()).toEqual([
      ['fx1', 'freeze', 1],
      ['fx1', 'feedback', 0.995],
    ]);
    fx.setFxParam('fx1', 1, 1);
    expect(h.take()).toEqual([['fx1', 'damping', 600]]);
    fx.fxButton('fx1', 'freeze');
    expect(h.take()).toEqual([
      ['fx1', 'freeze', 0],
      ['fx1', 'feedback', 0.5],
    ]);
  });

  it('holds the echo: FEED and invert send nothing until released', () => {
    fx.setFxEffect('fx1', 'echo');
    fx.fxButton('fx1', 'hold');
    expect(h.take().at(-1)).toEqual(['fx1', 'feedback', 0.98]);
    fx.setFxParam('fx1', 1, 1);
    fx.fxButton('fx1', 'invert');
    expect(h.take()).toEqual([]);
    fx.fxButton('fx1', 'hold');
    expect(h.take()).toEqual([['fx1', 'feedback', -0.85]]);
  });

  it('steps the chorus rate presets, free and synced', () => {
    fx.setFxEffect('fx1', 'chorus');
    const u = fx.fxSection('fx1');
    h.take();
    fx.fxButton('fx1', 'rate'); // MED → FAST
    expect(h.take()).toEqual([['fx1', 'lfoRate', 5]]);
    fx.fxButton('fx1', 'sync');
    expect(h.take().map(([, p]) => p)).toEqual(['lfoBeats', 'lfoRate']);
    u.ratePreset = -1;
    fx.fxButton('fx1', 'rate'); // custom → the first synced cycle: 1 beat
    expect(u.params.chorus[0]).toBe(0);
    expect(h.take()).toEqual([
      ['fx1', 'lfoBeats', 1],
      ['fx1', 'lfoRate', 2],
    ]);
  });

  it('cycles the stutter resolution and sends its gate length', () => {
    fx.setFxEffect('fx1', 'stutter');
    const u = fx.fxSection('fx1');
    h.take();
    fx.fxButton('fx1', 'res');
    expect(u.resPreset).toBe(0);
    expect(h.take()).toEqual([
      ['fx1', 'sub', 1],
      ['fx1', 'time', 0.525],
    ]);
    fx.fxButton('fx1', 'hold');
    expect(h.take()).toEqual([['fx1', 'hold', 1]]);
  });
});

describe('tempo grid', () => {
  it('is null without a playing deck with a tempo, and follows the lead deck first', () => {
    expect(fx.fxGrid()).toBeNull();
    withTempo(0, 120); // loaded but stopped
    expect(fx.fxGrid()).toBeNull();
    withTempo(1, 100, true);
    expect(fx.fxGrid()).toEqual({ bpm: 100, sourceId: 'deck-2:source', anchorTime: 0.1, anchorBeat: 0 });
    h.host.decks[0]!.play();
    expect(fx.fxGrid()?.sourceId).toBe('deck-1:source');
    h.host.master = 'deck-2';
    expect(fx.fxGrid()?.sourceId).toBe('deck-2:source');
  });

  it('sends a grid to tempo-locked units only when it changes', () => {
    withTempo(0, 120, true);
    fx.setFxEffect('fx2', 'stutter');
    fx.refreshFxGrids();
    fx.refreshFxGrids();
    expect(h.grids).toEqual([['fx2', { bpm: 120, sourceId: 'deck-1:source', anchorTime: 0.1, anchorBeat: 0 }]]);
    fx.forgetFxGrids();
    fx.refreshFxGrids();
    expect(h.grids).toHaveLength(2);
    h.host.decks[0]!.pause();
    fx.refreshFxGrids();
    expect(h.grids.at(-1)).toEqual(['fx2', null]);
  });

  it('compares grids field by field', () => {
    const g = { bpm: 120, sourceId: 'deck-1:source', anchorTime: 0.1, anchorBeat: 0 };
    expect(fx.gridEqual(null, null)).toBe(true);
    expect(fx.gridEqual(g, null)).toBe(false);
    expect(fx.gridEqual(g, { ...g })).toBe(true);
    expect(fx.gridEqual(g, { ...g, anchorTime: 0.2 })).toBe(false);
  });
});

describe('node specification and snapshot', () => {
  it('is inert without an effect', () => {
    fx.setFxEffect('fx1', null);
    expect(fx.fxSpec(fx.fxSection('fx1'))).toEqual({
      kind: 'effect',
      id: 'fx1',
      effect: null,
      level: 0,
      time: 0,
      feedback: 0,
      toneHz: 18000,
      toneType: 'lowpass',
      dampingHz: 0,
      freeze: false,
      shimmer: false,
      sendGate: false,
      wide: false,
      filter: false,
      lfoRate: 0,
      lfoAmp: 0,
      lfoBeats: 0,
      sub: 0,
      repeat: 0,
    });
  });

  it.each(['reverb', 'echo', 'chorus', 'stutter'] as const)('describes %s with finite numbers only', (effect) => {
    fx.setFxEffect('fx1', effect);
    const spec = fx.fxSpec(fx.fxSection('fx1'));
    expect(spec.effect).toBe(effect);
    expect(spec.sendGate).toBe(true);
    expect(findNonFinite(spec)).toBeNull();
  });

  it('gives the synced chorus rate from the grid or 120 BPM', () => {
    fx.setFxEffect('fx1', 'chorus');
    const u = fx.fxSection('fx1');
    fx.fxButton('fx1', 'sync');
    u.params.chorus[0] = 0;
    expect(fx.fxSnapshot(u).chorusRateHz).toBe(2);
    expect(fx.fxSpec(u)).toMatchObject({ lfoBeats: 1, lfoRate: 2, time: 0.012, feedback: 0.35 });
    u.lastGrid = { bpm: 90, sourceId: 'deck-1:source', anchorTime: 0, anchorBeat: 0 };
    expect(fx.fxSnapshot(u).chorusRateHz).toBe(1.5);
  });

  it('publishes copies', () => {
    const u = fx.fxSection('fx1');
    fx.setFxDeck('fx1', 'deck-2', true);
    const snap = fx.fxSnapshot(u);
    snap.params.reverb[0] = 1;
    expect(u.params.reverb[0]).toBe(0.45);
    expect(snap.decks).toEqual(['deck-2']);
    expect(snap.echoTime).toBe(0);
  });
});
