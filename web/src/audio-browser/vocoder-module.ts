// The DSP core's vocoders in the audio worklets: a standalone WebAssembly module with fixed
// memory (packages/dsp/wasm, sonalith-vocoder.wasm) and our own loader. The worklet scope has no
// TextDecoder and no performance clock, so emscripten's generated JavaScript cannot run there;
// the page compiles the module once per audio context and posts it to each node, which
// instantiates it synchronously. Every node owns an instance: its voices live in that memory.
//
// A voice renders a block in three moves: ask the stream which content indices the block reads
// (`*_plan`), copy just those into the voice's staging window, render. No track enters the
// module, and a stream never reads outside the window it was given. The key-lock voice's window
// outlives its blocks, so it copies only what the window does not hold yet (about one hop of
// content a frame instead of the onset search's reach), until its readers change.

import { importStubs } from '../engine/wasm-imports';
import type { TrackReader } from './track-readers';

type Pointer = number;

interface VocoderExports {
  memory: WebAssembly.Memory;
  _initialize?: () => void;
  keylock_create(sampleRate: number, ratio: number, pitch: number, position: number): Pointer;
  keylock_seek(v: Pointer, position: number): void;
  keylock_soft_seek(v: Pointer, position: number): void;
  keylock_set_ratio(v: Pointer, ratio: number): void;
  keylock_set_pitch(v: Pointer, pitch: number): void;
  keylock_content_pos(v: Pointer): number;
  keylock_ratio(v: Pointer): number;
  keylock_pitch(v: Pointer): number;
  keylock_plan(v: Pointer, n: number): number;
  keylock_span_first(v: Pointer): number;
  keylock_stage(v: Pointer, channel: number): Pointer;
  keylock_out(v: Pointer, channel: number): Pointer;
  keylock_keep(v: Pointer): number;
  keylock_fill_first(v: Pointer): number;
  keylock_fill_at(v: Pointer): number;
  keylock_unstage(v: Pointer): void;
  keylock_render(v: Pointer, n: number): void;
  voice_create(ratio: number, window: number): Pointer;
  voice_seek(v: Pointer, position: number): void;
  voice_set_pitch(v: Pointer, pitch: number): void;
  voice_content_pos(v: Pointer): number;
  voice_plan(v: Pointer, n: number): number;
  voice_span_first(v: Pointer): number;
  voice_stage(v: Pointer): Pointer;
  voice_out(v: Pointer): Pointer;
  voice_render(v: Pointer, n: number): void;
  vocoder_max_block(): number;
  vocoder_stage_size(): number;
  sonalith_alloc(bytes: number): Pointer;
}

/** One instance of the module, with its own memory (synchronous: it runs inside a processor). */
export class VocoderInstance {
  readonly e: VocoderExports;
  readonly maxBlock: number;
  readonly stageSize: number;
  /** The whole memory as floats, for copies between two of its blocks (`copyWithin`). */
  readonly heap: Float32Array;

  constructor(module: WebAssembly.Module) {
    const instance = new WebAssembly.Instance(module, importStubs(module, 'vocoder module'));
    this.e = instance.exports as unknown as VocoderExports;
    this.e._initialize?.();
    this.maxBlock = this.e.vocoder_max_block();
    this.stageSize = this.e.vocoder_stage_size();
    this.heap = new Float32Array(this.e.memory.buffer);
  }

  /** A view of `length` floats at `at` (the memory never grows, so views stay valid). */
  floats(at: Pointer, length: number): Float32Array {
    return new Float32Array(this.e.memory.buffer, at >>> 0, length);
  }

  /** `length` floats of the module's memory for the caller's own use (made once, never freed). */
  allocFloats(length: number): Float32Array {
    const at = this.e.sonalith_alloc(length * Float32Array.BYTES_PER_ELEMENT);
    if (at === 0) throw new Error('vocoder module: out of memory');
    return this.floats(at, length);
  }
}

/** A voice as the block planner sees it: its plan query, and the span length of its last plan. */
interface Planner {
  plan(n: number): number;
  planned: number;
}

/**
 * Plans the longest piece of up to `remaining` samples (at most one module block) whose span fits
 * the staging window, and returns it; the voice keeps that piece's plan (the span length in
 * `planned`) for the render that follows. A single sample whose span is still too long (a stretch
 * far outside the deck laws) is rendered from the window's first part.
 */
function planFittingPiece(voice: Planner, remaining: number, maxBlock: number, stageSize: number): number {
  let piece = Math.min(remaining, maxBlock);
  voice.planned = voice.plan(piece);
  while (piece > 1 && voice.planned > stageSize) {
    piece = Math.ceil(piece / 2);
    voice.planned = voice.plan(piece);
  }
  return piece;
}

/**
 * The first n floats of an output block of the module, as one view kept while the blocks keep
 * their length (a view made per block would feed the collector), so a block leaves by one `set`.
 */
class BlockView {
  private view: Float32Array;

  constructor(
    private readonly vm: VocoderInstance,
    private readonly at: Pointer,
  ) {
    this.view = vm.floats(at, 0);
  }

  of(n: number): Float32Array {
    if (this.view.length !== n) this.view = this.vm.floats(this.at, n);
    return this.view;
  }
}

/** The stereo key-lock stream (`StereoPeakLockStream`). */
export class KeylockVoice {
  private readonly e: VocoderExports;
  private readonly v: Pointer;
  private readonly stage: [Float32Array, Float32Array];
  private readonly out: [BlockView, BlockView];
  planned = 0;
  /** The readers whose content the staging windows hold. */
  private staged: [TrackReader | null, TrackReader | null] = [null, null];

  constructor(
    private readonly vm: VocoderInstance,
    sampleRate: number,
    ratio: number,
    pitch: number,
    position: number,
  ) {
    this.e = vm.e;
    this.v = this.e.keylock_create(sampleRate, ratio, pitch, position);
    this.stage = [vm.floats(this.e.keylock_stage(this.v, 0), vm.stageSize), vm.floats(this.e.keylock_stage(this.v, 1), vm.stageSize)];
    this.out = [new BlockView(vm, this.e.keylock_out(this.v, 0)), new BlockView(vm, this.e.keylock_out(this.v, 1))];
  }

  seek(position: number): void {
    this.e.keylock_seek(this.v, position);
  }
  softSeek(position: number): void {
    this.e.keylock_soft_seek(this.v, position);
  }
  setRatio(ratio: number): void {
    this.e.keylock_set_ratio(this.v, ratio);
  }
  setPitch(pitch: number): void {
    this.e.keylock_set_pitch(this.v, pitch);
  }
  contentPos(): number {
    return this.e.keylock_content_pos(this.v);
  }
  get ratio(): number {
    return this.e.keylock_ratio(this.v);
  }
  get pitch(): number {
    return this.e.keylock_pitch(this.v);
  }

  plan(n: number): number {
    return this.e.keylock_plan(this.v, n);
  }

  /** Forgets what the staging windows hold: the next block stages its span whole. */
  unstage(): void {
    this.e.keylock_unstage(this.v);
  }

  /** outLeft.length samples of both channels, the content read through the two readers. */
  render(left: TrackReader, right: TrackReader, outLeft: Float32Array, outRight: Float32Array): void {
    const { e, v, vm } = this;
    const n = outLeft.length;
    if (left !== this.staged[0] || right !== this.staged[1]) {
      // Other readers read other content: what the windows hold is not theirs.
      this.unstage();
      this.staged = [left, right];
    }
    for (let done = 0; done < n; ) {
      const piece = planFittingPiece(this, n - done, vm.maxBlock, vm.stageSize);
      if (this.planned > 0) {
        const count = e.keylock_keep(v);
        if (count > 0) {
          const first = e.keylock_fill_first(v), at = e.keylock_fill_at(v);
          left.copy(this.stage[0], first, count, at);
          right.copy(this.stage[1], first, count, at);
        }
      }
      e.keylock_render(v, piece);
      outLeft.set(this.out[0].of(piece), done);
      outRight.set(this.out[1].of(piece), done);
      done += piece;
    }
  }
}

/** One channel's stream (`PhaseVocoderStream`): the shimmer's octave. */
export class MonoVoice {
  private readonly e: VocoderExports;
  private readonly v: Pointer;
  private readonly stage: Float32Array;
  private readonly out: BlockView;
  planned = 0;

  constructor(
    private readonly vm: VocoderInstance,
    ratio: number,
    window: number,
  ) {
    this.e = vm.e;
    this.v = this.e.voice_create(ratio, window);
    this.stage = vm.floats(this.e.voice_stage(this.v), vm.stageSize);
    this.out = new BlockView(vm, this.e.voice_out(this.v));
  }

  seek(position: number): void {
    this.e.voice_seek(this.v, position);
  }
  setPitch(pitch: number): void {
    this.e.voice_set_pitch(this.v, pitch);
  }
  contentPos(): number {
    return this.e.voice_content_pos(this.v);
  }

  plan(n: number): number {
    return this.e.voice_plan(this.v, n);
  }

  /** out[at ... at + n - 1], the content read through the reader. */
  render(reader: TrackReader, out: Float32Array, at = 0, n = out.length - at): void {
    const { e, v, vm } = this;
    for (let done = 0; done < n; ) {
      const piece = planFittingPiece(this, n - done, vm.maxBlock, vm.stageSize);
      const length = Math.min(this.planned, vm.stageSize);
      if (length > 0) reader.copy(this.stage, e.voice_span_first(v), length);
      e.voice_render(v, piece);
      out.set(this.out.of(piece), at + done);
      done += piece;
    }
  }
}
