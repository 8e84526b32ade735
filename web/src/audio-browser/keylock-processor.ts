// "keylock-processor": one deck's track with tempo and pitch set apart (key lock, key shift)
// through the DSP core's stereo peak-locked vocoder, plus what a worklet needs around it: the
// track delivered through the port (whole or in power-of-two chunks), loop-aware readers,
// transport fades, deferred cuts for large jumps and the natural-end report.
//
// Render thread only: every field below belongs to the audio rendering thread; the page reaches
// it only through messages, handled between two rendering quanta in the order posted.

import { ChunkedTrackReader, validLoop, WholeTrackReader, type SampleLoop, type TrackReader } from './track-readers';
import { KeylockVoice, VocoderInstance } from './vocoder-module';
import { ProcessorBase, registerWhereAvailable, scopeSampleRate, scopeTime } from './worklet-scope';

export const VOCODER_WINDOW = 2048;
export const PCM_CHUNK_SAMPLES = 1 << 20;
export const RESUME_TOLERANCE = 2048;
export const TRANSPORT_FADE = 256;
export const SEEK_CUT_FADE = 128;
export const OLA_SPAN = VOCODER_WINDOW;
const PARAM_TOLERANCE = 1e-9;

export interface KeylockOptions {
  sampleRate?: number;
  offset?: number;
  ratio?: number;
  pitch?: number;
  loop?: SampleLoop | null;
  playing?: boolean;
}

/** Messages from the back end; positions in samples of the context rate. */
export type KeylockMessage =
  | { type: 'wasm'; module: WebAssembly.Module }
  | { type: 'load'; channels: Float32Array[]; offset?: number; length?: number; chunk?: number; final?: boolean }
  | { type: 'play'; pos: number; ratio: number; pitch: number }
  | { type: 'stop' }
  | { type: 'params'; ratio: number; pitch: number }
  | { type: 'loop'; region: SampleLoop | null }
  | { type: 'seek'; pos: number }
  | { type: 'softSeek'; pos: number };

/** Messages to the back end: the natural end, and the start of a play that waited for its track. */
export type KeylockReport = { type: 'ended' } | { type: 'started'; pos: number; at: number | null };

type PlayMessage = Extract<KeylockMessage, { type: 'play' }>;

const isPowerOfTwo = (n: number) => Number.isInteger(n) && n > 0 && (n & (n - 1)) === 0 && n <= 2 ** 30;

export class KeylockProcessor extends ProcessorBase {
  private channels: Float32Array[] = [];
  private chunks: Float32Array[][] | null = null;
  private chunkBits = 20;
  private chunkFinal = true;
  private trackLength = 0;
  private loop: SampleLoop | null;
  private playing: boolean;
  private ended = false;
  private hasPlayed: boolean;
  readonly sr: number;
  private fadeTotal = 0;
  private fadeRemaining = 0;
  private fadeSign: -1 | 0 | 1 = 0;
  private pendingSeekPos: number | null = null;
  private voice: KeylockVoice | null = null;
  private reads: TrackReader[] = [];
  private pendingPlay: PlayMessage | null = null;
  private readonly start: { offset: number; ratio: number; pitch: number };
  private scratch = new Float32Array(128);

  constructor(options?: { processorOptions?: KeylockOptions }) {
    super();
    const o = options?.processorOptions ?? {};
    this.sr = typeof o.sampleRate === 'number' ? o.sampleRate : scopeSampleRate();
    this.start = { offset: o.offset ?? 0, ratio: o.ratio ?? 1, pitch: o.pitch ?? 1 };
    this.loop = validLoop(o.loop);
    this.playing = o.playing ?? false;
    this.hasPlayed = this.playing;
    this.port.onmessage = (event) => this.handle(event.data as KeylockMessage);
  }

  handle(m: KeylockMessage): void {
    switch (m.type) {
      case 'wasm':
        this.voice = new KeylockVoice(new VocoderInstance(m.module), this.sr, this.start.ratio, this.start.pitch, this.start.offset);
        break;
      case 'load':
        this.load(m);
        break;
      case 'play':
        if (this.reads.length === 0 || !this.chunkFinal) this.pendingPlay = m;
        else this.resume(m);
        break;
      case 'stop':
        this.pause();
        break;
      case 'params':
        this.voice?.setRatio(m.ratio);
        this.voice?.setPitch(m.pitch);
        break;
      case 'loop':
        this.loop = validLoop(m.region);
        this.rebuildReaders();
        break;
      case 'seek':
        this.jump(m.pos);
        break;
      case 'softSeek':
        this.voice?.softSeek(m.pos);
        break;
    }
  }

  private load(m: Extract<KeylockMessage, { type: 'load' }>): void {
    if (m.offset === undefined) {
      this.pendingSeekPos = null;
      this.channels = m.channels;
      this.chunks = null;
      this.chunkFinal = true;
      this.trackLength = m.channels[0]?.length ?? 0;
    } else if (m.offset === 0) {
      const bits = m.chunk === undefined ? this.chunkBits : Math.log2(m.chunk);
      if (m.chunk !== undefined && !isPowerOfTwo(m.chunk)) {
        // The chunk index is a shift: any other size would misread every sample.
        console.warn(`[morva] keylock: a chunk of ${m.chunk} samples is not a power of two — the track is refused, the previous one stays`);
        return;
      }
      this.channels = [];
      this.chunks = m.channels.map((c) => [c]);
      this.chunkBits = bits;
      this.chunkFinal = m.final ?? false;
      this.trackLength = m.length ?? 0;
    } else {
      if (!this.chunks) return;
      m.channels.forEach((c, i) => this.chunks?.[i]?.push(c));
      if (m.final) this.chunkFinal = true;
    }
    this.rebuildReaders();
    if (this.pendingPlay && this.reads.length > 0 && this.chunkFinal) {
      const play = this.pendingPlay;
      this.pendingPlay = null;
      this.resume(play);
      const report: KeylockReport = { type: 'started', pos: play.pos, at: scopeTime(this.sr) };
      this.port.postMessage(report);
    }
  }

  private rebuildReaders(): void {
    if (this.chunks) {
      this.reads = this.chunks.map((list) => new ChunkedTrackReader(list, this.chunkBits, this.loop));
    } else {
      this.reads = this.channels.map((c) => new WholeTrackReader(c, this.loop));
    }
  }

  private startFade(sign: -1 | 1, length: number): void {
    this.fadeSign = sign;
    this.fadeTotal = length;
    this.fadeRemaining = length;
  }

  private endFade(): void {
    this.fadeSign = 0;
    this.fadeRemaining = 0;
  }

  private resume(m: PlayMessage): void {
    const v = this.voice;
    let seamless = false;
    if (v) {
      // The stream holds its ratio and pitch in 32 bits: compare the message's the same way.
      seamless =
        Math.abs(v.ratio - Math.fround(Math.max(m.ratio, 0.01))) <= PARAM_TOLERANCE &&
        Math.abs(v.pitch - Math.fround(m.pitch)) <= PARAM_TOLERANCE &&
        Math.abs(v.contentPos() - m.pos) <= RESUME_TOLERANCE;
      if (!seamless) {
        v.setRatio(m.ratio);
        v.setPitch(m.pitch);
        v.seek(m.pos);
      }
    }
    this.pendingSeekPos = null;
    if (this.fadeSign === -1) this.endFade();
    this.playing = true;
    this.ended = false;
    if (!seamless || !this.hasPlayed) this.startFade(1, TRANSPORT_FADE);
    this.hasPlayed = true;
  }

  private pause(): void {
    this.pendingSeekPos = null;
    if (!this.playing) return;
    if (this.fadeSign === -1) return; // ends in a stop
    if (this.fadeSign === 1) {
      this.endFade();
      this.playing = false;
      return;
    }
    this.startFade(-1, TRANSPORT_FADE);
  }

  private jump(pos: number): void {
    const v = this.voice;
    if (!v) return;
    const d = Math.abs(v.contentPos() - pos);
    if (d < 1) return;
    if (d <= OLA_SPAN) {
      v.softSeek(pos);
      return;
    }
    if (this.playing && this.fadeSign === 0) {
      this.pendingSeekPos = pos;
      this.startFade(-1, SEEK_CUT_FADE);
    } else if (this.playing && this.fadeSign === -1 && this.pendingSeekPos !== null) {
      this.pendingSeekPos = pos;
    } else {
      v.seek(pos);
    }
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const left = out[0]!;
    const n = left.length;
    if (this.scratch.length !== n) this.scratch = new Float32Array(n);
    const right = out[1] ?? this.scratch;
    const v = this.voice;
    if (this.playing && this.reads.length > 0 && v) {
      const first = this.reads[0]!;
      v.render(first, this.reads[1] ?? first, left, right);
      if (this.fadeSign !== 0) this.applyFade(out, n);
    } else {
      for (const c of out) c.fill(0);
    }
    this.advanceFade(n);
    this.checkEnd();
    return true;
  }

  private applyFade(out: Float32Array[], n: number): void {
    const total = this.fadeTotal, remaining = this.fadeRemaining;
    for (const c of out) {
      for (let i = 0; i < n; i++) {
        if (i < remaining) {
          const g = (remaining - i) / total;
          c[i]! *= this.fadeSign === 1 ? 1 - g : g;
        } else if (this.fadeSign === -1) {
          c[i] = 0;
        }
      }
    }
  }

  private advanceFade(n: number): void {
    if (this.fadeSign === 0) return;
    this.fadeRemaining -= n;
    if (this.fadeRemaining > 0) return;
    if (this.fadeSign === 1) {
      this.endFade();
    } else if (this.pendingSeekPos !== null) {
      // The old audio moved on 128 / ratio content samples during the fade: landing that much
      // past the target keeps the phase an immediate cut would have had (a synced deck stays on
      // the beat).
      const v = this.voice as KeylockVoice;
      v.seek(this.pendingSeekPos + SEEK_CUT_FADE / Math.max(v.ratio, 1e-6));
      this.pendingSeekPos = null;
      this.startFade(1, TRANSPORT_FADE);
    } else {
      this.endFade();
      this.playing = false;
    }
  }

  private checkEnd(): void {
    const v = this.voice;
    if (!v || !this.playing || this.reads.length === 0 || this.loop || this.ended || this.pendingSeekPos !== null) return;
    const length = this.chunks ? this.trackLength : (this.channels[0]?.length ?? 0);
    if (length === 0 || v.contentPos() < length) return;
    this.ended = true;
    const report: KeylockReport = { type: 'ended' };
    this.port.postMessage(report);
    this.startFade(-1, TRANSPORT_FADE);
  }
}

registerWhereAvailable('keylock-processor', KeylockProcessor);
