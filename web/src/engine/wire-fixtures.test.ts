// Graph specifications as the interface's models describe them, kept as JSON fixtures under
// tests/fixtures/web/ so that the native graph reader is tested on exactly what the page sends.
// Set MORVA_UPDATE_FIXTURES=1 to rewrite them after an intended change.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { DeckModel } from './deck';
import { FxSection } from './fx';
import { bufferId, deckIds } from './ids';
import { MixerModel } from './mixer';
import { makeTrack, recordingDispatcher } from './test-fixtures';
import { findNonFinite, type Edge, type NodeSpec, type WireGraphSpec } from './wire';

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), '../../../tests/fixtures/web');

interface Mix {
  decks: DeckModel[];
  mixer: MixerModel;
  fx: FxSection;
}

function makeMix(count: number): Mix {
  const d = recordingDispatcher();
  const ids = deckIds(count);
  const decks = ids.map((id) => new DeckModel(id, d));
  const mixer = new MixerModel(d, ids);
  const fx = new FxSection({
    backend: { setParam: () => {}, setGrid: () => {}, now: () => 0 },
    decks,
    master: null,
    applyGraph: () => {},
    emit: () => {},
  });
  return { decks, mixer, fx };
}

const routed = (m: Mix, anchor: string) => (m.mixer.route(anchor)?.device ?? 'none') !== 'none';

/** The whole graph in the order the engine assembles it (external-mixer mode included). */
function assemble(m: Mix): WireGraphSpec {
  const nodes: NodeSpec[] = [];
  const edges: Edge[] = [];
  const external = routed(m, 'mix:in');
  const buffers = m.decks
    .filter((deck) => deck.track)
    .map((deck) => ({ id: bufferId(deck.id), path: deck.track?.path ?? null, upload: !deck.track?.path }));
  for (const deck of m.decks) {
    const [gain, volume, eq, filter, meter] = deck.channelSpecs();
    nodes.push(deck.sourceSpec(), gain, volume, eq, filter, meter);
    const id = deck.id;
    edges.push([`${id}:source`, `${id}:gain`], [`${id}:gain`, `${id}:eq`], [`${id}:eq`, `${id}:filter`]);
    edges.push([`${id}:filter`, `${id}:meter`], [`${id}:meter`, `${id}:volume`]);
    if (!external) edges.push([`${id}:volume`, 'master']);
    else if (routed(m, `${id}:out`)) edges.push([`${id}:volume`, `${id}:out`]);
    if (deck.monitor) edges.push([`${id}:filter`, 'monitor:cue']);
  }
  for (const unit of m.fx.units) {
    nodes.push(m.fx.fxSpec(unit));
    for (const deck of unit.decks) edges.push([`${deck}:${unit.sendPre ? 'filter' : 'volume'}`, unit.id]);
    edges.push([unit.id, 'master']);
    if (unit.cue) edges.push([unit.id, 'monitor:cue']);
    if (routed(m, `${unit.id}:out`)) edges.push([unit.id, `${unit.id}:out`]);
  }
  if (routed(m, 'fx:out')) for (const unit of m.fx.units) edges.push([unit.id, 'fx:out']);
  if (external) edges.push(['mix:in', 'master']);
  nodes.push(...m.mixer.monitorSpecs());
  edges.push(['master', 'mix:out'], ['master', 'monitor:master'], ['monitor:cue', 'monitor:vol']);
  edges.push(['monitor:master', 'monitor:vol'], ['monitor:vol', 'monitor']);
  const active = new Set(m.decks.filter((deck) => deck.source === 'input').map((deck) => `${deck.id}:in`));
  if (external) active.add('mix:in');
  return {
    buffers,
    nodes,
    edges,
    master: m.mixer.masterSpec(),
    outputs: m.mixer.outputsSpec(),
    inputs: m.mixer.inputSpecs(active),
  };
}

/** Compares with the stored fixture, or writes it when asked to. */
function checkFixture(name: string, spec: WireGraphSpec) {
  const text = `${JSON.stringify(spec, null, 2)}\n`;
  const file = join(FIXTURES, name);
  if (process.env.MORVA_UPDATE_FIXTURES === '1' || !existsSync(file)) {
    mkdirSync(FIXTURES, { recursive: true });
    writeFileSync(file, text);
  }
  expect(readFileSync(file, 'utf8')).toBe(text);
}

describe('graph fixtures', () => {
  it('two decks with default routes: 17 nodes, 19 edges, 7 outputs', () => {
    const spec = assemble(makeMix(2));
    expect([spec.nodes.length, spec.edges.length, spec.outputs.length, spec.inputs.length]).toEqual([17, 19, 7, 0]);
    checkFixture('graph_two_decks_default.json', spec);
  });

  it('four decks with default routes: 29 nodes, 31 edges, 9 outputs', () => {
    const spec = assemble(makeMix(4));
    expect([spec.nodes.length, spec.edges.length, spec.outputs.length]).toEqual([29, 31, 9]);
    checkFixture('graph_four_decks_default.json', spec);
  });

  it('a playing mix with every node kind in use', () => {
    const m = makeMix(2);
    const [a, b] = m.decks as [DeckModel, DeckModel];
    a.loadTrack({ ...makeTrack(240, 124), path: '/music/Set One.flac' });
    a.setRate(1.04);
    a.setKeyShift(-2);
    a.setEqBands(4);
    a.setEq('loMid', -6.5);
    a.setFilter({ dj: 0.3 });
    a.seek(32.25);
    a.armLoop(8);
    a.play();
    a.monitor = true;
    b.loadTrack(makeTrack(180, 0));
    b.setKeylock(false);
    b.setRate(0.92);
    b.setFilter({ mode: 'highpass', frequency: 250 });
    m.mixer.setMasterGain(1.25);
    m.mixer.setMonitorCueMix(0.75);
    m.mixer.setIORoute('monitor', { device: 'usb-card', channels: { left: 2, right: 3 } });
    m.mixer.setIORoute('fx1:out', { device: 'usb-card', channels: { left: 4, right: 5 } });
    m.fx.setFxEffect('fx1', 'echo');
    m.fx.setFxDeck('fx1', 'deck-1', true);
    m.fx.setFxPre('fx1', true);
    m.fx.setFxCue('fx1', true);
    m.fx.fxButton('fx1', 'invert');
    m.fx.setFxEffect('fx2', 'chorus');
    m.fx.fxButton('fx2', 'sync');
    m.fx.setFxDeck('fx2', 'deck-2', true);
    const spec = assemble(m);
    expect(findNonFinite(spec)).toBeNull();
    checkFixture('graph_two_decks_playing.json', spec);
  });

  it('an external mixer with a deck on its live input', () => {
    const m = makeMix(2);
    m.decks[1]!.source = 'input';
    m.mixer.setIORoute('mix:in', { device: 'default', channels: { left: 0, right: 1 } });
    m.mixer.setIORoute('deck-1:out', { device: 'default', channels: { left: 2, right: 3 } });
    m.fx.setFxEffect('fx1', 'stutter');
    m.fx.setFxEffect('fx2', null);
    const spec = assemble(m);
    expect(spec.inputs.map((i) => i.id)).toEqual(['deck-2:in', 'mix:in']);
    expect(spec.edges.filter(([, to]) => to === 'master').map(([from]) => from)).toEqual(['fx1', 'fx2', 'mix:in']);
    checkFixture('graph_external_mixer.json', spec);
  });
});
