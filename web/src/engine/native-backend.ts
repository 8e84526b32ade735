// The audio back end of the desktop shell: drives the native engine through the audio commands,
// uploads decoded samples after each graph's answer, and turns `audio://event` payloads into
// back-end events with positions on the engine's clock.

import { invokeRaw } from '@morva/shell/core';
import { listen } from '@morva/shell/event';
import type { AudioBackend, BackendEvent, GraphSpec, ScopeNode, SpectrumNode, TelemetryEntry } from './backend';
import { invokeCommand, sendCommand } from './commands';
import type { LoopRegion, TrackAudio, When } from './types';
import {
  AUDIO_EVENT,
  UPLOAD_HEADERS,
  UPLOAD_PCM_COMMAND,
  type ApplyResult,
  type AudioDeviceInfo,
  type AudioEventPayload,
  type CommandArgs,
  type CommandName,
  type GridRef,
  type LatencyInfo,
  type MicPermission,
  type ParamName,
  type PhaseAlignment,
  type TelemetryEventWire,
  type WireGraphSpec,
  type WireNumber,
} from './wire';
import { workerReply } from './worker-reply';

const SCOPE_SIZE = 512;
const SCOPE_BINS = 256;
const SPECTRUM_BINS = 128;
/** Clock errors above this re-anchor at once; smaller ones are slewed. */
const REANCHOR_SECONDS = 0.02;
const SLEW_SECONDS = 0.001;
const DEFAULT_COMMAND_LATENCY = 0.015;
const MAX_COMMAND_LATENCY = 0.25;
/** How long `close` waits for the engine's answer. */
export const CLOSE_WAIT_MS = 2000;

/** Copies a report's samples into the scope's buffer, a missing (null) sample as 0, without a new array each report. */
function samplesInto(to: Float32Array, from: readonly (number | null)[]): void {
  for (let i = 0; i < to.length; i++) to[i] = from[i] ?? 0;
}

export class TelemetryScope implements ScopeNode {
  readonly fftSize = SCOPE_SIZE;
  readonly frequencyBinCount = SCOPE_BINS;
  readonly context: { sampleRate: number };
  readonly left = new Float32Array(SCOPE_SIZE);
  readonly right = new Float32Array(SCOPE_SIZE);
  readonly spectrum = new Uint8Array(SCOPE_BINS);

  constructor(sampleRate: number) {
    this.context = { sampleRate };
  }

  getFloatTimeDomainData(out: Float32Array): void {
    const n = Math.min(out.length, SCOPE_SIZE);
    for (let i = 0; i < n; i++) out[i] = ((this.left[i] as number) + (this.right[i] as number)) / 2;
  }

  getFloatStereoTimeDomain(left: Float32Array, right: Float32Array): void {
    left.set(this.left.subarray(0, Math.min(left.length, SCOPE_SIZE)));
    right.set(this.right.subarray(0, Math.min(right.length, SCOPE_SIZE)));
  }

  getByteFrequencyData(out: Uint8Array): void {
    out.set(this.spectrum.subarray(0, Math.min(out.length, SCOPE_BINS)));
  }
}

export class TelemetrySpectrum implements SpectrumNode {
  readonly binCount = SPECTRUM_BINS;
  readonly fMin = 20;
  readonly fMax = 20000;
  readonly bins = new Uint8Array(SPECTRUM_BINS);

  getLogSpectrum(out: Uint8Array): void {
    out.set(this.bins.subarray(0, Math.min(out.length, SPECTRUM_BINS)));
  }
}

export interface PackedPcm {
  bytes: Uint8Array;
  sampleRate: number;
  channels: number;
}

const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

/** The bytes `packPlanarPcm` makes of a track's samples. */
export function planarPcmBytes(audio: TrackAudio): number {
  return audio.channels.length * (audio.channels[0]?.length ?? 0) * 4;
}

/**
 * Planar little-endian 32-bit samples of every channel, one after another, in `into` when it is
 * the size they take (else in a buffer of their own); null without samples.
 */
export function packPlanarPcm(audio: TrackAudio, into?: ArrayBuffer): PackedPcm | null {
  const c = audio.channels.length;
  const n = audio.channels[0]?.length ?? 0;
  if (c === 0 || n === 0) return null;
  const planar = into?.byteLength === c * n * 4 ? new Float32Array(into) : new Float32Array(c * n);
  audio.channels.forEach((ch, i) => planar.set(ch.length > n ? ch.subarray(0, n) : ch, i * n));
  const bytes = new Uint8Array(planar.buffer);
  if (!littleEndian) for (let i = 0; i < bytes.length; i += 4) bytes.subarray(i, i + 4).reverse();
  return { bytes, sampleRate: audio.sampleRate, channels: c };
}

interface PendingPcm extends PackedPcm {
  audio: TrackAudio;
  path: string | null;
}

/**
 * A buffer of `bytes` whose pages a worker has touched, or null where there are no workers or the
 * worker failed. A six-minute track's samples packed into a fresh buffer held the page's thread
 * for 0.4-0.6 s, nearly all of it page faults; into a touched one, some 10 ms.
 */
export function touchedBuffer(bytes: number): Promise<ArrayBuffer | null> {
  return workerReply(() => new Worker(new URL('./touched-buffer.worker.ts', import.meta.url), { type: 'module' }), bytes);
}

export interface NativeBackendOptions {
  /** Page clock in milliseconds (default `performance.now`). */
  pageClock?: () => number;
  /** Makes the buffers a track's samples are packed into (default `touchedBuffer`). */
  packBuffer?: (bytes: number) => Promise<ArrayBuffer | null>;
  /** A buffer whose samples could not be uploaded even on the second try. */
  onUploadFailed?: (bufferId: string, error: string) => void;
}

const num = (x: WireNumber | undefined): number | null => (typeof x === 'number' && Number.isFinite(x) ? x : null);

/** Whole frames the native side accepts (an unsigned count), or null for automatic. */
function wholeFrames(frames: number | null): number | null {
  if (frames === null || !Number.isFinite(frames)) return null;
  return Math.max(0, Math.round(frames));
}

export class NativeBackend implements AudioBackend {
  readonly id = 'pcmio';
  #masterScope: TelemetryScope | null = null;
  readonly #deckSpectra = new Map<string, TelemetrySpectrum>();
  #activeSpectra = new Set<string>();
  #seq = 0;
  readonly #pageClock: () => number;
  readonly #constructLocalMs: number;
  #anchor: { hostSecs: number; localMs: number } | null = null;
  readonly #listeners = new Set<(event: BackendEvent) => void>();
  #unlisten: (() => void) | null = null;
  #closed = false;
  #closing: Promise<void> | null = null;
  #latencyEstimate: number | null = null;
  readonly #uploadedPcm = new Map<string, TrackAudio>();
  readonly #pendingPcm = new Map<string, PendingPcm>();
  /** The audio this page sent (or is sending) for a buffer, as opposed to one the engine decoded. */
  readonly #sentPcm = new Map<string, TrackAudio>();
  readonly #warnedFailedBuffers = new Set<string>();
  readonly #warnedNoPcm = new Set<string>();
  readonly #onUploadFailed: (bufferId: string, error: string) => void;
  readonly #packBuffer: (bytes: number) => Promise<ArrayBuffer | null>;
  /** The buffer each track's samples will be packed into, made ahead of its apply. */
  readonly #packBuffers = new WeakMap<TrackAudio, ArrayBuffer>();

  constructor(options: NativeBackendOptions = {}) {
    this.#pageClock = options.pageClock ?? (() => performance.now());
    this.#packBuffer = options.packBuffer ?? touchedBuffer;
    this.#onUploadFailed = options.onUploadFailed ?? (() => {});
    this.#constructLocalMs = this.#pageClock();
    this.#invoke('audio_start', { seq: this.#nextSeq() }).then(
      (info) => {
        if (this.#closed) return;
        this.#masterScope ??= new TelemetryScope(info.sampleRate);
        this.#anchor ??= { hostSecs: info.clock, localMs: this.#pageClock() };
        this.#estimateLatency();
      },
      (e: unknown) => console.warn('[morva] pcmio: audio_start failed (host clock not anchored):', e),
    );
    listen<AudioEventPayload>(AUDIO_EVENT, (e) => this.#onEvent(e.payload)).then(
      (unlisten) => {
        if (this.#closed) unlisten();
        else this.#unlisten = unlisten;
      },
      (e: unknown) => console.warn('[morva] pcmio: could not subscribe to audio events:', e),
    );
  }

  /** The next command's number; the parameter changes still waiting go out first, in order. */
  #nextSeq(): number {
    if (this.#params.size > 0) this.#sendParams();
    return ++this.#seq;
  }

  // A controller's knob or a dragged fader changes a parameter many times in one task (a burst of
  // MIDI messages arrives in one delivery), and each command costs a bridge request: of the
  // untimed changes of a task, only each parameter's last value goes out, at the end of the task
  // or before any other command takes its number.
  readonly #params = new Map<string, { nodeId: string; param: ParamName; value: number }>();

  #sendParams(): void {
    const changes = [...this.#params.values()];
    this.#params.clear();
    for (const c of changes) this.#timed('audio_set_param', c);
  }

  #invoke<C extends CommandName>(cmd: C, args: CommandArgs<C>) {
    return invokeCommand(cmd, args);
  }

  // --- clock -----------------------------------------------------------------------------------

  now(): number {
    const local = this.#pageClock();
    if (!this.#anchor) return (local - this.#constructLocalMs) / 1000;
    return this.#anchor.hostSecs + (local - this.#anchor.localMs) / 1000;
  }

  #recalibrate(h: number): void {
    if (!this.#anchor) {
      this.#anchor = { hostSecs: h, localMs: this.#pageClock() };
      return;
    }
    const e = h - this.now();
    if (Math.abs(e) > REANCHOR_SECONDS) this.#anchor = { hostSecs: h, localMs: this.#pageClock() };
    else this.#anchor.hostSecs += Math.min(SLEW_SECONDS, Math.max(-SLEW_SECONDS, e));
  }

  commandLatency(): number {
    return this.#latencyEstimate ?? DEFAULT_COMMAND_LATENCY;
  }

  #estimateLatency(): void {
    const sent = this.#pageClock();
    this.getLatency().then(
      (info) => {
        if (this.#closed) return;
        const oneWay = (this.#pageClock() - sent) / 2 / 1000;
        const halfBuffer = (info.bufferMs ?? 10) / 2 / 1000;
        this.#latencyEstimate = Math.min(MAX_COMMAND_LATENCY, Math.max(0, oneWay + halfBuffer));
      },
      () => {},
    );
  }

  // --- events ----------------------------------------------------------------------------------

  subscribe(listener: (event: BackendEvent) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #deliver(event: BackendEvent): void {
    if (this.#closed) return;
    for (const l of [...this.#listeners]) l(event);
  }

  #onEvent(payload: AudioEventPayload): void {
    if (this.#closed || !payload) return;
    if (payload.type === 'telemetry') this.#onTelemetry(payload);
    else this.#deliver(payload as BackendEvent);
  }

  #onTelemetry(t: TelemetryEventWire): void {
    const hostClock = num(t.hostClock);
    if (hostClock !== null) this.#recalibrate(hostClock);
    // Positions belong to their render block; the sending time only anchors the clock.
    const at = num(t.blockClock) ?? hostClock;
    const scope = t.scope;
    if (scope && this.#masterScope) {
      if (scope.time_l?.length === SCOPE_SIZE) samplesInto(this.#masterScope.left, scope.time_l);
      if (scope.time_r?.length === SCOPE_SIZE) samplesInto(this.#masterScope.right, scope.time_r);
      if (scope.spectrum?.length === SCOPE_BINS) this.#masterScope.spectrum.set(scope.spectrum);
    }
    const active = new Set<string>();
    for (const d of t.deckSpectra ?? []) {
      let s = this.#deckSpectra.get(d.deck);
      if (!s) this.#deckSpectra.set(d.deck, (s = new TelemetrySpectrum()));
      if (d.bins?.length === SPECTRUM_BINS) s.bins.set(d.bins);
      active.add(d.deck);
    }
    this.#activeSpectra = active;
    const entries: TelemetryEntry[] = (t.entries ?? []).map((e) => {
      const entry: TelemetryEntry = { sourceId: e.sourceId, position: num(e.position), level: num(e.level) ?? 0 };
      const l = num(e.levelL);
      const r = num(e.levelR);
      if (l !== null) entry.levelL = l;
      if (r !== null) entry.levelR = r;
      if (at !== null) entry.at = at;
      return entry;
    });
    this.#deliver({
      type: 'telemetry',
      entries,
      masterLevel: num(t.masterLevel) ?? 0,
      masterLevelL: num(t.masterLevelL) ?? 0,
      masterLevelR: num(t.masterLevelR) ?? 0,
    });
  }

  get masterAnalyserNode(): ScopeNode | null {
    return this.#masterScope;
  }

  deckSpectrumNode(deck: string): SpectrumNode | null {
    return this.#activeSpectra.has(deck) ? (this.#deckSpectra.get(deck) ?? null) : null;
  }

  // --- graph and samples -----------------------------------------------------------------------

  apply(spec: GraphSpec): void {
    let wire: WireGraphSpec;
    try {
      this.#capturePendingPcm(spec);
      wire = {
        // A buffer whose samples are on their way stays marked for upload: unmarked, the engine
        // would decode the path itself beside them.
        buffers: spec.buffers.map((b) => ({
          id: b.id,
          path: b.ref?.path ?? null,
          upload: this.#pendingPcm.get(b.id)?.audio === b.audio || this.#sentPcm.get(b.id) === b.audio,
        })),
        nodes: spec.nodes,
        edges: spec.edges,
        master: spec.master,
        outputs: spec.outputs,
        inputs: spec.inputs,
      };
    } catch (e) {
      console.warn('[morva] pcmio: apply failed:', e);
      return;
    }
    const paths = new Map(spec.buffers.filter((b) => b.ref?.path).map((b) => [b.id, b]));
    this.#invoke('audio_apply', { seq: this.#nextSeq(), spec: wire }).then(
      (result) => this.#afterApply(result, paths),
      (e: unknown) => console.warn('[morva] pcmio: audio_apply failed:', e),
    );
  }

  /**
   * Copies the samples now, while the track's channel arrays are still attached. A buffer with a
   * path is left to the engine, which decodes the file itself (its decode starts where the page's
   * does, for every accepted format) instead of taking the page's samples over the bridge.
   */
  #capturePendingPcm(spec: GraphSpec): void {
    for (const b of spec.buffers) {
      if (b.ref?.path) continue;
      if (this.#uploadedPcm.get(b.id) === b.audio || this.#pendingPcm.get(b.id)?.audio === b.audio) continue;
      this.#capture(b.id, b.audio, null);
    }
    const ids = new Set(spec.buffers.map((b) => b.id));
    for (const map of [this.#uploadedPcm, this.#pendingPcm, this.#sentPcm, this.#warnedNoPcm]) {
      for (const id of [...map.keys()]) if (!ids.has(id)) map.delete(id);
    }
  }

  /**
   * Makes, off the page's thread, the buffer the samples of a track without a path will be packed
   * into when a graph first plays it (the copy itself stays in that apply); resolves when it is
   * made, or when it cannot be (the apply then packs into a fresh buffer).
   */
  async preparePack(audio: TrackAudio): Promise<void> {
    const bytes = planarPcmBytes(audio);
    if (bytes === 0) return;
    const buffer = await this.#packBuffer(bytes);
    if (buffer) this.#packBuffers.set(audio, buffer);
  }

  #capture(id: string, audio: TrackAudio, path: string | null): void {
    try {
      const into = this.#packBuffers.get(audio);
      this.#packBuffers.delete(audio);
      const packed = packPlanarPcm(audio, into);
      if (packed) {
        this.#pendingPcm.set(id, { ...packed, audio, path });
      } else if (audio.duration > 0) {
        if (!this.#warnedNoPcm.has(id)) {
          this.#warnedNoPcm.add(id);
          const tail = path ? 'the host pre-warm decodes the path' : 'the source stays silent';
          console.warn(`[morva] pcmio: no uploadable PCM for buffer "${id}" (detached channels) — ${tail}`);
        }
      } else {
        this.#uploadedPcm.set(id, audio);
      }
    } catch (e) {
      console.warn(`[morva] pcmio: synchronous PCM copy failed for buffer "${id}" (source will be silent):`, e);
    }
  }

  #afterApply(result: ApplyResult, paths: Map<string, GraphSpec['buffers'][number]>): void {
    if (this.#closed) return;
    for (const id of result.failedBuffers ?? []) {
      // The engine could not decode the path: the page's own samples go instead, when it has them.
      const b = paths.get(id);
      if (b && this.#sentPcm.get(id) !== b.audio && this.#pendingPcm.get(id)?.audio !== b.audio) {
        this.#capture(id, b.audio, b.ref?.path ?? null);
      }
      if (this.#sentPcm.has(id) || this.#pendingPcm.has(id) || this.#warnedFailedBuffers.has(id)) continue;
      this.#warnedFailedBuffers.add(id);
      console.warn(`[morva] pcmio: host could not decode buffer "${id}" and has no uploaded PCM — the source stays silent`);
    }
    const warm = new Set(result.warmBuffers ?? []);
    for (const [id, entry] of [...this.#pendingPcm]) {
      this.#pendingPcm.delete(id);
      if (warm.has(id)) {
        this.#uploadedPcm.set(id, entry.audio);
        continue;
      }
      if (this.#uploadedPcm.get(id) === entry.audio) continue;
      this.#uploadedPcm.set(id, entry.audio);
      this.#sentPcm.set(id, entry.audio);
      void this.#upload(id, entry);
    }
  }

  /** Sends one buffer's samples; a failure is tried once more with a fresh number. */
  async #upload(id: string, entry: PendingPcm): Promise<void> {
    let error: unknown;
    for (let attempt = 0; attempt < 2; attempt++) {
      if (this.#closed) return;
      const headers: Record<string, string> = {
        [UPLOAD_HEADERS.bufferId]: id,
        [UPLOAD_HEADERS.sampleRate]: String(entry.sampleRate),
        [UPLOAD_HEADERS.channels]: String(entry.channels),
        [UPLOAD_HEADERS.seq]: String(this.#nextSeq()),
      };
      // Header values must be Latin-1; the native side percent-decodes the path.
      if (entry.path !== null) headers[UPLOAD_HEADERS.path] = encodeURIComponent(entry.path);
      try {
        // A six-minute track is 138 MB of samples: one small part at a time it took 8-14 s.
        await invokeRaw<null>(UPLOAD_PCM_COMMAND, entry.bytes, headers, { bulk: true });
        return;
      } catch (e) {
        error = e;
      }
    }
    if (this.#closed) return;
    console.warn(`[morva] pcmio: PCM upload failed for buffer "${id}" (source will be silent):`, error);
    if (this.#uploadedPcm.get(id) === entry.audio) this.#uploadedPcm.delete(id);
    if (this.#sentPcm.get(id) === entry.audio) this.#sentPcm.delete(id);
    this.#onUploadFailed(id, error instanceof Error ? error.message : String(error));
  }

  // --- timed operations ------------------------------------------------------------------------

  #timed<C extends CommandName>(cmd: C, args: Omit<CommandArgs<C>, 'seq' | 'when'>, when?: When): void {
    const full = { seq: this.#nextSeq(), ...args, ...(when === undefined ? {} : { when }) } as CommandArgs<C>;
    if (cmd === 'audio_set_param') {
      // A controller sets parameters hundreds of times a second: they go one way (the engine
      // orders every command by its number, whichever way it came).
      try {
        sendCommand(cmd, full);
      } catch (e) {
        console.warn(`[morva] pcmio: ${cmd} failed:`, e);
      }
      return;
    }
    this.#invoke(cmd, full).catch((e: unknown) => console.warn(`[morva] pcmio: ${cmd} failed:`, e));
  }

  setPlaying(sourceId: string, playing: boolean, when?: When): void {
    this.#timed('audio_set_playing', { sourceId, playing }, when);
  }

  seek(sourceId: string, offset: number, when?: When): void {
    this.#timed('audio_seek', { sourceId, offset }, when);
  }

  seekRelative(sourceId: string, rel: number, when?: When): void {
    this.#timed('audio_seek_relative', { sourceId, rel }, when);
  }

  phaseAlignTo(alignment: PhaseAlignment, when?: When): void {
    this.#timed('audio_align_phase', alignment, when);
  }

  alignGrid(targetId: string, refId: string, targetGrid: number[], refGrid: number[], when?: When): void {
    this.#timed('audio_align_grid', { targetId, refId, targetGrid, refGrid }, when);
  }

  seekAtBeat(sourceId: string, offset: number, beat: number, cell: number, loopEnd?: number, when?: When): void {
    this.#timed('audio_seek_at_beat', { sourceId, offset, beat, cell, ...(loopEnd === undefined ? {} : { loopEnd }) }, when);
  }

  setLoop(sourceId: string, region: LoopRegion | null, when?: When): void {
    this.#timed('audio_set_loop', { sourceId, region: region ? { start: region.start, end: region.end } : null }, when);
  }

  setParam(nodeId: string, param: ParamName, value: number, when?: When): void {
    if (when !== undefined) return this.#timed('audio_set_param', { nodeId, param, value }, when);
    if (this.#params.size === 0) queueMicrotask(() => this.#params.size > 0 && this.#sendParams());
    const key = `${nodeId}\u0000${param}`;
    this.#params.delete(key);
    this.#params.set(key, { nodeId, param, value });
  }

  setGrid(nodeId: string, grid: GridRef | null, when?: When): void {
    this.#timed('audio_set_grid', { nodeId, grid }, when);
  }

  resume(): Promise<void> {
    return Promise.resolve();
  }

  // --- settings --------------------------------------------------------------------------------

  async setBufferSize(frames: number | null): Promise<void> {
    try {
      await this.#invoke('audio_set_buffer_size', { seq: this.#nextSeq(), frames: wholeFrames(frames) });
    } catch (e) {
      console.warn('[morva] pcmio: audio_set_buffer_size failed:', e);
      throw e;
    }
    this.#estimateLatency();
  }

  getLatency(): Promise<LatencyInfo> {
    return this.#invoke('audio_latency', { seq: this.#nextSeq() });
  }

  getMicPermission(): Promise<MicPermission> {
    return this.#invoke('audio_mic_permission_status', {});
  }

  requestMicPermission(): Promise<MicPermission> {
    return this.#invoke('audio_mic_permission_request', {});
  }

  async openMicSettings(): Promise<void> {
    await this.#invoke('audio_open_mic_settings', {});
  }

  // --- end -------------------------------------------------------------------------------------

  /**
   * Closes the engine's session. Resolves once `audio_close` has answered (at most 2 s): the
   * next back end's `audio_start` must reach the engine after it, or the engine would take the
   * late close for the new session's and shut its graph and streams.
   */
  close(): Promise<void> {
    if (this.#closing) return this.#closing;
    this.#closed = true;
    const answered = this.#invoke('audio_close', { seq: this.#nextSeq() }).then(
      () => {},
      () => {},
    );
    this.#unlisten?.();
    this.#unlisten = null;
    this.#listeners.clear();
    this.#pendingPcm.clear();
    this.#uploadedPcm.clear();
    this.#sentPcm.clear();
    this.#warnedNoPcm.clear();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, CLOSE_WAIT_MS)));
    this.#closing = Promise.race([answered, limit]).finally(() => clearTimeout(timer));
    return this.#closing;
  }
}

export function listOutputDevices(): Promise<AudioDeviceInfo[]> {
  return invokeCommand('audio_list_outputs', {});
}

export function listInputDevices(): Promise<AudioDeviceInfo[]> {
  return invokeCommand('audio_list_inputs', {});
}
