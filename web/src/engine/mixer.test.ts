import { beforeEach, describe, expect, it } from 'vitest';
import { crossfadeCurveGain, MixerModel, type CrossfadeCurve } from './mixer';
import { deckIds } from './ids';
import { recordingDispatcher } from './test-fixtures';

let d: ReturnType<typeof recordingDispatcher>;
let mixer: MixerModel;

beforeEach(() => {
  d = recordingDispatcher();
  mixer = new MixerModel(d, deckIds(4));
});

describe('crossfader curves', () => {
  // [curve, position, side A, side B]
  it.each([
    ['constantPower', 0.5, 0.8017, 0.8017],
    ['constantPower', 0.7, 0.3936, 1],
    ['constantPower', 0.9, 0.0554, 1], // s(0.1 / 0.7)
    ['constantPower', 0, 1, 0],
    ['constantPower', 1, 0, 1],
    ['transition', 0.1, 1, 0.4444],
    ['transition', 0.5, 1, 1],
    ['transition', 0.9, 0.4444, 1],
    ['fastCut', 0.05, 1, 0.25],
    ['fastCut', 0.1, 1, 1],
    ['fastCut', 0, 1, 0],
  ] as const)('%s at %s gives A %s, B %s', (curve, position, a, b) => {
    mixer.setCrossfadeCurve(curve as CrossfadeCurve);
    mixer.setCrossfadePosition(position);
    const [ga, gb] = mixer.sideGains();
    expect(ga).toBeCloseTo(a, 4);
    expect(gb).toBeCloseTo(b, 4);
  });

  it('is -1.92 dB per side at the centre of the constant-power curve', () => {
    expect(20 * Math.log10(crossfadeCurveGain('constantPower', 0.5))).toBeCloseTo(-1.92, 2);
  });

  it('applies the side gains to assigned decks only', () => {
    mixer.assign('deck-1', 'a');
    mixer.assign('deck-2', 'b');
    mixer.setCrossfadePosition(1);
    expect(mixer.factorFor('deck-1')).toBe(0);
    expect(mixer.factorFor('deck-2')).toBe(1);
    expect(mixer.factorFor('deck-3')).toBe(1);
    mixer.setCrossfadePosition(0);
    expect(mixer.factorFor('deck-3')).toBe(1);
    expect(mixer.crossfadeSnapshot()).toEqual({ position: 0, curve: 'constantPower', sides: { 'deck-1': 'a', 'deck-2': 'b' } });
    mixer.assign('deck-1', null);
    expect(mixer.crossfadeSnapshot().sides).toEqual({ 'deck-2': 'b' });
  });

  it('sends a crossfade only when something changed, but always on assign', () => {
    expect(mixer.setCrossfadePosition(0.5)).toBe(false);
    expect(mixer.setCrossfadePosition(2)).toBe(true);
    expect(mixer.crossfade).toBe(1);
    expect(mixer.setCrossfadePosition(NaN)).toBe(false);
    mixer.setCrossfadeCurve('constantPower');
    mixer.setCrossfadeCurve('bogus' as CrossfadeCurve);
    mixer.assign('deck-4', null); // unassigned deck assigned null still re-sends
    expect(d.take().map((c) => c[0])).toEqual(['applyCrossfade', 'applyCrossfade']);
  });
});

describe('master and monitor', () => {
  it('always sends the master gain, the monitor values only on a change', () => {
    mixer.setMasterGain(1);
    mixer.setMasterGain(100);
    mixer.setMonitorVolume(1);
    mixer.setMonitorVolume(0.5);
    mixer.setMonitorCueMix(0.5);
    mixer.setMonitorCueMix(-3);
    expect(d.take()).toEqual([
      ['setMasterGain', 1, undefined],
      ['setMasterGain', Math.pow(10, 0.5), undefined],
      ['setMonitorVolume', 0.5, undefined],
      ['setMonitorCueMix', 0, undefined],
    ]);
    expect(mixer.monitorSpecs()).toEqual([
      { kind: 'gain', id: 'monitor:cue', gain: 0 },
      { kind: 'gain', id: 'monitor:master', gain: 1 },
      { kind: 'gain', id: 'monitor:vol', gain: 0.5 },
    ]);
    expect(mixer.masterSpec()).toEqual({ kind: 'gain', id: 'master', gain: Math.pow(10, 0.5) });
  });
});

describe('routes', () => {
  it('lists every output of a fresh four-deck mixer, only the main mix on a device', () => {
    const outputs = mixer.outputsSpec();
    expect(outputs.map((o) => o.id)).toEqual([
      'mix:out',
      'monitor',
      'deck-1:out',
      'deck-2:out',
      'deck-3:out',
      'deck-4:out',
      'fx1:out',
      'fx2:out',
      'fx:out',
    ]);
    expect(outputs.filter((o) => o.device !== 'none')).toEqual([
      { id: 'mix:out', device: 'default', channels: { left: 0, right: 1 } },
    ]);
  });

  it('refuses anchors the mixer does not have', () => {
    const two = new MixerModel(d, deckIds(2));
    const route = { device: 'default', channels: { left: 2, right: 3 } };
    expect(two.setIORoute('deck-3:out', route)).toEqual({ ok: false, reason: 'unknown-anchor' });
    expect(two.route('deck-3:out')).toBeUndefined();
    expect(two.setIORoute('deck-2:out', route)).toEqual({ ok: true, changed: true });
    expect(two.setIORoute('deck-2:out', { device: 'default', channels: { left: 2, right: 3 } })).toEqual({
      ok: true,
      changed: false,
    });
    route.channels.left = 9; // the stored route is a copy
    expect(two.route('deck-2:out')?.channels.left).toBe(2);
  });

  it('lists the active inputs in anchor order', () => {
    mixer.setIORoute('mix:in', { device: 'card', channels: { left: 0, right: 1 } });
    const active = new Set(['mix:in', 'deck-3:in']);
    expect(mixer.inputSpecs(active).map((i) => [i.id, i.device])).toEqual([
      ['deck-3:in', 'none'],
      ['mix:in', 'card'],
    ]);
  });

  it.each([
    [NaN, Infinity, 0, 1],
    [-1, 70000, 0, 65535],
    [2.6, 3.2, 3, 3],
  ])('stores channels %s, %s as the whole device channels %s, %s', (left, right, l, r) => {
    mixer.setIORoute('monitor', { device: 'card', channels: { left, right } });
    expect(mixer.route('monitor')).toEqual({ device: 'card', channels: { left: l, right: r } });
    expect(mixer.setIORoute('monitor', { device: 'card', channels: { left, right } })).toEqual({ ok: true, changed: false });
  });
});
