// "stutter-processor": the effect send gated in steps locked to the lead deck's beat, computed
// for every sample on the lead's track time (from the same context clock the lead plays on), then
// the optional tone filter and the wet level. The law and constants are the native renderer's
// stutter, so both back ends render the same effect from the same spec.
//
// Render thread only: `StutterFx` belongs to the audio rendering thread; the page reaches it only
// through messages between two rendering quanta.

import type { GridRef } from '../engine/wire';
import { Biquad } from './biquad';
import { ProcessorBase, registerWhereAvailable, scopeSampleRate, scopeTime } from './worklet-scope';

export const FX_FALLBACK_BPM = 120;
export const FX_FILTER_Q = 0.5;
const CELL_FLOOR = 0.001;
const RATE_FLOOR = 0.001;
/** Beats within this of a whole cell or of the gate time count as on it (a sample is ~4e-5 beats). */
const BOUNDARY_EPSILON = 1e-9;
const snap = (x: number) => {
  const r = Math.round(x);
  return Math.abs(x - r) < BOUNDARY_EPSILON ? r : x;
};

/** Where the lead source stands: its track position at context time t is startTrack + (t − startCtx) × rate. */
export interface LeadAnchor {
  startCtx: number;
  startTrack: number;
  rate: number;
}

export interface StutterOptions {
  sampleRate?: number;
  sub?: number;
  time?: number;
  repeat?: number;
  filter?: boolean;
  toneHz?: number;
  toneType?: string;
  level?: number;
  sendGate?: number;
}

export type StutterMessage =
  | { type: 'grid'; grid: GridRef | null }
  | { type: 'lead'; lead: LeadAnchor | null }
  | { type: 'param'; name: string; value: number };

export class StutterFx {
  readonly sr: number;
  sub: number;
  time: number;
  repeat: number;
  filter: boolean;
  level: number;
  sendGate: number;
  tone: Biquad;
  grid: GridRef | null = null;
  lead: LeadAnchor | null = null;
  ownFrames = 0;
  heldGate = false;
  hold = false;

  constructor(o: StutterOptions, scopeRate: number) {
    this.sr = typeof o.sampleRate === 'number' ? o.sampleRate : scopeRate;
    this.sub = o.sub ?? 0.25;
    this.time = o.time ?? 0;
    this.repeat = Math.trunc(o.repeat ?? 1);
    this.filter = o.filter ?? false;
    this.level = o.level ?? 0;
    this.sendGate = o.sendGate === undefined ? 1 : o.sendGate > 0.5 ? 1 : 0;
    this.tone = new Biquad(o.toneType === 'highpass' ? 'highpass' : 'lowpass', o.toneHz ?? 18000, FX_FILTER_Q, this.sr);
  }

  handle(m: StutterMessage): void {
    if (m.type === 'grid') {
      this.grid = m.grid;
      if (m.grid === null) this.ownFrames = 0;
    } else if (m.type === 'lead') {
      this.lead = m.lead;
    } else {
      this.setParam(m.name, m.value);
    }
  }

  setParam(name: string, value: number): void {
    switch (name) {
      case 'level': this.level = value; break;
      case 'sendGate': this.sendGate = value > 0.5 ? 1 : 0; break;
      case 'sub': this.sub = value; break;
      case 'repeat': this.repeat = Math.trunc(value); break;
      case 'time': this.time = value; break;
      case 'tone': this.tone.set(value, FX_FILTER_Q); break;
      case 'toneType': {
        const kind = value > 0.5 ? 'highpass' : 'lowpass';
        if (kind !== this.tone.kind) this.tone = this.tone.withKind(kind);
        break;
      }
      case 'filter': this.filter = value > 0.5; break;
      case 'hold': this.hold = value > 0.5; break;
    }
  }

  /** Beat of the block's first sample and the tempo, from the lead or the node's own count. */
  private beatAt(t0: number): [b0: number, bpm: number] {
    const { grid, lead } = this;
    if (grid && lead) {
      const r = Math.max(lead.rate, RATE_FLOOR);
      const trackBpm = grid.bpm / r;
      const x0 = lead.startTrack + (t0 - lead.startCtx) * r;
      return [grid.anchorBeat + ((x0 - grid.anchorTime) * trackBpm) / 60, grid.bpm];
    }
    return [(this.ownFrames * FX_FALLBACK_BPM) / (60 * this.sr), FX_FALLBACK_BPM];
  }

  /** One block: input channels (none when unconnected) into the two outputs. */
  render(t0: number, inL: Float32Array | undefined, inR: Float32Array | undefined, outL: Float32Array, outR: Float32Array): void {
    const n = outL.length;
    const [b0, bpm] = this.beatAt(t0);
    const cell = Math.max(this.sub, CELL_FLOOR);
    const period = this.repeat + 1;
    const perSample = bpm / (60 * this.sr);
    for (let i = 0; i < n; i++) {
      // Computed for each sample, never summed: a sum drifts and can move a step by a sample.
      // A boundary that falls on a sample lands within rounding of it: snapped, it opens (or
      // closes) exactly there.
      const cells = snap((b0 + i * perSample) / cell);
      const k = Math.floor(cells);
      const q = ((k % period) + period) % period;
      const open = q < this.repeat && snap((cells - k) * cell - this.time) < 0;
      if (!this.hold) this.heldGate = open;
      const g = this.sendGate * (this.heldGate ? 1 : 0);
      outL[i] = inL ? g * inL[i]! : 0;
      outR[i] = inL ? g * (inR ?? inL)[i]! : 0;
    }
    if (this.filter) {
      this.tone.process(0, outL, n);
      this.tone.process(1, outR, n);
    }
    const level = Math.fround(this.level);
    for (let i = 0; i < n; i++) {
      outL[i]! *= level;
      outR[i]! *= level;
    }
    this.ownFrames += n;
  }
}

export class StutterProcessor extends ProcessorBase {
  readonly fx: StutterFx;
  private scratch = new Float32Array(128);

  constructor(options?: { processorOptions?: StutterOptions }) {
    super();
    this.fx = new StutterFx(options?.processorOptions ?? {}, scopeSampleRate());
    this.port.onmessage = (event) => this.fx.handle(event.data as StutterMessage);
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const left = out[0]!;
    if (this.scratch.length !== left.length) this.scratch = new Float32Array(left.length);
    const input = inputs[0] ?? [];
    this.fx.render(scopeTime(this.fx.sr) ?? 0, input[0], input[1], left, out[1] ?? this.scratch);
    return true;
  }
}

registerWhereAvailable('stutter-processor', StutterProcessor);
