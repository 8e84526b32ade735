// The whole mix as one graph specification: every deck's chain, the effect units, the master and
// the monitor, routed to the output buses and fed by the live inputs.

import type { GraphBuffer, GraphSpec } from './backend';
import type { DeckModel } from './deck';
import type { FxSection } from './fx';
import {
  bufferId,
  deckInAnchor,
  deckOutAnchor,
  eqNodeId,
  filterNodeId,
  fxOutAnchor,
  FX_OUT,
  gainNodeId,
  MASTER_ID,
  meterNodeId,
  MIX_IN,
  MIX_OUT,
  MONITOR_CUE_ID,
  MONITOR_MASTER_ID,
  MONITOR_OUT,
  MONITOR_VOL_ID,
  sourceId,
  volumeNodeId,
} from './ids';
import type { MixerModel } from './mixer';
import type { Edge, InputSpec, NodeSpec } from './wire';

export interface Mix {
  readonly decks: readonly DeckModel[];
  readonly mixer: MixerModel;
  readonly fx: FxSection;
}

const routed = (mixer: MixerModel, anchor: string) => (mixer.route(anchor)?.device ?? 'none') !== 'none';

/** The input anchors the graph needs: decks on live input (even unrouted), then a routed "mix:in". */
export function activeInputSpecs(mix: Mix): InputSpec[] {
  const active = new Set(mix.decks.filter((d) => d.source === 'input').map((d) => deckInAnchor(d.id)));
  if (routed(mix.mixer, MIX_IN)) active.add(MIX_IN);
  return mix.mixer.inputSpecs(active);
}

export function buildGraph(mix: Mix): GraphSpec {
  const { decks, mixer, fx } = mix;
  const buffers: GraphBuffer[] = [];
  const nodes: NodeSpec[] = [];
  const edges: Edge[] = [];
  const external = routed(mixer, MIX_IN);
  for (const deck of decks) {
    const id = deck.id;
    if (deck.track) {
      const buffer: GraphBuffer = { id: bufferId(id), audio: deck.track.audio };
      if (deck.track.path) buffer.ref = { path: deck.track.path };
      buffers.push(buffer);
    }
    nodes.push(deck.sourceSpec(), ...deck.channelSpecs());
    edges.push(
      [sourceId(id), gainNodeId(id)],
      [gainNodeId(id), eqNodeId(id)],
      [eqNodeId(id), filterNodeId(id)],
      [filterNodeId(id), meterNodeId(id)],
      [meterNodeId(id), volumeNodeId(id)],
    );
    if (!external) edges.push([volumeNodeId(id), MASTER_ID]);
    else if (routed(mixer, deckOutAnchor(id))) edges.push([volumeNodeId(id), deckOutAnchor(id)]);
    if (deck.monitor) edges.push([filterNodeId(id), MONITOR_CUE_ID]);
  }
  for (const unit of fx.units) {
    nodes.push(fx.fxSpec(unit));
    for (const deck of unit.decks) edges.push([unit.sendPre ? filterNodeId(deck) : volumeNodeId(deck), unit.id]);
    edges.push([unit.id, MASTER_ID]);
    if (unit.cue) edges.push([unit.id, MONITOR_CUE_ID]);
    if (routed(mixer, fxOutAnchor(unit.id))) edges.push([unit.id, fxOutAnchor(unit.id)]);
  }
  if (routed(mixer, FX_OUT)) for (const unit of fx.units) edges.push([unit.id, FX_OUT]);
  if (external) edges.push([MIX_IN, MASTER_ID]);
  nodes.push(...mixer.monitorSpecs());
  edges.push(
    [MASTER_ID, MIX_OUT],
    [MASTER_ID, MONITOR_MASTER_ID],
    [MONITOR_CUE_ID, MONITOR_VOL_ID],
    [MONITOR_MASTER_ID, MONITOR_VOL_ID],
    [MONITOR_VOL_ID, MONITOR_OUT],
  );
  return {
    buffers,
    nodes,
    edges,
    master: mixer.masterSpec(),
    outputs: mixer.outputsSpec(),
    inputs: activeInputSpecs(mix),
  };
}
