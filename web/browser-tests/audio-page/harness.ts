// The browser audio path in Chromium: WebAudioBackend and its processors in OfflineAudioContexts
// (sample-exact renders) and a real Session on the page's AudioContext (end to end).
import '../../src/shell-names';
import type { GraphSpec } from '../../src/engine/backend';
import { createSession, type Session } from '../../src/engine/session';
import { settings } from '../../src/engine/settings';
import type { EffectSpec, FilterSpec, NodeSpec, SourceSpec } from '../../src/engine/wire';
import { WebAudioBackend } from '../../src/audio-browser/webaudio-backend';
import { applyFilter, type NodeSlot } from '../../src/audio-browser/node-networks';

const SR = 48000;

/** Every message posted to a processor's port, in order, with the node's processor name. */
const posted: { name: string; message: Record<string, unknown> }[] = [];
const names = new WeakMap<MessagePort, string>();
const OriginalNode = AudioWorkletNode;
(window as unknown as { AudioWorkletNode: unknown }).AudioWorkletNode = class extends OriginalNode {
  constructor(ctx: BaseAudioContext, name: string, options?: AudioWorkletNodeOptions) {
    super(ctx, name, options);
    names.set(this.port, name);
  }
};
const originalPost = MessagePort.prototype.postMessage;
MessagePort.prototype.postMessage = function (this: MessagePort, message: unknown, transfer?: unknown) {
  const name = names.get(this);
  if (name) posted.push({ name, message: message as Record<string, unknown> });
  return (originalPost as (m: unknown, t?: unknown) => void).call(this, message, transfer);
};
// Chromium's context factory would bypass the class above.
delete (BaseAudioContext.prototype as { createAudioWorkletNode?: unknown }).createAudioWorkletNode;

const logs: string[] = [];
for (const level of ['debug', 'info', 'warn'] as const) {
  const original = console[level].bind(console);
  console[level] = (...args: unknown[]) => {
    logs.push(args.map(String).join(' '));
    original(...args);
  };
}

function tone(seconds: number, hz: number, amplitude = 0.5, rate = SR): Float32Array {
  return Float32Array.from({ length: Math.round(seconds * rate) }, (_, i) => amplitude * Math.sin((2 * Math.PI * hz * i) / rate));
}

function track(channels: Float32Array[], rate = SR) {
  return { sampleRate: rate, channels, duration: (channels[0]?.length ?? 0) / rate };
}

function source(over: Partial<SourceSpec> = {}): SourceSpec {
  return { kind: 'source', id: 'deck-1:source', buffer: 'deck-1:buffer', input: null, offset: 0, playing: true, rate: 1, pitch: 1, loop: null, ...over };
}

function effect(over: Partial<EffectSpec>): EffectSpec {
  return {
    kind: 'effect', id: 'fx1', effect: null, level: 1, time: 0.5, feedback: 0, toneHz: 18000, toneType: 'lowpass', dampingHz: 18000,
    freeze: false, shimmer: false, sendGate: true, wide: false, filter: false, lfoRate: 1, lfoAmp: 0, lfoBeats: 0, sub: 0, repeat: 0, ...over,
  };
}

function graph(audio: ReturnType<typeof track> | null, nodes: NodeSpec[], edges: [string, string][], outputs: GraphSpec['outputs'] = []): GraphSpec {
  return {
    buffers: audio ? [{ id: 'deck-1:buffer', audio }] : [],
    nodes,
    edges,
    master: { kind: 'gain', id: 'master', gain: 1 },
    outputs,
    inputs: [],
  };
}

/** A processor that answers each message, to learn when the worklet thread has taken what was posted before it. */
const PROBE = URL.createObjectURL(
  new Blob(
    [
      `registerProcessor('harness-probe', class extends AudioWorkletProcessor {
        constructor() { super(); this.port.onmessage = (e) => this.port.postMessage(e.data); }
        process() { return false; }
      });`,
    ],
    { type: 'text/javascript' },
  ),
);

/**
 * Resolves once the worklet thread has taken the messages posted to the processors so far (module,
 * track): an offline render runs through without taking messages, so whatever is still queued when it
 * starts arrives too late. The probe is made after the processors, so its answers come after theirs.
 * It is built from the page's own node class, so its messages stay out of `posted`.
 */
async function processorsSettled(ctx: BaseAudioContext): Promise<void> {
  const probe = new OriginalNode(ctx, 'harness-probe');
  for (let round = 0; round < 2; round++) {
    await new Promise((answered) => {
      probe.port.onmessage = answered;
      probe.port.postMessage(round);
    });
  }
  probe.port.close();
}

/** A back end on an offline context, its modules loaded, its master rendered to the destination. */
async function offline(seconds: number) {
  const ctx = new OfflineAudioContext(2, Math.round(seconds * SR), SR);
  const backend = new WebAudioBackend({ ctx: ctx as unknown as AudioContext });
  await Promise.all([backend.workletModule, ctx.audioWorklet.addModule(PROBE)]);
  await Promise.resolve();
  const render = async () => {
    (backend.masterAnalyserNode as unknown as { mono: AnalyserNode }).mono.connect(ctx.destination);
    await processorsSettled(ctx);
    const out = await ctx.startRendering();
    await new Promise((r) => setTimeout(r, 50)); // the processors' last messages
    return [out.getChannelData(0), out.getChannelData(1)];
  };
  return { ctx, backend, render };
}

function frequency(x: Float32Array, from: number, to: number): number {
  let crossings = 0;
  for (let i = from + 1; i < to; i++) if (x[i - 1]! < 0 !== x[i]! < 0) crossings++;
  return (crossings / 2 / (to - from)) * SR;
}

const peakOf = (x: Float32Array, from = 0, to = x.length) => {
  let m = 0;
  for (let i = from; i < to; i++) m = Math.max(m, Math.abs(x[i]!));
  return m;
};

/** Runs of equal values of a gate: [value, length]. */
function runs(x: Float32Array, to: number): [number, number][] {
  const out: [number, number][] = [];
  for (let i = 0; i < to; i++) {
    const v = Math.round(x[i]! * 1000) / 1000;
    const last = out[out.length - 1];
    if (last && last[0] === v) last[1]++;
    else out.push([v, 1]);
  }
  return out;
}

let session: Session | null = null;

const harness = {
  posted,
  logs,
  /** A 440 Hz tone key-locked at rate 1.25 (pitch 1), and the same without key lock (pitch 1.25). */
  async keylock(pitch: number) {
    const { backend, render } = await offline(2);
    backend.apply(graph(track([tone(4, 440)]), [source({ rate: 1.25, pitch })], [['deck-1:source', 'master']]));
    const [l] = await render();
    return { frequency: frequency(l!, SR / 2, 2 * SR), peak: peakOf(l!, SR / 2) };
  },

  /** The stutter gate through its real worklet: repeat 3, sub 0.25, time 0.125 at 120 BPM. */
  async stutter(locked: boolean) {
    const { ctx, backend, render } = await offline(1);
    // The lead deck plays (its track is not routed); a constant 1 feeds the stutter directly.
    backend.apply(
      graph(track([new Float32Array(2 * SR)]), [source(), effect({ effect: 'stutter', sub: 0.25, time: 0.125, repeat: 3 })], [['fx1', 'master']]),
    );
    if (locked) backend.setGrid('fx1', { bpm: 120, sourceId: 'deck-1:source', anchorTime: 1000 / SR, anchorBeat: 0 });
    const one = ctx.createConstantSource();
    one.connect((backend as unknown as { nodes: Map<string, { input: AudioNode }> }).nodes.get('fx1')!.input);
    one.start();
    const [l] = await render();
    return runs(l!, SR);
  },

  /** The shimmer veil through its real worklet (a shimmering reverb less the same reverb without): tone, `gap` seconds of silence, tone. */
  async shimmer(gap: number) {
    const seconds = 1 + gap + 1;
    const signal = new Float32Array(seconds * SR);
    signal.set(tone(1, 440));
    signal.set(tone(1, 440), (1 + gap) * SR);
    const reverb = async (on: boolean) => {
      const { backend, render } = await offline(seconds);
      const fx = effect({ effect: 'reverb', shimmer: on, time: 0.03, feedback: 0, level: 1 });
      backend.apply(graph(track([signal]), [source(), fx], [['deck-1:source', 'fx1'], ['fx1', 'master']]));
      return (await render())[0]!;
    };
    const on = await reverb(true), off = await reverb(false);
    const veil = on.map((x, i) => x - off[i]!);
    const end = (1 + gap) * SR;
    return { first: peakOf(veil, SR / 2, SR), returned: peakOf(veil, end + SR / 2, end + SR), frequency: frequency(veil, end + SR / 2, end + SR) };
  },

  /**
   * The reverb, whose sixteen comb loops share one shelf, damping shelf and feedback gain (a
   * channel each), against sixteen separate loops with the settings read off its nodes: stereo
   * noise bursts in, the damping changed after a second. The largest difference over the peak.
   */
  async reverbLoops() {
    const seconds = 2;
    const input = [0, 1].map((c) => {
      let seed = 1 + c;
      return Float32Array.from({ length: seconds * SR }, (_, i) => {
        seed = (seed * 16807) % 2147483647;
        return i % (SR / 2) < SR / 20 ? seed / 2147483647 - 0.5 : 0;
      });
    });
    const feed = (ctx: BaseAudioContext, into: AudioNode) => {
      const buffer = ctx.createBuffer(2, seconds * SR, SR);
      input.forEach((x, c) => buffer.copyToChannel(x, c));
      const player = ctx.createBufferSource();
      player.buffer = buffer;
      player.connect(into);
      player.start();
    };
    const { ctx, backend } = await offline(seconds);
    backend.apply(graph(null, [effect({ effect: 'reverb', time: 0.05, feedback: 0.8, dampingHz: 6000, toneHz: 8000, level: 0.7 })], [['fx1', 'master']]));
    const slot = (backend as unknown as { nodes: Map<string, NodeSlot> }).nodes.get('fx1')!;
    const fx = slot.fx!;

    const ref = new OfflineAudioContext(2, seconds * SR, SR);
    const copyOf = (f: BiquadFilterNode) => {
      const g = ref.createBiquadFilter();
      applyFilter(g, { type: f.type as FilterSpec['type'], frequency: f.frequency.value, q: f.Q.value, gain: f.gain.value });
      return g;
    };
    const gain = (value: number) => {
      const g = ref.createGain();
      g.gain.value = value;
      return g;
    };
    const gate = gain(fx.gate!.gain.value), tone = copyOf(fx.tone!), split = ref.createChannelSplitter(2), merger = ref.createChannelMerger(2), wet = gain(fx.wet!.gain.value);
    const { delays, shelf, damp, fb } = fx.combs!;
    gate.connect(tone);
    tone.connect(split);
    [delays.left, delays.right].forEach((side, c) => {
      const sum = gain(1 / 8);
      for (const d of side) {
        const delay = ref.createDelay(1);
        delay.delayTime.value = d.delayTime.value;
        const comb = copyOf(damp);
        comb.frequency.setValueAtTime(2500, 1);
        const loop = [delay, copyOf(shelf), comb, gain(fb.gain.value), delay];
        loop.slice(1).forEach((node, i) => loop[i]!.connect(node));
        split.connect(delay, c);
        delay.connect(sum);
      }
      const allpass = fx.allpass![c]!.map(copyOf);
      [sum, ...allpass].slice(1).forEach((node, i) => [sum, ...allpass][i]!.connect(node));
      allpass[allpass.length - 1]!.connect(merger, 0, c);
    });
    merger.connect(wet);
    wet.connect(ref.destination);
    feed(ref, gate);
    const theirs = await ref.startRendering();

    backend.setParam('fx1', 'damping', 2500, 1);
    feed(ctx, slot.input);
    slot.output.connect(ctx.destination);
    await processorsSettled(ctx);
    const ours = await ctx.startRendering();
    let peak = 0, diff = 0;
    for (let c = 0; c < 2; c++) {
      const a = ours.getChannelData(c), b = theirs.getChannelData(c);
      for (let i = 0; i < a.length; i++) {
        peak = Math.max(peak, Math.abs(b[i]!));
        diff = Math.max(diff, Math.abs(a[i]! - b[i]!));
      }
    }
    return { peak, difference: diff / peak };
  },

  /** Graph application and transport through a back end on an offline context: what it posts and logs. */
  async messages(kind: string) {
    const { ctx, backend, render } = await offline(1);
    posted.length = 0;
    logs.length = 0;
    const audio = track([tone(2, 440)]);
    const g = graph(audio, [source({ playing: false })], [['deck-1:source', 'master']]);
    const keylock = () => posted.filter((p) => p.name === 'keylock-processor').map((p) => p.message);
    switch (kind) {
      case 'same-graph': {
        backend.apply(g);
        const before = keylock().length;
        logs.length = 0;
        backend.apply(g);
        return { posted: keylock().length - before, logs: logs.filter((l) => l.includes('apply:')) };
      }
      case 'paced': {
        backend.apply(g);
        const long = track([new Float32Array(1_000_000)]);
        backend.apply(graph(long, [source({ playing: false })], [['deck-1:source', 'master']]));
        const first = keylock().filter((m) => m.type === 'load' && m.offset !== undefined).map((m) => [m.offset, m.final]);
        await new Promise((r) => setTimeout(r, 50));
        const delivered = keylock().filter((m) => m.type === 'load' && m.offset !== undefined).map((m) => [m.offset, m.final]);
        // A second new track before the first delivery's second chunk left cancels it.
        posted.length = 0;
        backend.apply(graph(track([new Float32Array(1_000_000)]), [source({ playing: false })], [['deck-1:source', 'master']]));
        backend.apply(graph(track([new Float32Array(1_000_000)]), [source({ playing: false })], [['deck-1:source', 'master']]));
        await new Promise((r) => setTimeout(r, 50));
        const cancelled = keylock().filter((m) => m.type === 'load').map((m) => [m.offset, m.final]);
        return { first, delivered, cancelled, info: logs.filter((l) => l.includes('PCM load')) };
      }
      case 'loops': {
        backend.apply(graph(audio, [source({ playing: true, loop: { start: 0, end: 0.5 } })], [['deck-1:source', 'master']]));
        posted.length = 0;
        backend.setLoop('deck-1:source', { start: 0, end: 0.25 });
        backend.setLoop('deck-1:source', { start: 0.1, end: 0.35 });
        backend.setLoop('deck-1:source', null);
        return keylock().map((m) => m.type + (m.type === 'loop' ? (m.region ? '' : ' null') : ''));
      }
      case 'ended': {
        const events: string[] = [];
        backend.subscribe((e) => e.type === 'source-ended' && events.push(e.sourceId));
        backend.apply(graph(track([tone(0.3, 440)]), [source({ playing: true })], [['deck-1:source', 'master']]));
        await render();
        return events;
      }
      case 'removed': {
        const events: string[] = [];
        backend.subscribe((e) => e.type === 'source-ended' && events.push(e.sourceId));
        backend.apply(graph(track([tone(0.3, 440)]), [source({ playing: true })], [['deck-1:source', 'master']]));
        backend.apply(graph(null, [], []));
        await render();
        return events;
      }
      case 'lead': {
        // The stutter learns where its lead stands again whenever the lead's anchor moves.
        backend.apply(graph(audio, [source({ playing: true }), effect({ effect: 'stutter', sub: 0.25, time: 0.125, repeat: 3 })], [['fx1', 'master']]));
        backend.setGrid('fx1', { bpm: 120, sourceId: 'deck-1:source', anchorTime: 0, anchorBeat: 0 });
        backend.seek('deck-1:source', 1);
        backend.setParam('deck-1:source', 'rate', 1.1);
        backend.setPlaying('deck-1:source', false);
        return posted
          .filter((p) => p.name === 'stutter-processor')
          .map((p) => (p.message.type === 'lead' ? `lead ${p.message.lead === null ? 'null' : (p.message.lead as { startTrack: number; rate: number }).startTrack.toFixed(2) + '@' + (p.message.lead as { rate: number }).rate}` : String(p.message.type)));
      }
      case 'empty-slot': {
        const dc = track([new Float32Array(2 * SR).fill(0.5)]);
        backend.apply(graph(dc, [source(), effect({ effect: null, level: 0 })], [['deck-1:source', 'fx1'], ['fx1', 'master']]));
        backend.setParam('fx1', 'level', 1);
        const [l] = await render();
        return peakOf(l!);
      }
      case 'rebuilt': {
        // A changed gain rebuilds the node: its edge to the master must connect the new one.
        const dc = track([new Float32Array(2 * SR).fill(0.5)]);
        const chain = (gain: number) =>
          graph(dc, [source(), { kind: 'gain' as const, id: 'deck-1:gain', gain }], [['deck-1:source', 'deck-1:gain'], ['deck-1:gain', 'master']]);
        backend.apply(chain(1));
        backend.apply(chain(0.5));
        const [l] = await render();
        return l![Math.round(0.5 * SR)];
      }
      case 'ramp': {
        const dc = track([new Float32Array(2 * SR).fill(0.5)]);
        const gain = { kind: 'gain' as const, id: 'deck-1:gain', gain: 1 };
        backend.apply(graph(dc, [source(), gain], [['deck-1:source', 'deck-1:gain'], ['deck-1:gain', 'master']]));
        backend.setParam('deck-1:gain', 'gain', 1 + 5e-6, 0.5); // within 1e-5: nothing
        backend.setParam('deck-1:gain', 'gain', 0, 0.5);
        const [l] = await render();
        return [0.499, 0.5075, 0.515, 0.52].map((t) => l![Math.round(t * SR)]);
      }
    }
    return null;
  },

  /** Output sinks on the page's real context: which buses get elements, and the once-only warnings. */
  sinks() {
    const ctx = new AudioContext();
    const backend = new WebAudioBackend({ ctx });
    logs.length = 0;
    const routes = (device: string) =>
      ['mix:out', 'monitor', 'deck-1:out', 'fx1:out'].map((id) => ({ id, device, channels: { left: 0, right: 1 } }));
    backend.apply(graph(null, [], [], routes('default')));
    backend.apply(graph(null, [], [], routes('none')));
    backend.apply(graph(null, [], [], routes('default')));
    const warnings = logs.filter((l) => l.includes('SILENT'));
    const sinks = (backend as unknown as { outputs: Map<string, { el: unknown }> }).outputs;
    const result = { warnings, elements: [...sinks].map(([id, s]) => [id, s.el !== null]) };
    void backend.close();
    void ctx.close();
    return result;
  },

  /**
   * The extra delay of the main mix through its media element, on the page's running context: a
   * click every second goes into the mix:out sink the back end built and, beside it, straight to
   * a recorder, which also takes what the element plays (its captureStream). Both channels pass
   * the same recorder, so its own delay cancels. Returns the delay of each click found, in ms.
   */
  async mixOutDelay(seconds: number) {
    const ctx = new AudioContext();
    await ctx.resume();
    const backend = new WebAudioBackend({ ctx });
    backend.apply(graph(null, [], [], [{ id: 'mix:out', device: 'default', channels: { left: 0, right: 1 } }]));
    const sink = (backend as unknown as { outputs: Map<string, { node: AudioNode; el: HTMLAudioElement }> }).outputs.get('mix:out')!;
    await sink.el.play();
    const played = ctx.createMediaStreamSource((sink.el as HTMLAudioElement & { captureStream(): MediaStream }).captureStream());
    const clicks = ctx.createBuffer(1, ctx.sampleRate, ctx.sampleRate);
    clicks.getChannelData(0)[0] = 1;
    const source = ctx.createBufferSource();
    source.buffer = clicks;
    source.loop = true;
    const merger = ctx.createChannelMerger(2);
    source.connect(sink.node);
    source.connect(merger, 0, 0);
    played.connect(merger, 0, 1);
    const recorder = ctx.createScriptProcessor(4096, 2, 1);
    const direct: number[] = [], through: number[] = [];
    let at = 0;
    recorder.onaudioprocess = (e) => {
      const [a, b] = [e.inputBuffer.getChannelData(0), e.inputBuffer.getChannelData(1)];
      for (let i = 0; i < a.length; i++) {
        if (a[i]! > 0.5) direct.push(at + i);
        if (b[i]! > 0.5 && (through.length === 0 || at + i - through[through.length - 1]! > ctx.sampleRate / 2)) through.push(at + i);
      }
      at += a.length;
    };
    merger.connect(recorder);
    recorder.connect(ctx.destination);
    source.start();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    source.stop();
    recorder.disconnect();
    const delays = direct.flatMap((d) => {
      const t = through.find((x) => x >= d && x - d < ctx.sampleRate / 2);
      return t === undefined ? [] : [((t - d) / ctx.sampleRate) * 1000];
    });
    await backend.close();
    await ctx.close();
    return { delays, sampleRate: ctx.sampleRate, baseLatency: ctx.baseLatency * 1000 };
  },

  /** A real Session on the page's AudioContext; the track comes through the page's file input. */
  async startSession() {
    const store = settings();
    session = createSession({ deckCount: 2, syncScope: 'beats', curve: 'constantPower', bands: 3, io: store.io() });
    const input = document.getElementById('track') as HTMLInputElement;
    const loaded = new Promise<void>((resolve) => {
      input.addEventListener('change', async () => {
        await session!.drop("deck-1", Array.from(input.files ?? []));
        resolve();
      }, { once: true });
    });
    (window as unknown as { loaded: Promise<void> }).loaded = loaded;
  },

  /** Plays deck 1 key-locked at `rate` (optionally through a shimmering reverb) and samples telemetry for `ms`. */
  async play(rate: number, shimmer: boolean, ms: number) {
    const s = session!;
    await s.unlock();
    await (window as unknown as { loaded: Promise<void> }).loaded;
    const engine = s.engine;
    engine.setKeylock('deck-1', true);
    engine.getDeck('deck-1').setRate(rate);
    if (shimmer) {
      engine.setFxEffect('fx1', 'reverb');
      engine.setFxDeck('fx1', 'deck-1', true);
      engine.setFxOn('fx1', true);
      engine.setFxLevel('fx1', 1);
      engine.fxButton('fx1', 'shimmer');
    }
    const samples: { at: number; position: number; master: number }[] = [];
    const backend = engine.backend;
    const stop = backend.subscribe((e) => {
      if (e.type !== 'telemetry') return;
      const entry = e.entries.find((x) => x.sourceId === 'deck-1:source');
      if (entry && entry.position !== null && entry.at !== undefined) samples.push({ at: entry.at, position: entry.position, master: e.masterLevel });
    });
    engine.play('deck-1', 'now');
    await new Promise((r) => setTimeout(r, ms));
    stop();
    engine.toggle('deck-1');
    return { samples, backendId: backend.id, logs: logs.filter((l) => l.includes('[morva]')) };
  },
};

(window as unknown as { harness: typeof harness }).harness = harness;
