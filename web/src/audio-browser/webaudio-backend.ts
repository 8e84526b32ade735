// `WebAudioBackend`: the AudioBackend of a plain browser page. It renders DjEngine's graph with Web
// Audio nodes inside the page: a source per deck (a "keylock-processor" node, else a buffer
// source), the node networks of node-networks.ts, the master and the output sinks; the stutter
// and the shimmer run in their own processors. Main thread only: every field is the page's; the
// processors learn everything through their ports.

import type { AudioBackend, BackendEvent, GraphBuffer, GraphSpec, ScopeNode, SpectrumNode, TelemetryEntry } from '../engine/backend';
import type { LoopRegion, TrackAudio, When } from '../engine/types';
import type { EffectSpec, GridRef, NodeSpec, ParamName, SourceSpec } from '../engine/wire';
import type { KeylockMessage, KeylockReport } from './keylock-processor';
import { analyser, applyFilter, CHORUS_WIDE, COMB_RATIOS, createNode, teardownNode, type NetworkEnv, type NodeSlot, type NodeSpecOf } from './node-networks';
import { applyOutputDevice, createOutputSink, destroyOutputSink, playOutputElements, type OutputSink, type SinkWarning } from './output-sinks';
import type { LeadAnchor, StutterMessage } from './stutter-processor';
import { VOCODER_MODULE_URL, WORKLET_MODULES } from './worklet-assets';

export const POSITION_TOLERANCE = 0.25;
export const PACED_CHUNK = 1 << 19;
export const LOOP_TOLERANCE = 0.001;
const SCRATCH = 512;
const RAMP = 0.015;

interface PlayAnchor {
  startCtx: number;
  startTrack: number;
}

interface SourceSlot {
  node: AudioNode;
  spec: SourceSpec;
  anchor: PlayAnchor | null;
  manualStop: boolean;
  workletStarted: boolean;
  destinations: AudioNode[];
  meter: NodeSlot | null;
}

type OnceFlag =
  | 'warnedMonitorUnsupported'
  | 'warnedDegradedKeyShift'
  | 'warnedStutterWorklet'
  | 'warnedDesktopOnlyBus'
  | 'warnedInputSource'
  | 'warnedShimmerWorklet'
  | 'bufferFallbackLogged';

/** One module load per audio context, shared by every back end on it: the processors, then the vocoders. */
const moduleLoads = new WeakMap<BaseAudioContext, Promise<WebAssembly.Module>>();

function loadModules(ctx: BaseAudioContext): Promise<WebAssembly.Module> {
  let load = moduleLoads.get(ctx);
  if (!load) {
    const worklet = ctx.audioWorklet;
    load = worklet
      .addModule(WORKLET_MODULES.keylock)
      .then(() => worklet.addModule(WORKLET_MODULES.stutter))
      .then(() => worklet.addModule(WORKLET_MODULES.shimmer))
      .then(async () => {
        const response = await fetch(VOCODER_MODULE_URL);
        if (!response.ok) throw new Error(`vocoder module: HTTP ${response.status}`);
        return WebAssembly.compile(await response.arrayBuffer());
      });
    moduleLoads.set(ctx, load);
  }
  return load;
}

const isWorkletNode = (n: AudioNode): n is AudioWorkletNode => 'port' in n;
const quiet = (f: () => void) => {
  try {
    f();
  } catch {
    /* stopped or disconnected already */
  }
};
const edgeKey = (from: string, to: string) => `${from}\u0000${to}`;
const loopsEqual = (a: LoopRegion | null, b: LoopRegion | null) =>
  a === null || b === null ? a === b : Math.abs(a.start - b.start) < LOOP_TOLERANCE && Math.abs(a.end - b.end) < LOOP_TOLERANCE;

const EFFECT_FIELDS = [
  'effect', 'level', 'time', 'feedback', 'toneHz', 'toneType', 'dampingHz', 'shimmer', 'freeze', 'sendGate',
  'lfoRate', 'lfoAmp', 'lfoBeats', 'wide', 'sub', 'repeat', 'filter',
] as const;

function specsEqual(a: NodeSpec, b: NodeSpec): boolean {
  if (a.kind !== b.kind || a.id !== b.id) return false;
  const same = (fields: readonly string[]) => fields.every((f) => (a as unknown as Record<string, unknown>)[f] === (b as unknown as Record<string, unknown>)[f]);
  switch (a.kind) {
    case 'gain': return same(['gain']);
    case 'eq': return same(['low', 'loMid', 'mid', 'hiMid', 'high', 'bands']);
    case 'filter': return same(['type', 'frequency', 'q', 'gain']);
    case 'analyser': return true;
    case 'effect': return same(EFFECT_FIELDS);
    default: return false;
  }
}

function rms(a: Float32Array): number {
  let s = 0;
  for (let i = 0; i < a.length; i++) s += a[i]! * a[i]!;
  return Math.sqrt(s / a.length);
}

/** The master scope as the scope widgets read it. */
class AnalyserScope implements ScopeNode {
  constructor(
    readonly mono: AnalyserNode,
    readonly left: AnalyserNode,
    readonly right: AnalyserNode,
  ) {}
  get fftSize() {
    return this.mono.fftSize;
  }
  get frequencyBinCount() {
    return this.mono.frequencyBinCount;
  }
  get context() {
    return { sampleRate: this.mono.context.sampleRate };
  }
  getFloatTimeDomainData(out: Float32Array): void {
    this.mono.getFloatTimeDomainData(out as Float32Array<ArrayBuffer>);
  }
  getByteFrequencyData(out: Uint8Array): void {
    this.mono.getByteFrequencyData(out as Uint8Array<ArrayBuffer>);
  }
  getFloatStereoTimeDomain(left: Float32Array, right: Float32Array): void {
    this.left.getFloatTimeDomainData(left as Float32Array<ArrayBuffer>);
    this.right.getFloatTimeDomainData(right as Float32Array<ArrayBuffer>);
  }
}

export class WebAudioBackend implements AudioBackend {
  readonly id = 'webaudio';
  readonly ctx: AudioContext;
  private readonly buffers = new Map<string, AudioBuffer>();
  private readonly bufferAudioRef = new Map<string, TrackAudio>();
  private readonly sources = new Map<string, SourceSlot>();
  private readonly nodes = new Map<string, NodeSlot>();
  private master: GainNode | null = null;
  private masterAnalyser: AnalyserNode | null = null;
  private masterAnalyserL: AnalyserNode | null = null;
  private masterAnalyserR: AnalyserNode | null = null;
  private masterScope: AnalyserScope | null = null;
  private masterScratch: Float32Array<ArrayBuffer> | null = null;
  private readonly deckScratch = new Map<string, Float32Array<ArrayBuffer>>();
  private readonly deckScratchCh = new Map<string, [Float32Array<ArrayBuffer>, Float32Array<ArrayBuffer>]>();
  private readonly outputs = new Map<string, OutputSink>();
  private readonly liveEdges = new Set<string>();
  private readonly listeners = new Set<(event: BackendEvent) => void>();
  private telemetryRaf: number | null = null;
  readonly workletModule: Promise<WebAssembly.Module> | null = null;
  private workletIsLoaded = false;
  private workletBroken = false;
  private vocoderModule: WebAssembly.Module | null = null;
  private readonly paceGen = new WeakMap<AudioNode, number>();
  private readonly grids = new Map<string, GridRef | null>();
  private lastGraph: GraphSpec | null = null;
  private readonly once = new Set<OnceFlag>();
  private readonly networkEnv: NetworkEnv;

  constructor(options: { ctx?: AudioContext } = {}) {
    this.ctx = options.ctx ?? new AudioContext({ latencyHint: 'interactive' });
    this.networkEnv = {
      workletPath: () => this.workletPath(),
      makeWorklet: (name, opts) => this.makeWorklet(name, opts),
      markBroken: () => (this.workletBroken = true),
      warnOnce: (flag, ...message) => this.warnOnce(flag, ...message),
    };
    if (this.workletsSupported()) {
      this.workletModule = loadModules(this.ctx);
      this.workletModule.then(
        (module) => this.onModulesLoaded(module),
        (err: unknown) => {
          this.workletBroken = true;
          console.warn('[morva] worklet module failed to load (buffer path only, stutter silent, no shimmer):', err);
        },
      );
    }
    if (!('audioWorklet' in this.ctx) || !this.ctx.audioWorklet) {
      console.warn(
        '[morva] AudioWorklet requires a secure context (an https:// page or http://localhost; plain http:// pages on 127.0.0.1 or LAN addresses do not qualify): key shift disabled, keylock degrades to preservesPitch where available',
      );
    } else if (!this.canCreateWorkletNodes()) {
      console.warn(
        '[morva] this WebKit cannot create AudioWorklet nodes (createAudioWorkletNode and the AudioWorkletNode constructor are both missing): key shift disabled, keylock degrades to preservesPitch where available',
      );
    }
  }

  // ---- worklets -------------------------------------------------------------------------------

  private canCreateWorkletNodes(): boolean {
    const c = this.ctx as AudioContext & { createAudioWorkletNode?: unknown };
    return typeof c.createAudioWorkletNode === 'function' || typeof AudioWorkletNode === 'function';
  }

  private workletsSupported(): boolean {
    const w = (this.ctx as Partial<AudioContext>).audioWorklet;
    return !!w && typeof w.addModule === 'function' && this.canCreateWorkletNodes();
  }

  private workletPath(): boolean {
    return this.workletIsLoaded && !this.workletBroken;
  }

  private makeWorklet(name: string, options: AudioWorkletNodeOptions): AudioWorkletNode {
    const c = this.ctx as AudioContext & { createAudioWorkletNode?: (n: string, o: AudioWorkletNodeOptions) => AudioWorkletNode };
    const node = typeof c.createAudioWorkletNode === 'function' ? c.createAudioWorkletNode(name, options) : new AudioWorkletNode(this.ctx, name, options);
    // The vocoders come first on the port, so every later message finds them built.
    if (name !== 'stutter-processor') node.port.postMessage({ type: 'wasm', module: this.vocoderModule });
    return node;
  }

  private onModulesLoaded(module: WebAssembly.Module): void {
    this.vocoderModule = module;
    this.workletIsLoaded = true;
    console.info('[morva] worklet modules loaded (keylock + stutter + shimmer)');
    const at = this.ctx.currentTime;
    for (const slot of this.sources.values()) {
      if (this.workletBroken) break;
      if (isWorkletNode(slot.node)) continue;
      if (slot.spec.playing) slot.spec.offset = this.positionOf(slot.spec.id);
      this.replaceSourceNode(slot, at);
    }
    if (this.workletBroken || !this.lastGraph) return;
    let torn = false;
    for (const [id, slot] of this.nodes) {
      const fx = slot.fx;
      const missing = (fx?.kind === 'stutter' && !fx.stutterWorklet) || (fx?.kind === 'reverb' && !fx.shimmerWorklet);
      if (!missing) continue;
      quiet(() => slot.input.disconnect());
      quiet(() => slot.output.disconnect());
      this.forgetEdgesOf(id);
      this.nodes.delete(id);
      torn = true;
    }
    if (torn) this.apply(this.lastGraph);
  }

  private warnOnce(flag: OnceFlag | SinkWarning, ...message: unknown[]): void {
    if (this.once.has(flag)) return;
    this.once.add(flag);
    console.warn(...message);
  }

  // ---- clock, events --------------------------------------------------------------------------

  now(): number {
    return this.ctx.currentTime;
  }

  commandLatency(): number {
    return 0;
  }

  subscribe(listener: (event: BackendEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit(event: BackendEvent): void {
    for (const l of this.listeners) l(event);
  }

  private at(when?: When): number {
    const now = this.ctx.currentTime;
    return when === undefined || when === 'now' ? now : Math.max(when, now);
  }

  // ---- positions ------------------------------------------------------------------------------

  private duration(slot: SourceSlot): number {
    const id = slot.spec.buffer;
    if (id === null) return 0;
    return this.buffers.get(id)?.duration ?? this.bufferAudioRef.get(id)?.duration ?? 0;
  }

  /** The source's position in track seconds now. */
  positionOf(sourceId: string): number {
    const slot = this.sources.get(sourceId);
    if (!slot) return 0;
    const d = this.duration(slot);
    const a = slot.anchor;
    if (!a) return Math.min(Math.max(slot.spec.offset, 0), Math.max(d, 0));
    const now = this.ctx.currentTime;
    if (now <= a.startCtx) return a.startTrack;
    let p = a.startTrack + (now - a.startCtx) * slot.spec.rate;
    const loop = slot.spec.loop;
    if (loop) {
      const span = loop.end - loop.start;
      if (p > loop.end && span > 0) p = loop.start + ((((p - loop.start) % span) + span) % span);
    } else {
      p = Math.min(p, d);
    }
    return Math.min(Math.max(p, 0), Math.max(d, p));
  }

  /** Sets where a source advances from; effects locked to it as their lead follow. */
  private setAnchor(slot: SourceSlot, anchor: PlayAnchor | null): void {
    slot.anchor = anchor;
    this.leadMoved(slot.spec.id);
  }

  private leadAnchorOf(sourceId: string): LeadAnchor | null {
    const slot = this.sources.get(sourceId);
    if (!slot || !slot.spec.playing) return null;
    return { startCtx: this.ctx.currentTime, startTrack: this.positionOf(sourceId), rate: slot.spec.rate };
  }

  /** The lead of stutters and synced choruses moved (play, stop, seek, rate): they re-anchor. */
  private leadMoved(sourceId: string): void {
    for (const [id, grid] of this.grids) {
      if (!grid || grid.sourceId !== sourceId) continue;
      const slot = this.nodes.get(id);
      const fx = slot?.fx;
      if (fx?.stutterWorklet) this.postStutter(fx.stutterWorklet, { type: 'lead', lead: this.leadAnchorOf(sourceId) });
      else if (fx?.kind === 'chorus' && slot && (slot.spec as EffectSpec).lfoBeats > 0) this.reanchorChorus(slot, grid);
    }
  }

  // ---- graph application -------------------------------------------------------------------------

  apply(graph: GraphSpec): void {
    this.lastGraph = graph;
    const sourceSpecs = new Map<string, SourceSpec>();
    const otherSpecs = new Map<string, NodeSpecOf>();
    for (const n of graph.nodes) {
      if (n.kind === 'source') sourceSpecs.set(n.id, n);
      else otherSpecs.set(n.id, n);
    }
    const audioOf = new Map(graph.buffers.map((b) => [b.id, b.audio] as const));
    const masterId = graph.master.id;

    const chainRetained = new Set<string>();
    const workletRetained = new Map<string, boolean>(); // id -> track changed
    const retainedNodes = new Set<string>();
    for (const [id, slot] of this.sources) {
      const spec = sourceSpecs.get(id);
      if (!spec) continue;
      const chain = this.chainOf(graph, id, masterId);
      const trackChanged = spec.buffer !== slot.spec.buffer || (spec.buffer !== null && audioOf.get(spec.buffer) !== this.bufferAudioRef.get(spec.buffer));
      if (isWorkletNode(slot.node) && !(slot.spec.playing && (trackChanged || spec.offset > this.positionOf(id) + POSITION_TOLERANCE))) {
        workletRetained.set(id, trackChanged);
        for (const n of chain) {
          const existing = this.nodes.get(n);
          const next = otherSpecs.get(n);
          if (existing && next && specsEqual(existing.spec, next)) retainedNodes.add(n);
        }
        continue;
      }
      const reason = this.chainCheck(slot, spec, chain, audioOf, otherSpecs);
      if (reason === null) {
        chainRetained.add(id);
        for (const n of chain) retainedNodes.add(n);
      } else if (slot.spec.playing) {
        console.warn(`[morva] playing chain rebuilt (audible cut): ${reason} (source ${id})`);
      }
    }
    for (const [id, spec] of otherSpecs) {
      const existing = this.nodes.get(id);
      if (existing && specsEqual(existing.spec, spec)) retainedNodes.add(id);
    }
    const kept = [...chainRetained, ...workletRetained.keys()];
    const rebuilt = [...this.sources.keys()].filter((id) => !chainRetained.has(id) && !workletRetained.has(id));
    console.debug(`[morva] apply: kept=[${kept.join(', ') || 'none'}] rebuilt=[${rebuilt.join(', ') || 'none'}]`);

    const masterKept = this.master !== null && this.masterAnalyser !== null && this.nodes.get(this.masterIdNow())?.spec.kind === 'gain' && (this.nodes.get(this.masterIdNow())?.spec as { gain: number }).gain === graph.master.gain;

    for (const id of rebuilt) {
      const slot = this.sources.get(id) as SourceSlot;
      this.stopNode(slot);
      quiet(() => slot.node.disconnect());
      this.sources.delete(id);
    }
    this.teardownNodes(retainedNodes, masterKept);
    this.syncBuffers(graph, retainedNodes);

    const startNow = new Set<string>();
    for (const [id, trackChanged] of workletRetained) {
      const slot = this.sources.get(id) as SourceSlot;
      if (this.resync(slot, sourceSpecs.get(id) as SourceSpec, trackChanged)) startNow.add(id);
    }
    if (!masterKept) this.buildMaster(graph);
    this.syncOutputs(graph);
    playOutputElements(this.outputs.values());

    for (const n of graph.nodes) {
      if (n.kind === 'source') {
        if (!chainRetained.has(n.id) && !workletRetained.has(n.id)) this.createSource(n);
      } else if (n.id !== masterId && !retainedNodes.has(n.id)) {
        const slot = createNode(this.ctx, n, this.networkEnv);
        this.nodes.set(n.id, slot);
        if (n.kind === 'effect' && this.grids.has(n.id) && (n.effect === 'stutter' || n.effect === 'chorus')) this.setGrid(n.id, this.grids.get(n.id) ?? null);
      }
    }
    this.syncEdges(graph, masterId);
    for (const [id, slot] of this.sources) {
      slot.destinations = graph.edges.filter(([from]) => from === id).map(([, to]) => this.inputOf(to, masterId)).filter((n): n is AudioNode => n !== null);
      if (chainRetained.has(id)) continue;
      slot.meter = this.meterOf(graph, id);
      for (const d of slot.destinations) quiet(() => slot.node.connect(d));
      const isNew = !workletRetained.has(id);
      if (slot.spec.buffer !== null && ((workletRetained.has(id) && startNow.has(id)) || (isNew && slot.spec.playing))) {
        this.startSourceAt(slot, this.ctx.currentTime);
      }
    }
    this.startTelemetry();
  }

  private masterIdNow(): string {
    return this.lastGraph?.master.id ?? 'master';
  }

  private chainOf(graph: GraphSpec, sourceId: string, masterId: string): string[] {
    const chain: string[] = [];
    let at = sourceId;
    for (let steps = 0; steps <= graph.edges.length; steps++) {
      const next = graph.edges.find(([from]) => from === at);
      if (!next || next[1] === masterId) break;
      chain.push(next[1]);
      at = next[1];
    }
    return chain;
  }

  private chainCheck(slot: SourceSlot, spec: SourceSpec, chain: string[], audioOf: Map<string, TrackAudio>, otherSpecs: Map<string, NodeSpecOf>): string | null {
    const old = slot.spec;
    if (spec.buffer !== old.buffer) return 'buffer changed';
    if (spec.rate !== old.rate || spec.pitch !== old.pitch) return 'rate/pitch changed';
    if (spec.playing !== old.playing) return 'play state changed';
    if (!loopsEqual(spec.loop, old.loop)) return 'loop changed';
    if (old.playing && spec.offset > this.positionOf(old.id) + POSITION_TOLERANCE) return 'spec ahead of live position (engine/backend desync)';
    if (!old.playing && Math.abs(spec.offset - old.offset) > POSITION_TOLERANCE) return 'offset drift';
    if (spec.buffer !== null && audioOf.get(spec.buffer) !== this.bufferAudioRef.get(spec.buffer)) return 'buffer content changed';
    for (const n of chain) {
      const existing = this.nodes.get(n);
      const next = otherSpecs.get(n);
      if (!existing || !next) return `missing downstream node ${n}`;
      if (!specsEqual(existing.spec, next)) return `downstream node changed: ${n}`;
    }
    return null;
  }

  private teardownNodes(retained: Set<string>, masterKept: boolean): void {
    const masterId = this.masterIdNow();
    for (const [id, slot] of this.nodes) {
      if (id === masterId) {
        if (masterKept) continue;
      } else if (retained.has(id)) {
        continue;
      }
      teardownNode(slot);
      this.forgetEdgesOf(id);
      this.nodes.delete(id);
      this.deckScratch.delete(id);
      this.deckScratchCh.delete(id);
    }
    if (!masterKept) this.forgetEdgesOf(masterId);
    if (!masterKept && this.master) {
      for (const n of [this.master, this.masterAnalyser, this.masterAnalyserL, this.masterAnalyserR]) quiet(() => n?.disconnect());
      this.master = this.masterAnalyser = this.masterAnalyserL = this.masterAnalyserR = null;
      this.masterScope = null;
      this.masterScratch = null;
    }
  }

  /** A rebuilt node gets its edges anew: the old one's are disconnected (no tail rings on) and forgotten. */
  private forgetEdgesOf(id: string): void {
    const masterId = this.masterIdNow();
    for (const key of [...this.liveEdges]) {
      const [a, b] = key.split('\u0000');
      if (a !== id && b !== id) continue;
      const from = a === undefined ? null : this.outputOf(a, masterId), to = b === undefined ? null : this.inputOf(b, masterId);
      if (from && to) quiet(() => from.disconnect(to));
      this.liveEdges.delete(key);
    }
  }

  private syncBuffers(graph: GraphSpec, retained: Set<string>): void {
    const named = new Set(graph.buffers.map((b) => b.id));
    const unchanged = (b: GraphBuffer) => this.buffers.has(b.id) && this.bufferAudioRef.get(b.id) === b.audio;
    for (const id of [...this.buffers.keys()]) {
      const b = graph.buffers.find((x) => x.id === id);
      if (!b || !unchanged(b)) this.buffers.delete(id);
    }
    for (const id of [...this.bufferAudioRef.keys()]) if (!named.has(id)) this.bufferAudioRef.delete(id);
    for (const id of [...this.deckScratch.keys()]) if (!retained.has(id)) this.deckScratch.delete(id);
    for (const b of graph.buffers) {
      if (this.buffers.has(b.id) && this.bufferAudioRef.get(b.id) === b.audio) continue;
      if ((b.audio.channels[0]?.length ?? 0) === 0) continue;
      this.bufferAudioRef.set(b.id, b.audio);
      if (!this.workletPath()) this.buffers.set(b.id, this.audioBuffer(b.audio));
    }
  }

  private audioBuffer(audio: TrackAudio): AudioBuffer {
    const frames = audio.channels[0]?.length ?? 0;
    const buf = this.ctx.createBuffer(Math.max(audio.channels.length, 1), Math.max(frames, 1), audio.sampleRate);
    audio.channels.forEach((c, i) => buf.copyToChannel(c as Float32Array<ArrayBuffer>, i));
    return buf;
  }

  private buildMaster(graph: GraphSpec): void {
    const gain = this.ctx.createGain();
    gain.gain.value = graph.master.gain;
    const mono = analyser(this.ctx);
    const split = this.ctx.createChannelSplitter(2);
    const left = analyser(this.ctx), right = analyser(this.ctx);
    gain.connect(mono);
    mono.connect(split);
    split.connect(left, 0);
    split.connect(right, 1);
    this.master = gain;
    this.masterAnalyser = mono;
    this.masterAnalyserL = left;
    this.masterAnalyserR = right;
    this.masterScope = new AnalyserScope(mono, left, right);
    this.masterScratch = new Float32Array(SCRATCH);
    this.nodes.set(graph.master.id, { input: gain, output: mono, spec: { kind: 'gain', id: graph.master.id, gain: graph.master.gain } });
  }

  private syncOutputs(graph: GraphSpec): void {
    const listed = new Set(graph.outputs.map((o) => o.id));
    for (const [id, sink] of this.outputs) {
      if (listed.has(id)) continue;
      destroyOutputSink(sink);
      this.outputs.delete(id);
    }
    const env = { ctx: this.ctx, warnOnce: (flag: SinkWarning, ...m: unknown[]) => this.warnOnce(flag, ...m) };
    for (const spec of graph.outputs) {
      const sink = this.outputs.get(spec.id);
      if (sink && sink.device !== spec.device) {
        if (spec.device === 'none' || sink.device === 'none') {
          destroyOutputSink(sink);
          this.outputs.delete(spec.id);
          this.forgetEdgesOf(spec.id);
        } else {
          const previous = sink.device;
          sink.device = spec.device;
          applyOutputDevice(sink, previous);
        }
      }
      if (!this.outputs.has(spec.id)) {
        const made = createOutputSink(env, spec);
        if (made) this.outputs.set(spec.id, made);
      }
    }
  }

  private inputOf(id: string, masterId: string): AudioNode | null {
    if (id === masterId) return this.master;
    const source = this.sources.get(id);
    if (source) return source.node;
    const sink = this.outputs.get(id);
    if (sink) return sink.node;
    return this.nodes.get(id)?.input ?? null;
  }

  private outputOf(id: string, masterId: string): AudioNode | null {
    if (id === masterId) return this.masterAnalyser;
    const source = this.sources.get(id);
    if (source) return source.node;
    if (this.outputs.has(id)) return null;
    return this.nodes.get(id)?.output ?? null;
  }

  private syncEdges(graph: GraphSpec, masterId: string): void {
    const wanted = new Set(graph.edges.map(([a, b]) => edgeKey(a, b)));
    for (const key of [...this.liveEdges]) {
      if (wanted.has(key)) continue;
      const parts = key.split('\u0000');
      if (parts.length === 2) {
        const from = this.outputOf(parts[0]!, masterId), to = this.inputOf(parts[1]!, masterId);
        if (from && to) quiet(() => from.disconnect(to));
      }
      this.liveEdges.delete(key);
    }
    for (const [a, b] of graph.edges) {
      const key = edgeKey(a, b);
      if (this.liveEdges.has(key) || this.sources.has(a)) continue; // sources connect to their destinations
      const from = this.outputOf(a, masterId), to = this.inputOf(b, masterId);
      if (!from || !to) continue;
      quiet(() => from.connect(to));
      this.liveEdges.add(key);
    }
  }

  private meterOf(graph: GraphSpec, sourceId: string): NodeSlot | null {
    let at = sourceId;
    for (let steps = 0; steps < graph.edges.length; steps++) {
      const next = graph.edges.find(([from]) => from === at);
      if (!next) return null;
      const slot = this.nodes.get(next[1]);
      if (slot?.spec.kind === 'analyser') return slot;
      at = next[1];
    }
    return null;
  }

  // ---- sources ----------------------------------------------------------------------------------

  private stopNode(slot: SourceSlot): void {
    slot.manualStop = true;
    if (isWorkletNode(slot.node)) this.postKeylock(slot.node, { type: 'stop' });
    else quiet(() => (slot.node as AudioScheduledSourceNode).stop?.());
  }

  private postKeylock(node: AudioWorkletNode, m: KeylockMessage, transfer: Transferable[] = []): void {
    node.port.postMessage(m, transfer);
  }

  private postStutter(node: AudioWorkletNode, m: StutterMessage): void {
    node.port.postMessage(m);
  }

  private samples(slot: SourceSlot): Float32Array[] {
    const id = slot.spec.buffer;
    const buf = id === null ? undefined : this.buffers.get(id);
    if (buf) return Array.from({ length: buf.numberOfChannels }, (_, c) => buf.getChannelData(c));
    const audio = id === null ? undefined : this.bufferAudioRef.get(id);
    return audio ? audio.channels : [new Float32Array(0)];
  }

  private samplePos = (seconds: number) => seconds * this.ctx.sampleRate;
  private sampleLoop = (loop: LoopRegion | null) =>
    loop ? { start: Math.round(loop.start * this.ctx.sampleRate), end: Math.round(loop.end * this.ctx.sampleRate) } : null;

  private buildSourceNode(slot: SourceSlot): AudioNode {
    const spec = slot.spec;
    if (spec.input !== null) {
      this.warnOnce('warnedInputSource', `[morva] source ${spec.id} is a live input (${spec.input}) — desktop-only, SILENT on web`);
      return this.ctx.createGain();
    }
    if (this.workletPath()) {
      try {
        return this.keylockNode(slot);
      } catch (err) {
        this.workletBroken = true;
        console.warn('[morva] worklet source unavailable, using the buffer path (further switches skip the worklet):', err);
      }
    }
    return this.bufferNode(slot);
  }

  private keylockNode(slot: SourceSlot): AudioWorkletNode {
    const spec = slot.spec;
    const node = this.makeWorklet('keylock-processor', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: {
        sampleRate: this.ctx.sampleRate,
        offset: this.samplePos(spec.offset),
        ratio: 1 / spec.rate,
        pitch: spec.pitch,
        loop: this.sampleLoop(spec.loop),
        playing: spec.playing,
      },
    });
    const channels = this.samples(slot).map((c) => c.slice());
    this.postKeylock(node, { type: 'load', channels }, channels.map((c) => c.buffer));
    node.port.onmessage = (event: MessageEvent<KeylockReport>) => {
      if (event.data.type === 'ended') this.naturalEnd(slot, node);
      else if (event.data.type === 'started' && slot.node === node && slot.spec.playing) {
        this.setAnchor(slot, { startCtx: event.data.at ?? this.ctx.currentTime, startTrack: event.data.pos / this.ctx.sampleRate });
      }
    };
    node.onprocessorerror = (e) => console.warn('[morva] keylock processor error (the node is dead; rebuild the graph):', (e as Event & { error?: unknown }).error ?? e);
    return node;
  }

  private bufferNode(slot: SourceSlot): AudioBufferSourceNode {
    const spec = slot.spec;
    const node = this.ctx.createBufferSource();
    if (spec.buffer !== null) {
      let buf = this.buffers.get(spec.buffer);
      const audio = this.bufferAudioRef.get(spec.buffer);
      if (!buf && audio && (audio.channels[0]?.length ?? 0) > 0) {
        buf = this.audioBuffer(audio);
        this.buffers.set(spec.buffer, buf);
      }
      if (buf) node.buffer = buf;
    }
    if (spec.loop) {
      node.loop = true;
      node.loopStart = spec.loop.start;
      node.loopEnd = spec.loop.end;
    }
    node.playbackRate.value = spec.rate;
    node.onended = () => this.naturalEnd(slot, node);
    if (!this.workletsSupported()) {
      const has = 'preservesPitch' in node;
      this.warnOnce(
        'bufferFallbackLogged',
        `[morva] worklet unavailable; preservesPitch (the degraded keylock) ${has ? 'IS available — keylock ON keeps the pitch while the tempo moves' : 'is NOT available — keylock ON will let the pitch follow the tempo'} (key shift and full key lock need the desktop application's native engine)`,
      );
    }
    return node;
  }

  /** Buffer sources keep their pitch exactly when key lock is on without a key shift and no worklet plays them. */
  private preservePitch(slot: SourceSlot): void {
    const node = slot.node as AudioBufferSourceNode & { preservesPitch?: boolean };
    if (isWorkletNode(node) || !('preservesPitch' in node)) return;
    node.preservesPitch = !this.workletPath() && slot.spec.rate !== 1 && slot.spec.pitch === 1;
  }

  private createSource(spec: SourceSpec): void {
    const slot: SourceSlot = { node: null as unknown as AudioNode, spec: { ...spec, loop: spec.loop ? { ...spec.loop } : null }, anchor: null, manualStop: false, workletStarted: false, destinations: [], meter: null };
    slot.node = this.buildSourceNode(slot);
    console.debug(
      `[morva] source ${spec.id}: ${isWorkletNode(slot.node) ? 'worklet' : 'buffer'} node built (playing=${spec.playing}, offset=${spec.offset.toFixed(3)}, rate=${spec.rate}, pitch=${spec.pitch})`,
    );
    this.preservePitch(slot);
    this.sources.set(spec.id, slot);
  }

  private replaceSourceNode(slot: SourceSlot, at: number): void {
    const old = slot.node;
    slot.manualStop = true;
    if (!isWorkletNode(old)) quiet(() => (old as AudioScheduledSourceNode).stop?.(at));
    quiet(() => old.disconnect());
    slot.node = this.buildSourceNode(slot);
    slot.manualStop = false;
    slot.workletStarted = false;
    this.preservePitch(slot);
    for (const d of slot.destinations) quiet(() => slot.node.connect(d));
    if (slot.spec.playing) this.startSourceAt(slot, at);
    else this.setAnchor(slot, null);
  }

  private startSourceAt(slot: SourceSlot, at: number): void {
    if (slot.spec.input !== null) return;
    const node = slot.node;
    if (isWorkletNode(node)) {
      slot.workletStarted = true;
    } else {
      quiet(() => (node as AudioBufferSourceNode).start(at, slot.spec.offset));
    }
    slot.manualStop = false;
    this.setAnchor(slot, { startCtx: at, startTrack: slot.spec.offset });
  }

  private naturalEnd(slot: SourceSlot, node: AudioNode): void {
    if (slot.node !== node || slot.manualStop || slot.spec.loop) return;
    slot.spec.playing = false;
    slot.spec.offset = Math.max(this.duration(slot), 0);
    this.setAnchor(slot, null);
    this.emit({ type: 'source-ended', sourceId: slot.spec.id });
  }

  /** Brings a retained key-lock node to the new spec by messages; true when it starts playing here. */
  private resync(slot: SourceSlot, spec: SourceSpec, trackChanged: boolean): boolean {
    const node = slot.node as AudioWorkletNode;
    const old = slot.spec;
    let starts = false;
    slot.spec = { ...spec, loop: spec.loop ? { ...spec.loop } : null };
    if (trackChanged) this.deliverPaced(slot, node);
    if (spec.playing && !old.playing) {
      this.postKeylock(node, { type: 'play', pos: this.samplePos(spec.offset), ratio: 1 / spec.rate, pitch: spec.pitch });
      slot.manualStop = false;
      this.setAnchor(slot, { startCtx: this.ctx.currentTime, startTrack: spec.offset });
      starts = true;
    } else if (!spec.playing && old.playing) {
      this.postKeylock(node, { type: 'stop' });
      slot.manualStop = true;
      this.setAnchor(slot, null);
    }
    if (spec.rate !== old.rate || spec.pitch !== old.pitch) this.postKeylock(node, { type: 'params', ratio: 1 / spec.rate, pitch: spec.pitch });
    if (!loopsEqual(spec.loop, old.loop)) this.postKeylock(node, { type: 'loop', region: this.sampleLoop(spec.loop) });
    return starts;
  }

  /** A new track for a retained key-lock node, in tiles of 2^19 samples, one per macrotask. */
  private deliverPaced(slot: SourceSlot, node: AudioWorkletNode): void {
    const gen = (this.paceGen.get(node) ?? 0) + 1;
    this.paceGen.set(node, gen);
    const channels = this.samples(slot);
    const frames = channels[0]?.length ?? 0;
    if (frames === 0) {
      const empty = channels.map((c) => c.slice());
      this.postKeylock(node, { type: 'load', channels: empty }, empty.map((c) => c.buffer));
      return;
    }
    const n = Math.ceil(frames / PACED_CHUNK);
    const mb = (x: number) => (x / 1e6).toFixed(1);
    console.info(`[morva] worklet PCM load: ${mb(frames * channels.length * 4)} MB (paced, ${n} × ${mb(PACED_CHUNK * channels.length * 4)} MB, one per task)`);
    const post = (k: number) => {
      if (this.paceGen.get(node) !== gen) return;
      const part = channels.map((c) => c.slice(k * PACED_CHUNK, Math.min((k + 1) * PACED_CHUNK, frames)));
      this.postKeylock(node, { type: 'load', offset: k * PACED_CHUNK, length: frames, chunk: PACED_CHUNK, channels: part, final: k === n - 1 }, part.map((c) => c.buffer));
      if (k + 1 < n) setTimeout(() => post(k + 1), 0);
    };
    post(0);
  }

  // ---- transport ----------------------------------------------------------------------------------

  setPlaying(sourceId: string, playing: boolean, when?: When): void {
    const slot = this.sources.get(sourceId);
    if (!slot || slot.spec.buffer === null) return;
    const at = this.at(when);
    if (playing) {
      if (slot.spec.playing) return;
      let p = this.positionOf(sourceId);
      const d = this.duration(slot);
      if (d > 0 && p >= d - 0.01) p = 0;
      slot.spec.playing = true;
      slot.spec.offset = p;
      if (isWorkletNode(slot.node)) {
        slot.workletStarted = true;
        this.postKeylock(slot.node, { type: 'play', pos: this.samplePos(p), ratio: 1 / slot.spec.rate, pitch: slot.spec.pitch });
        slot.manualStop = false;
        this.setAnchor(slot, { startCtx: at, startTrack: p });
      } else {
        this.replaceSourceNode(slot, at);
      }
    } else {
      if (!slot.spec.playing) return;
      const p = this.positionOf(sourceId);
      slot.spec.playing = false;
      slot.spec.offset = p;
      slot.manualStop = true;
      if (isWorkletNode(slot.node)) this.postKeylock(slot.node, { type: 'stop' });
      else quiet(() => (slot.node as AudioBufferSourceNode).stop(at));
      this.setAnchor(slot, null);
    }
  }

  seek(sourceId: string, offset: number, when?: When): void {
    const slot = this.sources.get(sourceId);
    if (!slot) return;
    const at = this.at(when);
    const target = Math.min(Math.max(offset, 0), Math.max(this.duration(slot), 0));
    slot.spec.offset = target;
    if (isWorkletNode(slot.node)) {
      this.postKeylock(slot.node, { type: 'seek', pos: this.samplePos(target) });
      this.setAnchor(slot, slot.spec.playing ? { startCtx: at, startTrack: target } : null);
    } else {
      this.replaceSourceNode(slot, at);
    }
  }

  setLoop(sourceId: string, region: LoopRegion | null, when?: When): void {
    const slot = this.sources.get(sourceId);
    if (!slot) return;
    const at = this.at(when);
    const old = slot.spec.loop;
    let move: { type: 'seek' | 'softSeek'; pos: number } | null = null;
    if (slot.spec.playing && old && region === null) {
      const p = this.positionOf(sourceId);
      slot.spec.loop = null;
      this.setAnchor(slot, { startCtx: at, startTrack: p });
      move = { type: 'seek', pos: p };
    } else if (slot.spec.playing && old && region) {
      if (region.start === old.start && Math.abs(region.end - region.start - (old.end - old.start)) > 1e-9) {
        const c = this.positionOf(sourceId);
        slot.spec.loop = { ...region };
        const span = region.end - region.start;
        const w = c >= region.end ? region.start + ((((c - region.start) % span) + span) % span) : c;
        this.setAnchor(slot, { startCtx: at, startTrack: w });
        move = { type: 'softSeek', pos: w };
      } else {
        slot.spec.loop = { ...region };
      }
    } else {
      slot.spec.loop = region ? { ...region } : null;
    }
    const node = slot.node;
    if (isWorkletNode(node)) {
      if (move) this.postKeylock(node, { type: move.type, pos: this.samplePos(move.pos) });
      this.postKeylock(node, { type: 'loop', region: this.sampleLoop(slot.spec.loop) });
    } else if (node instanceof AudioBufferSourceNode) {
      node.loop = region !== null;
      if (region) {
        node.loopStart = region.start;
        node.loopEnd = region.end;
      }
    }
  }

  // ---- parameters -------------------------------------------------------------------------------

  private ramp(param: AudioParam, target: number, at: number): void {
    if (Math.abs(param.value - target) <= 1e-5) return;
    param.cancelScheduledValues(at);
    param.setValueAtTime(param.value, at);
    param.linearRampToValueAtTime(target, at + RAMP);
  }

  setParam(nodeId: string, param: ParamName, value: number, when?: When): void {
    const at = this.at(when);
    const source = this.sources.get(nodeId);
    if (source) return this.setSourceParam(source, param, value, at);
    if (nodeId === this.masterIdNow()) {
      if (this.master) this.ramp(this.master.gain, value, at);
      return;
    }
    const slot = this.nodes.get(nodeId);
    if (!slot) return;
    switch (slot.spec.kind) {
      case 'gain':
        this.ramp((slot.input as GainNode).gain, value, at);
        return;
      case 'eq': {
        const i = slot.bandParams?.indexOf(param as never) ?? -1;
        const band = i >= 0 ? slot.bands?.[i] : undefined;
        if (band) this.ramp(band.gain, value, at);
        return;
      }
      case 'filter': {
        const f = slot.input as BiquadFilterNode;
        if (param === 'frequency') f.frequency.setValueAtTime(value, at);
        else if ((param as string) === 'q') f.Q.setValueAtTime(value, at);
        else if ((param as string) === 'gain') this.ramp(f.gain, value, at);
        return;
      }
      case 'effect':
        return this.setEffectParam(slot, slot.spec, param, value, at);
    }
  }

  private setSourceParam(slot: SourceSlot, param: ParamName, value: number, at: number): void {
    const spec = slot.spec;
    if (param === 'rate') {
      const p = this.positionOf(spec.id);
      spec.rate = value;
      if (isWorkletNode(slot.node)) this.postKeylock(slot.node, { type: 'params', ratio: 1 / value, pitch: spec.pitch });
      else (slot.node as AudioBufferSourceNode).playbackRate.setValueAtTime(value, at);
      this.preservePitch(slot);
      if (slot.anchor) this.setAnchor(slot, { startCtx: at, startTrack: p });
      if (!isWorkletNode(slot.node) && this.workletPath() && spec.input === null) {
        spec.offset = p;
        this.replaceSourceNode(slot, at);
      }
    } else if (param === 'pitch') {
      if (!isWorkletNode(slot.node) && value !== 1 && this.workletPath() && spec.input === null) {
        spec.pitch = value;
        spec.offset = this.positionOf(spec.id);
        this.replaceSourceNode(slot, at);
        return;
      }
      const changed = spec.pitch !== value;
      spec.pitch = value;
      this.preservePitch(slot);
      if (isWorkletNode(slot.node)) {
        if (changed) this.postKeylock(slot.node, { type: 'params', ratio: 1 / spec.rate, pitch: value });
      } else if (value !== 1 && value !== spec.rate && !this.workletPath()) {
        this.warnOnce(
          'warnedDegradedKeyShift',
          '[morva] key shift needs the AudioWorklet vocoder, which is unavailable in this browser (no AudioWorklet node API — secure-context or WebKit limitation) — the pitch will not change',
        );
      }
    }
  }

  private setEffectParam(slot: NodeSlot, spec: EffectSpec, param: ParamName, value: number, at: number): void {
    const fx = slot.fx;
    if (!fx) return;
    const on = value > 0.5;
    if (fx.kind === 'stutter') {
      if (fx.stutterWorklet) this.postStutter(fx.stutterWorklet, { type: 'param', name: param, value });
      switch (param) {
        case 'level': spec.level = value; break;
        case 'time': spec.time = value; break;
        case 'tone': spec.toneHz = value; break;
        case 'sub': spec.sub = value; break;
        case 'repeat': spec.repeat = value; break;
        case 'filter': spec.filter = on; break;
        case 'sendGate': spec.sendGate = on; break;
      }
      return;
    }
    // The empty slot passes nothing whatever its level (it would send a dry copy into the wet path).
    if (fx.kind === null) {
      if (param === 'level') spec.level = value;
      return;
    }
    const gate = (open: boolean) => fx.gate?.gain.setValueAtTime(open ? 1 : 0, at);
    switch (param) {
      case 'level':
        spec.level = value;
        if (fx.wet) this.ramp(fx.wet.gain, value, at);
        break;
      case 'time':
        spec.time = value;
        if (fx.kind === 'echo' && fx.delay) this.ramp(fx.delay.delayTime, value, at);
        if (fx.kind === 'chorus' && fx.delays) {
          this.ramp(fx.delays[0].delayTime, value, at);
          this.ramp(fx.delays[1].delayTime, spec.wide ? value * CHORUS_WIDE : value, at);
        }
        if (fx.kind === 'reverb' && fx.combs) {
          const { left, right } = fx.combs.delays;
          left.forEach((d, k) => this.ramp(d.delayTime, value * COMB_RATIOS.left[k]!, at));
          right.forEach((d, k) => this.ramp(d.delayTime, value * COMB_RATIOS.right[k]!, at));
        }
        break;
      case 'feedback':
        spec.feedback = value;
        if (fx.kind === 'echo' && fx.fb) this.ramp(fx.fb.gain, value, at);
        fx.chorFbs?.forEach((g) => this.ramp(g.gain, value, at));
        if (fx.combs) this.ramp(fx.combs.fb.gain, value, at);
        break;
      case 'damping':
        if (fx.kind !== 'reverb') break;
        spec.dampingHz = value;
        fx.combs?.damp.frequency.setValueAtTime(value, at);
        break;
      case 'tone':
        spec.toneHz = value;
        (fx.wetTone ?? fx.tone)?.frequency.setValueAtTime(value, at);
        break;
      case 'toneType':
        spec.toneType = on ? 'highpass' : 'lowpass';
        if (fx.wetTone ?? fx.tone) (fx.wetTone ?? fx.tone)!.type = spec.toneType;
        break;
      case 'freeze':
        spec.freeze = on;
        if (fx.kind === 'echo' || fx.kind === 'reverb') gate(spec.sendGate && !on);
        break;
      case 'sendGate':
        spec.sendGate = on;
        if (fx.kind === 'echo') gate(on);
        else if (fx.kind === 'reverb') gate(on && !spec.freeze);
        else if (fx.kind === 'chorus') fx.inSum?.gain.setValueAtTime(on ? 1 : 0, at);
        break;
      case 'lfoRate':
        if (fx.kind !== 'chorus') break;
        spec.lfoRate = value;
        if (spec.lfoBeats > 0) this.reanchorChorus(slot, this.grids.get(spec.id) ?? null);
        else fx.oscs?.forEach((o) => o.frequency.setValueAtTime(value, at));
        break;
      case 'lfoBeats':
        if (fx.kind !== 'chorus') break;
        spec.lfoBeats = value;
        this.reanchorChorus(slot, value > 0 ? (this.grids.get(spec.id) ?? null) : null);
        break;
      case 'lfoAmp':
        if (fx.kind !== 'chorus') break;
        spec.lfoAmp = value;
        fx.modGains?.forEach((g) => this.ramp(g.gain, value, at));
        break;
      case 'wide':
        if (fx.kind !== 'chorus') break;
        spec.wide = on;
        if (fx.delays) this.ramp(fx.delays[1].delayTime, on ? spec.time * CHORUS_WIDE : spec.time, at);
        break;
      case 'shimmer':
        if (fx.kind !== 'reverb') break;
        spec.shimmer = on;
        fx.shimmerWorklet?.port.postMessage({ type: 'shimmer', on });
        break;
    }
  }

  setGrid(nodeId: string, grid: GridRef | null): void {
    const slot = this.nodes.get(nodeId);
    const spec = slot?.spec;
    if (!slot || spec?.kind !== 'effect' || (spec.effect !== 'stutter' && spec.effect !== 'chorus')) return;
    if (spec.effect === 'chorus' && spec.lfoBeats === 0) {
      this.grids.set(nodeId, null);
      return;
    }
    this.grids.set(nodeId, grid);
    const worklet = slot.fx?.stutterWorklet;
    if (worklet) {
      this.postStutter(worklet, { type: 'grid', grid });
      this.postStutter(worklet, { type: 'lead', lead: grid ? this.leadAnchorOf(grid.sourceId) : null });
    } else if (spec.effect === 'chorus') {
      this.reanchorChorus(slot, grid);
    }
  }

  /**
   * Restarts both chorus LFOs at once with the phase they have now: one cycle per `lfoBeats`
   * beats of the lead, or free-running at `lfoRate` from phase 0. An oscillator cannot start in
   * the past, so the phase is built into a fresh oscillator's wave instead.
   */
  private reanchorChorus(slot: NodeSlot, grid: GridRef | null): void {
    const fx = slot.fx;
    const spec = slot.spec as EffectSpec;
    if (!fx?.oscs || !fx.modGains) return;
    const now = this.ctx.currentTime;
    let f = spec.lfoRate;
    let phase = 0;
    const lead = grid && spec.lfoBeats > 0 ? this.leadAnchorOf(grid.sourceId) : null;
    if (grid && lead) {
      const n = spec.lfoBeats;
      const trackBpm = grid.bpm / Math.max(lead.rate, 0.001);
      const x = lead.startTrack + (now - lead.startCtx) * lead.rate;
      const b = grid.anchorBeat + ((x - grid.anchorTime) * trackBpm) / 60;
      f = grid.bpm / (60 * n);
      phase = b / n - Math.floor(b / n);
    }
    const angle = 2 * Math.PI * phase;
    // sin(ωt + angle) = cos(angle)·sin(ωt) + sin(angle)·cos(ωt)
    const wave = this.ctx.createPeriodicWave(new Float32Array([0, Math.sin(angle)]), new Float32Array([0, Math.cos(angle)]), { disableNormalization: true });
    fx.oscs = fx.oscs.map((old, i) => {
      quiet(() => old.stop(now));
      quiet(() => old.disconnect());
      const osc = this.ctx.createOscillator();
      osc.setPeriodicWave(wave);
      osc.frequency.value = f;
      osc.connect(fx.modGains![i]!);
      osc.start(now);
      return osc;
    }) as [OscillatorNode, OscillatorNode];
  }

  // ---- telemetry, scope, lifecycle -----------------------------------------------------------------

  private startTelemetry(): void {
    if (this.telemetryRaf !== null || this.ctx.state !== 'running' || typeof requestAnimationFrame !== 'function') return;
    const frame = () => {
      this.telemetryRaf = requestAnimationFrame(frame);
      this.emitTelemetry();
    };
    this.telemetryRaf = requestAnimationFrame(frame);
  }

  private emitTelemetry(): void {
    if (this.listeners.size === 0) return;
    const at = this.ctx.currentTime;
    const entries: TelemetryEntry[] = [];
    for (const [sourceId, slot] of this.sources) {
      const position = this.positionOf(sourceId);
      if (!slot.spec.playing) {
        entries.push({ sourceId, position, level: 0, at });
        continue;
      }
      let level = 0, levelL = 0, levelR = 0;
      const meter = slot.meter;
      if (meter) {
        const id = meter.spec.id;
        const scratch = this.deckScratch.get(id) ?? new Float32Array(SCRATCH);
        this.deckScratch.set(id, scratch);
        (meter.input as AnalyserNode).getFloatTimeDomainData(scratch);
        level = rms(scratch);
        let pair = this.deckScratchCh.get(id);
        if (!pair && meter.meterL && meter.meterR) {
          pair = [new Float32Array(SCRATCH), new Float32Array(SCRATCH)];
          this.deckScratchCh.set(id, pair);
        }
        if (pair && meter.meterL && meter.meterR) {
          meter.meterL.getFloatTimeDomainData(pair[0]);
          meter.meterR.getFloatTimeDomainData(pair[1]);
          levelL = rms(pair[0]);
          levelR = rms(pair[1]);
        } else {
          levelL = levelR = level;
        }
      }
      entries.push({ sourceId, position, level, levelL, levelR, at });
    }
    const read = (a: AnalyserNode | null) => {
      if (!a || !this.masterScratch) return 0;
      a.getFloatTimeDomainData(this.masterScratch);
      return rms(this.masterScratch);
    };
    this.emit({
      type: 'telemetry',
      entries,
      masterLevel: read(this.masterAnalyser),
      masterLevelL: read(this.masterAnalyserL),
      masterLevelR: read(this.masterAnalyserR),
    });
  }

  get masterAnalyserNode(): ScopeNode | null {
    return this.masterScope;
  }

  deckSpectrumNode(_deck: string): SpectrumNode | null {
    return null;
  }

  async resume(): Promise<void> {
    if (this.ctx.state !== 'running') await this.ctx.resume();
    playOutputElements(this.outputs.values());
    this.startTelemetry();
  }

  async close(): Promise<void> {
    if (this.telemetryRaf !== null && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this.telemetryRaf);
    this.telemetryRaf = null;
    this.listeners.clear();
    for (const slot of this.sources.values()) {
      this.stopNode(slot);
      quiet(() => slot.node.disconnect());
    }
    this.sources.clear();
    this.bufferAudioRef.clear();
    this.grids.clear();
    for (const sink of this.outputs.values()) destroyOutputSink(sink);
    this.outputs.clear();
    this.liveEdges.clear();
  }
}
