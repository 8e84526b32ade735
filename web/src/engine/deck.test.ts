import { beforeEach, describe, expect, it } from 'vitest';
import { DeckModel } from './deck';
import { findNonFinite } from './wire';
import { makeTrack, recordingDispatcher } from './test-fixtures';

let d: ReturnType<typeof recordingDispatcher>;
let deck: DeckModel;

function loaded(duration = 60, bpm = 120, options = {}) {
  deck.loadTrack(makeTrack(duration, bpm, options));
  d.take();
  return deck;
}

beforeEach(() => {
  d = recordingDispatcher();
  deck = new DeckModel('deck-1', d);
});

describe('loading', () => {
  it('loads a track stopped and keeps the channel settings', () => {
    deck.setRate(1.1);
    deck.setHotCueColor(2, 9);
    d.take();
    deck.loadTrack(makeTrack(60));
    expect(deck.state).toBe('stopped');
    expect(deck.rate).toBe(1.1);
    expect(deck.hotCueColors[2]).toBe(9);
    expect(d.take()).toEqual([['applyGraph']]);
  });

  it('pauses a playing deck before loading another track and resets its playhead', () => {
    loaded().play();
    deck.seek(30);
    deck.setLoop({ start: 31, end: 32 });
    deck.setKeyShift(3);
    deck.setHotCue(0, 5);
    d.take();
    deck.loadTrack(makeTrack(90));
    expect(d.take()).toEqual([['setPlaying', 'deck-1', false, 'now'], ['applyGraph']]);
    expect([deck.position, deck.loop, deck.keyShift, deck.hotCues[0]]).toEqual([0, null, 0, null]);
  });

  it('unloads to empty with silent meters', () => {
    loaded().applyTelemetry(3, 0.5, 0.4, 0.6, 1);
    deck.unloadTrack();
    expect([deck.state, deck.track, deck.level, deck.levelL, deck.levelR]).toEqual(['empty', null, 0, 0, 0]);
  });
});

describe('transport', () => {
  it.each([
    [60, 0], // parked at the end: restart
    [59.995, 0], // within 0.01 s of the end: restart
    [59.99, 0],
    [59.98, 59.98],
    [12, 12],
  ])('play from %s starts at %s', (at, from) => {
    loaded(60);
    deck.seek(at);
    d.take();
    deck.play();
    expect(deck.position).toBe(from);
    expect(deck.state).toBe('playing');
    const restart = from !== at ? [['seek', 'deck-1', 0, 'now']] : [];
    expect(d.take()).toEqual([...restart, ['setPlaying', 'deck-1', true, 'now']]);
  });

  it('plays nothing without a track', () => {
    deck.play();
    expect(deck.state).toBe('empty');
    expect(d.calls).toEqual([]);
  });

  it('clears a loop on a seek more than 1 ms past its end and keeps it otherwise', () => {
    loaded(60);
    deck.setLoop({ start: 10, end: 12 });
    d.take();
    deck.seek(12.001);
    expect(deck.loop).not.toBeNull();
    deck.seek(5);
    expect(deck.loop).not.toBeNull();
    d.take();
    deck.seek(12.01);
    expect(deck.loop).toBeNull();
    expect(d.take()).toEqual([
      ['setLoop', 'deck-1', null, 'now'],
      ['seek', 'deck-1', 12.01, 'now'],
    ]);
  });

  it('clamps seeks to the track and sends relative seeks with the unclamped delta', () => {
    loaded(60);
    deck.seek(90);
    expect(deck.position).toBe(60);
    deck.seekRelative(-100);
    expect(deck.position).toBe(0);
    expect(d.take()).toEqual([
      ['seek', 'deck-1', 60, 'now'],
      ['seekRelative', 'deck-1', -100, 'now'],
    ]);
  });

  it('ignores NaN moves instead of sending them', () => {
    loaded(60);
    deck.seek(10);
    d.take();
    deck.seek(NaN);
    deck.seekRelative(NaN);
    deck.setRate(NaN);
    deck.setGain(NaN);
    deck.setVolume(NaN);
    deck.setEq('low', NaN);
    deck.setKeyShift(NaN);
    expect(d.calls).toEqual([]);
    expect(findNonFinite([deck.sourceSpec(), deck.channelSpecs()])).toBeNull();
  });

  it('parks at the end when the source ends, unless a loop runs', () => {
    loaded(60).play();
    deck.setLoop({ start: 1, end: 2 });
    deck.handleEnded();
    expect(deck.state).toBe('playing');
    deck.setLoop(null);
    deck.parkDeferredJump(30, 29);
    deck.handleEnded();
    expect([deck.state, deck.position, deck.pendingHotCue]).toEqual(['stopped', 60, null]);
  });
});

describe('telemetry and prediction', () => {
  it('predicts across a loop wrap', () => {
    loaded(60).play();
    deck.setLoop({ start: 10, end: 12 });
    deck.applyTelemetry(11.5, 0.2, 0.2, 0.2, 100);
    expect(deck.predictedPosition(101)).toBeCloseTo(10.5, 12);
    // Several wraps: 11.5 + 5 = 16.5 → 10 + (6.5 mod 2)
    expect(deck.predictedPosition(105)).toBeCloseTo(10.5, 12);
  });

  it('follows the rate, caps at the end and stands still when stopped', () => {
    loaded(60).play();
    deck.setRate(1.5);
    deck.applyTelemetry(20, 0, 0, 0, 10);
    expect(deck.predictedPosition(12)).toBeCloseTo(23, 12);
    expect(deck.predictedPosition(9)).toBe(20); // a clock behind the report adds nothing
    expect(deck.predictedPosition(100)).toBe(60);
    deck.applyTelemetry(20, 0, 0, 0, null);
    expect(deck.predictedPosition(12)).toBe(20);
    deck.pause();
    deck.applyTelemetry(20, 0, 0, 0, 10);
    expect(deck.predictedPosition(12)).toBe(20);
  });

  it('drops a pending hot cue on telemetry while stopped', () => {
    loaded();
    deck.parkDeferredJump(4, 3);
    deck.applyTelemetry(1, 0, 0, 0, 1);
    expect(deck.pendingHotCue).toBeNull();
  });
});

describe('hot cues', () => {
  it('marks an empty slot and returns null', () => {
    loaded(60);
    deck.seek(10.1);
    d.take();
    expect(deck.goHotCue(0)).toBeNull();
    expect(deck.hotCues[0]).toBe(10); // snapped to the beat
    expect(d.calls).toEqual([]);
  });

  it('defers a quantised jump to the next beat and sends nothing', () => {
    loaded(60);
    deck.setHotCue(1, 20);
    deck.play();
    deck.seek(10.1); // a fifth of a beat past the beat at 10 s
    d.take();
    expect(deck.goHotCue(1)).toBeCloseTo(10.5, 12);
    expect(deck.pendingHotCue).toEqual({ at: 20, loop: null });
    expect(d.calls).toEqual([]);
    deck.applyTelemetry(10.4, 0, 0, 0, 1);
    expect(deck.duePendingHotCue()).toBeNull();
    deck.applyTelemetry(10.4995, 0, 0, 0, 1);
    expect(deck.duePendingHotCue()).toEqual({ at: 20, loop: null });
    expect(deck.pendingHotCue).toBeNull();
  });

  it('jumps at once on the beat, when stopped or without quantise', () => {
    loaded(60);
    deck.setHotCue(1, 20);
    deck.play();
    deck.seek(10.0005);
    d.take();
    expect(deck.goHotCue(1)).toBeNull();
    expect(d.take()).toEqual([['seek', 'deck-1', 20, 'now']]);
    deck.setLoopQuantize(false);
    deck.seek(10.2);
    d.take();
    expect(deck.goHotCue(1)).toBeNull();
    expect(deck.position).toBe(20);
  });

  it('carries the loop of a hot cue', () => {
    loaded(60);
    deck.setLoop({ start: 8, end: 10 });
    deck.seek(9);
    deck.setHotCueAtPlayhead(3); // inside the loop: the cue goes to its start
    deck.setLoop(null);
    deck.seek(30);
    d.take();
    expect(deck.hotCues[3]).toBe(8);
    deck.goHotCue(3);
    expect(d.take()).toEqual([
      ['setLoop', 'deck-1', { start: 8, end: 10 }, 'now'],
      ['seek', 'deck-1', 8, 'now'],
    ]);
    expect(deck.loop).toEqual({ start: 8, end: 10 });
  });

  it('resets label and colour when a slot is cleared, and a recolour clears the kind', () => {
    loaded();
    deck.setHotCue(2, 5);
    deck.setHotCueLabel(2, 'drop');
    deck.setHotCueColor(2, 12);
    deck.setHotCueKind(2, 'drop');
    deck.setHotCueColor(2, 13);
    expect(deck.hotCueKinds[2]).toBeNull();
    deck.clearHotCue(2);
    expect([deck.hotCues[2], deck.hotCueLabels[2], deck.hotCueColors[2]]).toEqual([null, null, 3]);
  });

  it.each([
    ['  Intro  ', 'Intro'],
    ['   ', null],
    [null, null],
    ['x'.repeat(256), 'x'.repeat(256)],
    ['x'.repeat(300), 'keep'],
    ['two\nlines', 'keep'],
    ['cr\rhere', 'keep'],
    [42, 'keep'],
  ])('label %j gives %j', (text, want) => {
    deck.setHotCueLabel(0, 'keep');
    deck.setHotCueLabel(0, text);
    expect(deck.hotCueLabels[0]).toBe(want);
  });

  it.each([-1, 8, 1.5, NaN])('ignores slot %s', (slot) => {
    loaded();
    deck.setHotCue(slot, 5);
    deck.setHotCueColor(slot, 4);
    deck.setHotCueLabel(slot, 'x');
    expect(deck.goHotCue(slot)).toBeNull();
    expect(deck.hotCuesSnapshot).toEqual(new Array(8).fill(null));
  });

  it.each([0, 17, 2.5, NaN])('ignores colour %s', (colour) => {
    deck.setHotCueColor(0, colour);
    expect(deck.hotCueColors[0]).toBe(1);
  });

  it('replaces snapshot arrays exactly when a slot changes, never changing them', () => {
    loaded();
    const cues = deck.hotCuesSnapshot;
    const labels = deck.hotCueLabelsSnapshot;
    const colors = deck.hotCueColorsSnapshot;
    deck.setHotCue(0, 5);
    expect(deck.hotCuesSnapshot).not.toBe(cues);
    expect(cues[0]).toBeNull();
    expect(deck.hotCueLabelsSnapshot).toBe(labels);
    expect(deck.hotCueColorsSnapshot).toBe(colors);
    const after = deck.hotCuesSnapshot;
    deck.setHotCue(0, 5); // unchanged
    expect(deck.hotCuesSnapshot).toBe(after);
    deck.setHotCueLabel(0, 'a');
    expect(deck.hotCueLabelsSnapshot).not.toBe(labels);
    expect(labels[0]).toBeNull();
    expect(Object.isFrozen(after)).toBe(true);
    expect(() => {
      (after as (number | null)[])[0] = 1;
    }).toThrow();
    deck.resetHotCues();
    expect(after[0]).toBe(5);
    expect(deck.hotCuesSnapshot[0]).toBeNull();
  });
});

describe('pre-trigger', () => {
  it('keeps the action shown after the target is taken, until cancelled', () => {
    loaded().play();
    deck.armPhrasePreTrigger({ at: 40, loop: null }, 32, { kind: 'phrase' });
    deck.applyTelemetry(31.9, 0, 0, 0, 1);
    expect(deck.duePhrasePreTrigger()).toBeNull();
    expect(deck.takePhrasePreTrigger()).toEqual({ at: 40, loop: null });
    expect(deck.phrasePreAction).toEqual({ kind: 'phrase' });
    deck.seek(3);
    expect(deck.phrasePreAction).toBeNull();
  });
});

describe('loops', () => {
  it('arms a loop of any length but stores at most 64 beats', () => {
    loaded(600);
    deck.seek(10.2);
    deck.armLoop(128);
    expect(deck.loop).toEqual({ start: 10, end: 74 });
    expect(deck.loopLength).toBe(64);
  });

  it('caps a loop at the end of the track', () => {
    loaded(60);
    deck.seek(59);
    deck.armLoop(8);
    expect(deck.loop).toEqual({ start: 59, end: 60 });
    expect(deck.shiftLoop(1)).toBe(0);
  });

  it('counts a rounding-error move of a loop at the track end as none, at any tempo', () => {
    let moved = 0;
    for (let i = 0; i < 2000; i++) {
      const bpm = 60 + ((i * 7919) % 12000) / 100;
      const duration = 1 + ((i * 104729) % 900) / 100;
      deck = new DeckModel('deck-1', recordingDispatcher());
      deck.loadTrack(makeTrack(duration, bpm));
      // A loop from an early beat cut at the track's end: its length is a rounded difference.
      const start = Math.min(((i % 7) + 1) * (60 / bpm) * 0.37, duration / 2);
      deck.setLoop({ start, end: duration });
      const before = deck.loop!;
      if (deck.shiftLoop(1) !== 0 || deck.loop !== before) moved++;
    }
    expect(moved).toBe(0);
  });

  it('shifts and scales the loop', () => {
    loaded(60);
    deck.seek(10);
    deck.armLoop(4); // 10..12
    expect(deck.shiftLoop(2)).toBe(4);
    expect(deck.loop).toEqual({ start: 14, end: 16 });
    expect(deck.shiftLoop(-100)).toBe(-14);
    deck.seek(0.5);
    deck.scaleLoop(0.5); // playhead inside: from the loop start, 2 beats
    expect(deck.loop).toEqual({ start: 0, end: 1 });
    expect(deck.loopLength).toBe(2);
  });

  it('normalises loops to at least 10 ms from 0', () => {
    loaded(60);
    deck.setLoop({ start: -1, end: -2 });
    expect(deck.loop).toEqual({ start: 0, end: 0.01 });
    deck.setLoop({ start: 5, end: 5 });
    expect(deck.loop).toEqual({ start: 5, end: 5.01 });
  });

  it('toggles a loop of the stored length', () => {
    loaded(60);
    deck.setLoopLength(0.001);
    expect(deck.loopLength).toBe(1 / 32);
    deck.setLoopLength(2);
    deck.toggleLoop();
    expect(deck.loop).toEqual({ start: 0, end: 1 });
    deck.toggleLoop();
    expect(deck.loop).toBeNull();
  });
});

describe('key and tempo', () => {
  it('clamps the key shift and sends the pitch', () => {
    loaded();
    deck.setKeyShift(13);
    expect(deck.keyShift).toBe(12);
    expect(d.take()).toEqual([['setPitch', 'deck-1', 2, 'now']]);
    deck.setKeyShift(12.4);
    expect(d.calls).toEqual([]);
  });

  it('shifts to a target key by the shortest way', () => {
    loaded(60, 120, { key: 'A min' });
    deck.setKey({ root: 4, minor: false }); // E is 7 semitones above A
    expect(deck.keyShift).toBe(-5);
    expect(deck.effectiveKey()).toEqual({ root: 4, minor: true });
    deck.setKey(null);
    expect(deck.keyShift).toBe(0);
  });

  it('returns the same key object while the key stays', () => {
    loaded(60, 120, { key: 'A min' });
    const k = deck.effectiveKey();
    deck.setRate(1.2);
    expect(deck.effectiveKey()).toBe(k);
    deck.setKeyShift(1);
    expect(deck.effectiveKey()).not.toBe(k);
    expect(deck.effectiveKey()).toEqual({ root: 10, minor: true });
  });

  it('clamps the rate, always sends it and lets the pitch follow without key lock', () => {
    loaded();
    const changes: unknown[] = [];
    deck.onRateChange = (old, tag) => changes.push([old, tag]);
    deck.setRate(3);
    expect(deck.rate).toBe(2);
    expect(d.take()).toEqual([['setRate', 'deck-1', 2, 'now']]); // key lock on: no pitch
    deck.setKeylock(false);
    d.take();
    deck.setRate(1.5, 'now', 'sync');
    expect(d.take()).toEqual([
      ['setRate', 'deck-1', 1.5, 'now'],
      ['setPitch', 'deck-1', 1.5, 'now'],
    ]);
    deck.setRate(1.5, 'now', 'sync');
    expect(d.take()).toEqual([['setRate', 'deck-1', 1.5, 'now']]);
    expect(deck.syncFollows).toBe(1);
    expect(changes).toEqual([
      [1, 'user'],
      [2, 'sync'],
    ]);
  });
});

describe('grid edits', () => {
  it('marks the downbeat under the playhead', () => {
    loaded(60);
    deck.seek(3.1); // beat 6 at 120 BPM
    expect(deck.markDownbeatAtPlayhead()).toBe(2);
    expect(deck.downbeatShift).toBe(2);
  });

  it('moves the whole grid onto the playhead', () => {
    loaded(60, 120, { phrases: true });
    deck.seek(10.1);
    expect(deck.alignGridAtPlayhead()).toBeCloseTo(0.1, 12);
    const a = deck.analysis!;
    expect(a.beatGrid[20]).toBeCloseTo(10.1, 12);
    expect(a.downbeats[0]).toBeCloseTo(0.1, 12);
    expect(a.phrases?.[1]).toBeCloseTo(16.1, 12);
    expect(deck.alignGridAtPlayhead()).toBe(0);
  });

  it('rebuilds the grid for a corrected tempo from the first beat', () => {
    loaded(10, 128, { firstBeat: 0.2 });
    deck.setOriginalBpm(120);
    const a = deck.analysis!;
    expect(a.bpm).toBe(120);
    expect(a.beatGrid).toHaveLength(20);
    expect(a.beatGrid[0]).toBe(0.2);
    expect(a.beatGrid[19]).toBeCloseTo(9.7, 12);
    expect(a.downbeats).toEqual(a.beatGrid.filter((_, i) => i % 4 === 0));
    deck.setOriginalBpm(1000);
    expect(deck.analysis!.bpm).toBe(500);
    expect(d.calls).toEqual([]);
  });
});

describe('channel', () => {
  it('averages the two mids when going back to three bands', () => {
    deck.setEqBands(4);
    deck.setEq('loMid', -6);
    deck.setEq('hiMid', 0);
    deck.setEqBands(3);
    expect(deck.eq.mid).toBe(-3);
    expect(d.calls.filter((c) => c[0] === 'applyGraph')).toHaveLength(2);
  });

  it('clamps gains and bands and reports the filter before and after', () => {
    deck.setGain(10);
    deck.setVolume(-1);
    deck.setEq('high', 12);
    deck.setFilter({ dj: 0.75 });
    expect(d.take()).toEqual([
      ['setGain', 'deck-1', Math.pow(10, 0.5), 'now'],
      ['setVolume', 'deck-1', 0, 'now'],
      ['setEq', 'deck-1', 'high', 6, 'now'],
      ['setFilter', 'deck-1', { type: 'lowpass', frequency: 18000 }, { type: 'highpass', frequency: 40 * Math.pow(450, 0.5) }, 'now'],
    ]);
  });

  it('describes its graph nodes', () => {
    loaded();
    deck.setKeyShift(12);
    expect(deck.sourceSpec()).toEqual({
      kind: 'source',
      id: 'deck-1:source',
      buffer: 'deck-1:buffer',
      input: null,
      offset: 0,
      playing: false,
      rate: 1,
      pitch: 2,
      loop: null,
    });
    deck.source = 'input';
    expect(deck.sourceSpec()).toMatchObject({ buffer: null, input: 'deck-1:in' });
    expect(deck.channelSpecs().map((s) => s.id)).toEqual([
      'deck-1:gain',
      'deck-1:volume',
      'deck-1:eq',
      'deck-1:filter',
      'deck-1:meter',
    ]);
    expect(deck.channelSpecs()[3]).toEqual({
      kind: 'filter',
      id: 'deck-1:filter',
      type: 'lowpass',
      frequency: 18000,
      q: 0.5,
      gain: 0,
    });
  });
});
