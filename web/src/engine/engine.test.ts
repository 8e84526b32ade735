import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackendEvent } from './backend';
import { DjEngine } from './engine';
import { learnLead, syncLandingPosition } from './sync';
import { makeTrack, recordingBackend } from './test-fixtures';
import type { LoadedTrack, TrackAnalysis } from './types';

function engineWith(native = true, deckCount = 2) {
  const b = recordingBackend(native);
  const engine = new DjEngine({ backend: b.backend, deckCount });
  engine.start();
  return { engine, ...b };
}

/** A 120 BPM track (beat 0.5 s) with sections every 8 s. */
function sectioned(duration = 64): LoadedTrack {
  const t = makeTrack(duration, 120);
  const a = t.analysis!;
  a.sections = [];
  for (let s = 0; s < duration; s += 8) a.sections.push({ start: s, end: Math.min(duration, s + 8), kind: 'verse', confidence: 1 });
  t.audio = { sampleRate: 48000, channels: [new Float32Array(4)], duration };
  return t;
}

function telemetry(position: number, at: number, sourceId = 'deck-1:source'): BackendEvent {
  return { type: 'telemetry', entries: [{ sourceId, position, level: 0.5, at }], masterLevel: 0.25 };
}

describe('graph', () => {
  it.each([
    [2, 17, 19, 7],
    [4, 29, 31, 9],
  ])('with %i decks and default routes has %i nodes, %i edges and %i outputs', (decks, nodes, edges, outputs) => {
    const { graphs } = engineWith(true, decks);
    const g = graphs[0]!;
    expect([g.nodes.length, g.edges.length, g.outputs.length, g.inputs.length]).toEqual([nodes, edges, outputs, 0]);
  });

  it('in external-mixer mode feeds the master from "mix:in" and a deck output only when routed', () => {
    const { engine, graphs } = engineWith();
    engine.setIORoute('deck-2:out', { device: 'card', channels: { left: 2, right: 3 } });
    engine.setIORoute('mix:in', { device: 'card', channels: { left: 0, right: 1 } });
    const g = graphs.at(-1)!;
    expect(g.edges.filter(([, to]) => to === 'master').map(([from]) => from)).toEqual(['fx1', 'fx2', 'mix:in']);
    expect(g.edges).toContainEqual(['deck-2:volume', 'deck-2:out']);
    expect(g.edges.some(([from, to]) => from === 'deck-1:volume' && to === 'deck-1:out')).toBe(false);
    expect(g.inputs.map((i) => i.id)).toEqual(['mix:in']);
  });

  it('sends a pre-fader effect send from the filter and lists an unrouted live input', () => {
    const { engine, graphs } = engineWith();
    engine.setFxDeck('fx1', 'deck-1', true);
    engine.setFxPre('fx1', true);
    engine.setDeckSource('deck-2', 'input');
    const g = graphs.at(-1)!;
    expect(g.edges).toContainEqual(['deck-1:filter', 'fx1']);
    expect(g.nodes.find((n) => n.id === 'deck-2:source')).toMatchObject({ buffer: null, input: 'deck-2:in' });
    expect(g.inputs.map((i) => [i.id, i.device])).toEqual([['deck-2:in', 'none']]);
  });

  it('keeps the identity of unchanged hot-cue arrays across snapshots', () => {
    const { engine } = engineWith();
    engine.loadTrack('deck-1', sectioned());
    const a = engine.snapshot().decks[0]!;
    const b = engine.snapshot().decks[0]!;
    expect(b.hotCues).toBe(a.hotCues);
    engine.setHotCue('deck-1', 2, 4);
    const c = engine.snapshot().decks[0]!;
    expect(c.hotCues).not.toBe(a.hotCues);
    expect(c.hotCueColors).toBe(a.hotCueColors);
  });
});

describe('quantised jumps', () => {
  let t: ReturnType<typeof engineWith>;
  const playAt = (position: number) => {
    t.engine.loadTrack('deck-1', sectioned());
    t.engine.play('deck-1');
    t.send(telemetry(position, t.backend.now()));
    t.clear();
  };

  it('waits for the next beat with one seek at beat on the native engine', () => {
    t = engineWith(true);
    playAt(10.15); // 0.3 beats after the beat at 10
    t.engine.jumpToSection('deck-1', 1);
    expect(t.named('seekAtBeat')).toEqual([['seekAtBeat', 'deck-1:source', 16, 10.5, 0.5]]);
    expect(t.named('seek')).toEqual([]);
  });

  it('jumps at once within a millisecond of a beat', () => {
    t = engineWith(true);
    playAt(10.0005);
    t.engine.jumpToSection('deck-1', 1);
    expect(t.named('seek')).toEqual([['seek', 'deck-1:source', 16, 'now']]);
  });

  it('on a back end without seeks at beats launches the jump when telemetry reaches the beat', () => {
    t = engineWith(false);
    playAt(10.15);
    t.engine.jumpToSection('deck-1', 1);
    expect(t.named('seek')).toEqual([]);
    t.advance(0.3);
    t.send(telemetry(10.45, t.backend.now()));
    expect(t.named('seek')).toEqual([]);
    t.send(telemetry(10.5, t.backend.now()));
    expect(t.named('seek')).toHaveLength(1);
    expect(t.named('seek')[0]![2]).toBeCloseTo(16, 9);
  });

  it.each([
    [1.2, [24, 16]],
    [5, [24, 24]],
  ])('two back presses %s beats apart land on %j', (beats, landings) => {
    t = engineWith(true);
    t.engine.loadTrack('deck-1', sectioned());
    t.engine.getDeck('deck-1').setLoopQuantizeMode('off');
    t.engine.play('deck-1');
    t.send(telemetry(27, t.backend.now()));
    t.clear();
    t.engine.jumpToSection('deck-1', -1);
    t.advance(beats * 0.5);
    t.send(telemetry(24 + beats * 0.5, t.backend.now()));
    t.engine.jumpToSection('deck-1', -1);
    expect(t.named('seek').map((c) => c[2])).toEqual(landings);
  });
});

describe('sync', () => {
  it('lands the follower so that its next line comes with the lead\'s', () => {
    // Lead 0.25 s before its line, follower 0.1 s before its own: 0.15 s earlier.
    expect(syncLandingPosition(9.75, 19.9, [10], [20], 1, 1)).toBeCloseTo(19.75, 12);
    // A negative landing takes the next-but-one line.
    expect(syncLandingPosition(9.5, 0, [10], [0.2, 1.2], 1, 1)).toBeCloseTo(0.7, 12);
  });

  it('learns the lead: 0.032, then 0.012 gives 0.024; 0.3 is ignored', () => {
    const first = learnLead(null, 0.032);
    expect(first).toBe(0.032);
    expect(learnLead(first, 0.012)).toBeCloseTo(0.024, 12);
    expect(learnLead(first, 0.3)).toBe(0.032);
  });

  it('learns the lead from a seek that shows up in telemetry', () => {
    const t = engineWith(false);
    t.engine.loadTrack('deck-1', sectioned());
    t.engine.play('deck-1');
    t.send(telemetry(5, 10));
    t.engine.seek('deck-1', 20);
    t.send(telemetry(5.016, 10.016)); // not shown yet
    expect(t.engine.learnedLead).toBeNull();
    t.send(telemetry(20.002, 10.05)); // passed 20 at 10.048
    expect(t.engine.learnedLead).toBeCloseTo(0.048, 9);
  });

  it('follows the lead\'s tempo, holds a rate above 2 at 2 and aligns through the engine', () => {
    const t = engineWith(true);
    t.engine.loadTrack('deck-1', makeTrack(60, 128));
    t.engine.loadTrack('deck-2', makeTrack(60, 120));
    t.engine.setMaster('deck-1');
    t.engine.play('deck-1');
    t.engine.play('deck-2');
    t.clear();
    t.engine.toggleSync('deck-2');
    expect(t.engine.getDeck('deck-2').rate).toBeCloseTo(128 / 120, 12);
    expect(t.named('alignGrid')).toHaveLength(1);
    t.engine.setOriginalBpm('deck-2', 60);
    expect(t.engine.getDeck('deck-2').rate).toBe(2);
    expect(t.engine.getDeck('deck-2').synced).toBe(true);
    t.engine.getDeck('deck-2').setRate(1.1);
    expect(t.engine.getDeck('deck-2').synced).toBe(false);
  });

  it('hands the lead to the first playing synced deck when its track ends', () => {
    const t = engineWith(true, 4);
    for (const id of ['deck-1', 'deck-2', 'deck-3']) {
      t.engine.loadTrack(id, makeTrack(60, 120));
      t.engine.play(id);
    }
    t.engine.setMaster('deck-1');
    t.engine.toggleSync('deck-3');
    t.send({ type: 'source-ended', sourceId: 'deck-1:source' });
    expect(t.engine.master).toBe('deck-3');
  });

  it('moves the follower by the phase difference and lets the engine correct the rest', () => {
    const t = engineWith(true);
    t.engine.loadTrack('deck-1', makeTrack(60, 120));
    t.engine.loadTrack('deck-2', makeTrack(60, 120));
    t.engine.setMaster('deck-1');
    t.send({
      type: 'telemetry',
      entries: [
        { sourceId: 'deck-1:source', position: 4.5, level: 0, at: 10 },
        { sourceId: 'deck-2:source', position: 8.6, level: 0, at: 10 },
      ],
      masterLevel: 0,
    });
    t.clear();
    t.engine.alignPhase('deck-2', 0, 'bar');
    const [rel] = t.named('seekRelative');
    expect(rel![2]).toBeCloseTo(-0.1, 9);
    expect(t.named('phaseAlignTo')).toEqual([
      [
        'phaseAlignTo',
        { targetId: 'deck-2:source', refId: 'deck-1:source', deltaCells: 0, targetCell: 2, targetCellStart: 0, refCell: 2, refCellStart: 0 },
      ],
    ]);
  });
});

describe('events', () => {
  let t: ReturnType<typeof engineWith>;
  beforeEach(() => {
    t = engineWith(true);
    t.engine.loadTrack('deck-1', sectioned());
  });

  it('keeps the last position when the engine reported none and copies a lone level to both sides', () => {
    t.send(telemetry(3, 10));
    t.send({ type: 'telemetry', entries: [{ sourceId: 'deck-1:source', position: null, level: 0.7, at: 11 }], masterLevel: 0 });
    const d = t.engine.getDeck('deck-1');
    expect([d.position, d.positionAt, d.levelL, d.levelR]).toEqual([3, 10, 0.7, 0.7]);
  });

  it('logs a failing back-end call and keeps the model change', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    t.backend.setParam = () => {
      throw new Error('gone');
    };
    t.engine.getDeck('deck-1').setRate(1.05);
    expect(t.engine.getDeck('deck-1').rate).toBe(1.05);
    expect(error.mock.calls[0]![0]).toBe('[morva] backend setRate(deck-1, 1.05) failed:');
    error.mockRestore();
  });

  it('refuses unknown deck ids', () => {
    expect(() => t.engine.play('deck-9')).toThrow('Unknown deck: deck-9');
  });
});

describe('analysis edits', () => {
  // The views compare a deck's analysis by identity: every edit must leave a new record on the
  // deck (its snapshot showing it) and the one a reader already holds as it was.
  it.each([
    ['a corrected tempo', (e: DjEngine) => e.setOriginalBpm('deck-1', 128), (a: TrackAnalysis) => [a.bpm, a.beatGrid[1]]],
    ['the grid aligned at the playhead', (e: DjEngine) => (e.seek('deck-1', 10.1), e.alignGridAtPlayhead('deck-1')), (a: TrackAnalysis) => [a.beatGrid[20], a.downbeats[0]]],
    ['a section kind', (e: DjEngine) => e.setSectionKind('deck-1', 2, 'drop'), (a: TrackAnalysis) => [a.sections?.[2]?.kind, a.sections?.[1]?.kind]],
  ])('%s', (_, edit, shown) => {
    const { engine } = engineWith();
    engine.loadTrack('deck-1', sectioned());
    const before = engine.snapshot().decks[0]!.track!.analysis!;
    const seen = shown(before);
    edit(engine);
    const after = engine.snapshot().decks[0]!.track!.analysis!;
    expect(after).not.toBe(before);
    expect(shown(before)).toEqual(seen);
    expect(shown(after)).not.toEqual(seen);
    expect(engine.getDeck('deck-1').analysis).toBe(after);
  });
});

describe('publication', () => {
  it('a hold publishes the changes made meanwhile as one snapshot of the last state, at its release', () => {
    const { engine } = engineWith();
    const seen: number[] = [];
    engine.subscribe((s) => seen.push(s.master.gain));
    seen.length = 0;
    const release = engine.hold();
    const inner = engine.hold();
    engine.setMasterGain(0.2);
    engine.setMasterGain(0.4);
    inner();
    expect(seen).toEqual([]);
    release();
    release(); // a second call changes nothing
    expect(seen).toEqual([0.4]);
    engine.hold()(); // nothing changed: nothing to publish
    engine.setMasterGain(0.6);
    expect(seen).toEqual([0.4, 0.6]);
  });

  const at = (position: number, level: number, masterLevel: number, at = 10): Extract<BackendEvent, { type: 'telemetry' }> => ({
    type: 'telemetry',
    entries: [{ sourceId: 'deck-1:source', position, level, at }],
    masterLevel,
  });
  it.each<[string, BackendEvent, boolean]>([
    ['the same report later', at(3, 0.5, 0.25, 26), false],
    ['a moved position', at(3.01, 0.5, 0.25), true],
    ['another deck level', at(3, 0.4, 0.25), true],
    ['another master level', at(3, 0.5, 0.3), true],
    ['a deck level on one side', { ...at(3, 0.5, 0.25), entries: [{ sourceId: 'deck-1:source', position: 3, level: 0.5, levelL: 0.6, at: 10 }] }, true],
    ['a master level on one side', { ...at(3, 0.5, 0.25), masterLevelR: 0.1 }, true],
    ['an unknown source', { ...at(3, 0.5, 0.25), entries: [{ sourceId: 'deck-9:source', position: 1, level: 1, at: 10 }] }, false],
  ])('after a telemetry report, %s publishes: %s', (_name, next, published) => {
    const t = engineWith();
    t.engine.loadTrack('deck-1', sectioned());
    t.send(at(3, 0.5, 0.25));
    let seen = 0;
    t.engine.subscribe(() => (seen += 1));
    seen = 0;
    t.send(next);
    expect(seen).toBe(published ? 1 : 0);
  });

  it('a report publishes a model change that the audio heard and no publication followed (a rate set on the deck)', () => {
    const t = engineWith();
    t.engine.loadTrack('deck-1', sectioned());
    t.send(at(3, 0.5, 0.25));
    const rates: number[] = [];
    t.engine.subscribe((s) => rates.push(s.decks[0]!.rate));
    rates.length = 0;
    t.engine.getDeck('deck-1').setRate(1.05);
    t.send(at(3, 0.5, 0.25));
    t.send(at(3, 0.5, 0.25));
    expect(rates).toEqual([1.05]);
  });
});
