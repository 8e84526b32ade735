// The Web Audio network of every graph node that is not a source: gains, equalisers, filters,
// analysers, the four effects (echo, chorus, reverb with its shimmer veil, stutter) and the empty
// effect slot. Main thread only.

import type { AnalyserSpec, EffectSpec, EqSpec, FilterSpec, GainSpec } from '../engine/wire';

export const ANALYSER_SIZE = 512;
export const ANALYSER_SMOOTHING = 0.5;
const TONE_Q = 0.5;
const ECHO_MAX_DELAY = 2;
const CHORUS_MAX_DELAY = 0.05;
export const CHORUS_WIDE = 1.25;
const COMB_MAX_DELAY = 1;
export const COMB_RATIOS = {
  left: [0.411, 0.512, 0.715, 0.522, 0.872, 0.686, 1, 0.813],
  right: [0.408, 0.521, 0.707, 0.531, 0.863, 0.694, 0.991, 0.824],
} as const;
const SHELF_Q = 0.7071067811865476;
const ALLPASS = { left: [100, 250, 630, 1400], right: [90, 230, 700, 1300] } as const;

export type EqParamName = 'low' | 'loMid' | 'mid' | 'hiMid' | 'high';

/**
 * The reverb's sixteen combs (eight a side): a delay each, and one loop of shelf, damping and
 * feedback gain that all of them share, a channel each.
 */
export interface CombBank {
  delays: { left: DelayNode[]; right: DelayNode[] };
  shelf: BiquadFilterNode;
  damp: BiquadFilterNode;
  fb: GainNode;
}

/** The parts of an effect that later parameter changes reach. */
export interface EffectParts {
  kind: EffectSpec['effect'];
  /** The wet level (the stutter's processor applies its own level, and its output is the slot's). */
  wet?: GainNode;
  gate?: GainNode;
  delay?: DelayNode;
  fb?: GainNode;
  wetTone?: BiquadFilterNode;
  inSum?: GainNode;
  delays?: [DelayNode, DelayNode];
  oscs?: [OscillatorNode, OscillatorNode];
  modGains?: [GainNode, GainNode];
  chorFbs?: [GainNode, GainNode];
  merger?: ChannelMergerNode;
  combs?: CombBank;
  allpass?: [BiquadFilterNode[], BiquadFilterNode[]];
  tone?: BiquadFilterNode;
  shimmerWorklet?: AudioWorkletNode;
  stutterWorklet?: AudioWorkletNode;
}

export type NodeSpecOf = GainSpec | EqSpec | FilterSpec | AnalyserSpec | EffectSpec;

export interface NodeSlot {
  input: AudioNode;
  output: AudioNode;
  spec: NodeSpecOf;
  bands?: BiquadFilterNode[];
  bandParams?: EqParamName[];
  meterL?: AnalyserNode;
  meterR?: AnalyserNode;
  fx?: EffectParts;
}

/** What the networks need of the back end: whether processors can be made, and how. */
export interface NetworkEnv {
  workletPath(): boolean;
  /** Builds a processor node; throws when the platform refuses (the caller marks the path broken). */
  makeWorklet(name: string, options: AudioWorkletNodeOptions): AudioWorkletNode;
  markBroken(): void;
  warnOnce(flag: 'warnedStutterWorklet' | 'warnedShimmerWorklet', ...message: unknown[]): void;
}

export function applyFilter(node: BiquadFilterNode, spec: Pick<FilterSpec, 'type' | 'frequency' | 'q' | 'gain'>): void {
  node.type = spec.type;
  node.frequency.value = spec.frequency;
  node.Q.value = spec.q;
  node.gain.value = spec.gain;
}

function biquad(ctx: BaseAudioContext, type: BiquadFilterType, frequency: number, q: number, gain = 0): BiquadFilterNode {
  const f = ctx.createBiquadFilter();
  applyFilter(f, { type: type as FilterSpec['type'], frequency, q, gain });
  return f;
}

function gainNode(ctx: BaseAudioContext, gain: number): GainNode {
  const g = ctx.createGain();
  g.gain.value = gain;
  return g;
}

export function analyser(ctx: BaseAudioContext): AnalyserNode {
  const a = ctx.createAnalyser();
  a.fftSize = ANALYSER_SIZE;
  a.smoothingTimeConstant = ANALYSER_SMOOTHING;
  return a;
}

function chain(nodes: AudioNode[]): void {
  for (let i = 1; i < nodes.length; i++) nodes[i - 1]!.connect(nodes[i]!);
}

function eqNetwork(ctx: BaseAudioContext, spec: EqSpec): NodeSlot {
  const layout: [BiquadFilterType, number, EqParamName][] =
    spec.bands === 4
      ? [['lowshelf', 180, 'low'], ['peaking', 350, 'loMid'], ['peaking', 1100, 'hiMid'], ['highshelf', 3000, 'high']]
      : [['lowshelf', 200, 'low'], ['peaking', 1000, 'mid'], ['highshelf', 8000, 'high']];
  const bands = layout.map(([type, f, name]) => biquad(ctx, type, f, 1, spec[name]));
  chain(bands);
  return { input: bands[0]!, output: bands[bands.length - 1]!, spec, bands, bandParams: layout.map(([, , n]) => n) };
}

function analyserNetwork(ctx: BaseAudioContext, spec: AnalyserSpec): NodeSlot {
  const main = analyser(ctx);
  const split = ctx.createChannelSplitter(2);
  const meterL = analyser(ctx), meterR = analyser(ctx);
  main.connect(split);
  split.connect(meterL, 0);
  split.connect(meterR, 1);
  return { input: main, output: main, spec, meterL, meterR };
}

function echo(ctx: BaseAudioContext, spec: EffectSpec): EffectParts {
  const gate = gainNode(ctx, spec.sendGate ? 1 : 0);
  const delay = ctx.createDelay(ECHO_MAX_DELAY);
  delay.delayTime.value = spec.time;
  const fb = gainNode(ctx, spec.feedback);
  const wetTone = biquad(ctx, spec.toneType, spec.toneHz, TONE_Q);
  const wet = gainNode(ctx, spec.level);
  gate.connect(delay);
  delay.connect(fb);
  fb.connect(delay);
  delay.connect(wetTone);
  wetTone.connect(wet);
  return { kind: 'echo', wet, gate, delay, fb, wetTone };
}

function chorus(ctx: BaseAudioContext, spec: EffectSpec): EffectParts {
  const inSum = gainNode(ctx, spec.sendGate ? 1 : 0);
  const merger = ctx.createChannelMerger(2);
  const line = (time: number, side: 0 | 1) => {
    const delay = ctx.createDelay(CHORUS_MAX_DELAY);
    delay.delayTime.value = time;
    const osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.value = spec.lfoRate;
    const depth = gainNode(ctx, spec.lfoAmp);
    osc.connect(depth);
    depth.connect(delay.delayTime);
    const fb = gainNode(ctx, spec.feedback);
    delay.connect(fb);
    fb.connect(delay);
    inSum.connect(delay);
    // A merger input takes one channel (explicit count 1): the line is mixed down to it.
    delay.connect(merger, 0, side);
    osc.start();
    return { delay, osc, depth, fb };
  };
  const l = line(spec.time, 0);
  const r = line(spec.wide ? spec.time * CHORUS_WIDE : spec.time, 1);
  const wetTone = biquad(ctx, spec.toneType, spec.toneHz, TONE_Q);
  const wet = gainNode(ctx, spec.level);
  merger.connect(wetTone);
  wetTone.connect(wet);
  return {
    kind: 'chorus',
    wet,
    inSum,
    delays: [l.delay, r.delay],
    oscs: [l.osc, r.osc],
    modGains: [l.depth, r.depth],
    chorFbs: [l.fb, r.fb],
    wetTone,
    merger,
  };
}

function reverb(ctx: BaseAudioContext, spec: EffectSpec, env: NetworkEnv): EffectParts {
  const gate = gainNode(ctx, spec.sendGate && !spec.freeze ? 1 : 0);
  const tone = biquad(ctx, spec.toneType, spec.toneHz, TONE_Q);
  const split = ctx.createChannelSplitter(2);
  const merger = ctx.createChannelMerger(2);
  const wet = gainNode(ctx, spec.level);
  gate.connect(tone);
  tone.connect(split);
  // Every comb is a delay whose output comes back to its input through a low shelf, the damping
  // shelf and the feedback gain, the same for all sixteen: those three nodes run once for all the
  // combs, a channel each, between a merger and a splitter of sixteen channels, where sixteen
  // separate loops would cost 48 nodes. The combs reach the side sums only through the merger
  // (and a splitter that taps it), so a quantum's render enters each loop at the merger: the
  // filters read what every delay gave the quantum before, as each comb's own loop reads its
  // delay, and a change of damping or feedback meets the same samples.
  const loopIn = ctx.createChannelMerger(16);
  const shelf = biquad(ctx, 'lowshelf', 100, SHELF_Q, -18);
  const damp = biquad(ctx, 'highshelf', spec.dampingHz, SHELF_Q, -18);
  const fb = gainNode(ctx, spec.feedback);
  const loopOut = ctx.createChannelSplitter(16);
  const tap = ctx.createChannelSplitter(16);
  chain([loopIn, shelf, damp, fb, loopOut]);
  loopIn.connect(tap);
  const sides = (['left', 'right'] as const).map((side, c) => {
    const sum = gainNode(ctx, 1 / 8);
    const delays = COMB_RATIOS[side].map((ratio, k) => {
      const channel = 8 * c + k;
      const delay = ctx.createDelay(COMB_MAX_DELAY);
      delay.delayTime.value = spec.time * ratio;
      split.connect(delay, c);
      delay.connect(loopIn, 0, channel);
      loopOut.connect(delay, channel);
      tap.connect(sum, channel);
      return delay;
    });
    const allpass = ALLPASS[side].map((f) => biquad(ctx, 'allpass', f, TONE_Q));
    chain([sum, ...allpass]);
    allpass[allpass.length - 1]!.connect(merger, 0, c);
    return { delays, allpass };
  });
  merger.connect(wet);
  const parts: EffectParts = {
    kind: 'reverb',
    wet,
    gate,
    combs: { delays: { left: sides[0]!.delays, right: sides[1]!.delays }, shelf, damp, fb },
    allpass: [sides[0]!.allpass, sides[1]!.allpass],
    tone,
    merger,
  };
  if (env.workletPath()) {
    try {
      const shimmer = env.makeWorklet('shimmer-processor', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [2],
        processorOptions: { on: spec.shimmer },
      });
      shimmer.onprocessorerror = (e) => console.warn('[morva] shimmer processor error (the node is dead; rebuild the graph):', errorOf(e));
      merger.connect(shimmer);
      shimmer.connect(wet);
      parts.shimmerWorklet = shimmer;
    } catch (err) {
      env.markBroken();
      env.warnOnce('warnedShimmerWorklet', '[morva] the shimmer worklet node could not be created — the reverb runs without its shimmer veil:', err);
    }
  }
  return parts;
}

function stutter(ctx: BaseAudioContext, spec: EffectSpec, env: NetworkEnv): { parts: EffectParts; node: AudioNode } {
  const silent = (): { parts: EffectParts; node: AudioNode } => {
    const wet = gainNode(ctx, 0);
    return { parts: { kind: 'stutter', wet }, node: wet };
  };
  if (!env.workletPath()) {
    env.warnOnce(
      'warnedStutterWorklet',
      '[morva] the stutter fx needs the AudioWorklet gate (a secure context with the worklet node API), which is unavailable in this browser — the stutter slot is silent',
    );
    return silent();
  }
  let node: AudioWorkletNode;
  try {
    node = env.makeWorklet('stutter-processor', {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: {
        sampleRate: ctx.sampleRate,
        sub: spec.sub,
        time: spec.time,
        repeat: spec.repeat,
        filter: spec.filter,
        toneHz: spec.toneHz,
        toneType: spec.toneType,
        level: spec.level,
        sendGate: spec.sendGate ? 1 : 0,
      },
    });
  } catch (err) {
    env.markBroken();
    env.warnOnce('warnedStutterWorklet', '[morva] the stutter worklet node could not be created — the stutter slot is silent:', err);
    return silent();
  }
  node.onprocessorerror = (e) => console.warn('[morva] stutter processor error (the node is dead; rebuild the graph):', errorOf(e));
  return { parts: { kind: 'stutter', stutterWorklet: node }, node };
}

export function errorOf(e: Event): unknown {
  const withError = e as Event & { error?: unknown; message?: unknown };
  return withError.error ?? withError.message ?? e;
}

function effectNetwork(ctx: BaseAudioContext, spec: EffectSpec, env: NetworkEnv): NodeSlot {
  switch (spec.effect) {
    case null: {
      const wet = gainNode(ctx, 0);
      return { input: wet, output: wet, spec, fx: { kind: null, wet } };
    }
    case 'echo': {
      const fx = echo(ctx, spec);
      return { input: fx.gate as GainNode, output: fx.wet as GainNode, spec, fx };
    }
    case 'chorus': {
      const fx = chorus(ctx, spec);
      return { input: fx.inSum as GainNode, output: fx.wet as GainNode, spec, fx };
    }
    case 'stutter': {
      const { parts, node } = stutter(ctx, spec, env);
      return { input: node, output: node, spec, fx: parts };
    }
    default: {
      const fx = reverb(ctx, spec, env);
      return { input: fx.gate as GainNode, output: fx.wet as GainNode, spec, fx };
    }
  }
}

/** The network of one node spec; an unknown kind throws "Unsupported node kind". */
export function createNode(ctx: BaseAudioContext, spec: NodeSpecOf, env: NetworkEnv): NodeSlot {
  switch (spec.kind) {
    case 'gain': {
      const g = gainNode(ctx, spec.gain);
      return { input: g, output: g, spec };
    }
    case 'eq':
      return eqNetwork(ctx, spec);
    case 'filter': {
      const f = ctx.createBiquadFilter();
      applyFilter(f, spec);
      return { input: f, output: f, spec };
    }
    case 'analyser':
      return analyserNetwork(ctx, spec);
    case 'effect':
      return effectNetwork(ctx, spec, env);
    default:
      throw new Error('Unsupported node kind');
  }
}

/** Disconnects what a torn-down slot leaves running: the chorus LFOs and the input. */
export function teardownNode(slot: NodeSlot): void {
  const fx = slot.fx;
  const quiet = (f: () => void) => {
    try {
      f();
    } catch {
      /* already stopped or disconnected */
    }
  };
  if (fx?.kind === 'chorus') {
    fx.oscs?.forEach((o) => {
      quiet(() => o.stop());
      quiet(() => o.disconnect());
    });
    fx.modGains?.forEach((g) => quiet(() => g.disconnect()));
  }
  quiet(() => slot.input.disconnect());
}
