// One deck: the loaded track, transport and playhead, cue and hot cues, deferred jumps, loops,
// key and tempo, and the channel strip. The model applies its own rules and forwards what the
// audio must hear through its dispatcher; it never talks to a back end itself.
//
// Thread: the page's event loop only. Numbers that are NaN are ignored by the setters (nothing
// changes and nothing is sent); every other out-of-range number is clamped.

import { nearestBeat, nextBeat } from './grid';
import { bufferId, deckInAnchor, eqNodeId, filterNodeId, gainNodeId, meterNodeId, sourceId, volumeNodeId } from './ids';
import { parseKey, semitoneShift, transposeKey, type MusicalKey } from './keys';
import {
  clamp,
  djFilter,
  FX_FILTER_Q,
  GAIN_CEILING,
  MAX_LOOP_BEATS,
  MIN_LOOP_BEATS,
  ON_BEAT_TOLERANCE,
  roundHalfAway,
  type Biquad,
} from './laws';
import { barPhase, isSectionKind, reprojectPhrases, type SectionKind } from './structure';
import type { LoadedTrack, LoopRegion, TrackAnalysis, When } from './types';
import type { AnalyserSpec, EqSpec, FilterSpec, GainSpec, SourceSpec } from './wire';

export const HOT_CUE_SLOTS = 8;
export const HOT_CUE_COLORS = 16;
/** Longest hot-cue label, after trimming. */
export const MAX_LABEL_LENGTH = 256;
/** Shortest loop, seconds. */
export const MIN_LOOP_SECONDS = 0.01;
/** Loop moves below this many seconds count as none. */
const MIN_LOOP_SHIFT = 1e-9;
/** A playhead this close to the end restarts from 0 on play. */
const END_RESTART_WINDOW = 0.01;
const MIN_RATE = 0.5;
const MAX_RATE = 2;
const MIN_EQ_DB = -36;
const MAX_EQ_DB = 6;
const MAX_KEY_SHIFT = 12;
const MIN_CORRECTED_BPM = 20;
const MAX_CORRECTED_BPM = 500;

export type DeckState = 'empty' | 'stopped' | 'playing';
export type DeckSource = 'file' | 'input';
export type LoopQuantizeMode = 'beat' | 'off';
export type EqBand = 'low' | 'loMid' | 'mid' | 'hiMid' | 'high';
export type FilterMode = 'dj' | 'lowpass' | 'highpass';
export type RateTag = 'user' | 'sync' | (string & {});

export const EQ_BANDS: readonly EqBand[] = ['low', 'loMid', 'mid', 'hiMid', 'high'];

export interface EqGains {
  low: number;
  loMid: number;
  mid: number;
  hiMid: number;
  high: number;
}

export interface DeckFilter {
  mode: FilterMode;
  frequency: number;
  /** Knob position 0–1 of the one-knob filter. */
  dj: number;
}

export interface JumpTarget {
  at: number;
  loop: LoopRegion | null;
}

/** What a deck needs of its owner to reach the audio. */
export interface DeckDispatcher {
  applyGraph(): void;
  setPlaying(deck: string, playing: boolean, when?: When): void;
  seek(deck: string, position: number, when?: When): void;
  seekRelative?(deck: string, delta: number, when?: When): void;
  setLoop(deck: string, region: LoopRegion | null, when?: When): void;
  setGain(deck: string, gain: number, when?: When): void;
  setVolume(deck: string, volume: number, when?: When): void;
  setEq(deck: string, band: EqBand, db: number, when?: When): void;
  setFilter(deck: string, before: Biquad, after: Biquad, when?: When): void;
  setRate(deck: string, rate: number, when?: When): void;
  setPitch(deck: string, pitch: number, when?: When): void;
}

/** A region with start ≥ 0 and at least 0.01 s long, or null when it holds no usable numbers. */
export function normalizeLoop(region: LoopRegion | null | undefined): LoopRegion | null {
  if (!region || !Number.isFinite(region.start) || !Number.isFinite(region.end)) return null;
  // Both ends before 0 would leave the start negative under a plain clamp: never below 0.
  const start = Math.max(0, clamp(region.start, 0, Math.max(region.start, region.end)));
  const end = Math.max(region.end, start + MIN_LOOP_SECONDS);
  return { start, end };
}

function validSlot(slot: number): boolean {
  return Number.isInteger(slot) && slot >= 0 && slot < HOT_CUE_SLOTS;
}

function sameLoop(a: LoopRegion | null, b: LoopRegion | null): boolean {
  return a === b || (a !== null && b !== null && a.start === b.start && a.end === b.end);
}

/** Outcome of the label rule: the label to store, or undefined when the text is refused. */
function labelOf(text: unknown): string | null | undefined {
  if (text === null || text === undefined) return null;
  if (typeof text !== 'string') return undefined;
  const trimmed = text.trim();
  if (trimmed === '') return null;
  if (trimmed.length > MAX_LABEL_LENGTH || /[\r\n]/.test(trimmed)) return undefined;
  return trimmed;
}

function hasGrid(a: TrackAnalysis | null | undefined): a is TrackAnalysis {
  return !!a && a.bpm > 0 && a.beatGrid.length > 0;
}

function defaultColors(): number[] {
  return Array.from({ length: HOT_CUE_SLOTS }, (_, i) => i + 1);
}

export class DeckModel {
  readonly id: string;
  readonly dispatcher: DeckDispatcher;

  state: DeckState = 'empty';
  track: LoadedTrack | null = null;
  position = 0;
  positionAt: number | null = null;
  rate = 1;
  loop: LoopRegion | null = null;
  loopQuantizeMode: LoopQuantizeMode = 'beat';
  loopLength = 4;
  jumpLength = 4;
  level = 0;
  levelL = 0;
  levelR = 0;
  keyShift = 0;
  keylock = true;
  gain = 1;
  volume = 1;
  solo = false;
  monitor = false;
  source: DeckSource = 'file';
  eqBands: 3 | 4 = 3;
  eq: EqGains = { low: 0, loMid: 0, mid: 0, hiMid: 0, high: 0 };
  filter: DeckFilter = { mode: 'dj', frequency: 1000, dj: 0.5 };
  cue = 0;

  // The five slot arrays. Their published twins are replaced whenever a slot changes.
  readonly hotCues: (number | null)[] = new Array(HOT_CUE_SLOTS).fill(null);
  readonly hotCueLoops: (LoopRegion | null)[] = new Array(HOT_CUE_SLOTS).fill(null);
  readonly hotCueColors: number[] = defaultColors();
  readonly hotCueKinds: (SectionKind | null)[] = new Array(HOT_CUE_SLOTS).fill(null);
  readonly hotCueLabels: (string | null)[] = new Array(HOT_CUE_SLOTS).fill(null);

  pendingHotCue: JumpTarget | null = null;
  pendingHotCueBeat: number | null = null;
  pendingPhrasePre: JumpTarget | null = null;
  pendingPhrasePreAt: number | null = null;
  phrasePreAction: unknown = null;
  downbeatShift = 0;
  synced = false;
  syncBlip = false;
  syncFollows = 0;
  onRateChange: ((oldRate: number, tag: RateTag) => void) | null = null;

  #cuesSnap: readonly (number | null)[] = Object.freeze([...this.hotCues]);
  #loopsSnap: readonly (LoopRegion | null)[] = Object.freeze([...this.hotCueLoops]);
  #colorsSnap: readonly number[] = Object.freeze([...this.hotCueColors]);
  #kindsSnap: readonly (SectionKind | null)[] = Object.freeze([...this.hotCueKinds]);
  #labelsSnap: readonly (string | null)[] = Object.freeze([...this.hotCueLabels]);
  /** undefined until effectiveKey has been asked once. */
  #keyMemo: MusicalKey | null | undefined = undefined;

  constructor(id: string, dispatcher: DeckDispatcher) {
    this.id = id;
    this.dispatcher = dispatcher;
  }

  get duration(): number {
    return this.track?.audio.duration ?? 0;
  }

  get analysis(): TrackAnalysis | null {
    return this.track?.analysis ?? null;
  }

  get loopQuantize(): boolean {
    return this.loopQuantizeMode !== 'off';
  }

  // --- snapshots -------------------------------------------------------------------------------

  get hotCuesSnapshot() {
    return this.#cuesSnap;
  }
  get hotCueLoopsSnapshot() {
    return this.#loopsSnap;
  }
  get hotCueColorsSnapshot() {
    return this.#colorsSnap;
  }
  get hotCueKindsSnapshot() {
    return this.#kindsSnap;
  }
  get hotCueLabelsSnapshot() {
    return this.#labelsSnap;
  }

  #renewCues() {
    this.#cuesSnap = Object.freeze([...this.hotCues]);
    this.#loopsSnap = Object.freeze(this.hotCueLoops.map((l) => (l ? Object.freeze({ ...l }) : null)));
  }
  #renewColors() {
    this.#colorsSnap = Object.freeze([...this.hotCueColors]);
  }
  #renewKinds() {
    this.#kindsSnap = Object.freeze([...this.hotCueKinds]);
  }
  #renewLabels() {
    this.#labelsSnap = Object.freeze([...this.hotCueLabels]);
  }

  // --- loading ---------------------------------------------------------------------------------

  loadTrack(track: LoadedTrack): void {
    this.#replaceTrack(track, 'stopped');
  }

  unloadTrack(): void {
    this.#replaceTrack(null, 'empty');
  }

  #replaceTrack(track: LoadedTrack | null, state: DeckState) {
    if (this.state === 'playing') this.pause('now');
    this.track = track;
    this.position = 0;
    this.positionAt = null;
    this.loop = null;
    this.keyShift = 0;
    this.cue = 0;
    this.downbeatShift = 0;
    if (track) this.syncBlip = false;
    else {
      this.level = 0;
      this.levelL = 0;
      this.levelR = 0;
    }
    this.#cancelDeferred();
    this.resetHotCues();
    this.state = state;
    this.dispatcher.applyGraph();
  }

  /**
   * The track's analysis is never edited in place: every edit puts a new record here, so a
   * reader holding the one it saw knows by identity whether anything in it changed.
   */
  setAnalysis(analysis: TrackAnalysis | null): void {
    if (this.track) this.track.analysis = analysis;
  }

  // --- transport -------------------------------------------------------------------------------

  play(when: When = 'now'): void {
    if (!this.track || this.state === 'empty' || this.state === 'playing') return;
    // The engine restarts by itself only from the very end: within the last 10 ms the source
    // is moved to 0 first, so that the audio starts where the model says it does.
    const restart = this.position >= this.duration - END_RESTART_WINDOW;
    if (restart) this.position = 0;
    this.state = 'playing';
    this.positionAt = null;
    if (restart) this.dispatcher.seek(this.id, 0, when);
    this.dispatcher.setPlaying(this.id, true, when);
  }

  pause(when: When = 'now'): void {
    if (this.state !== 'playing') return;
    this.state = 'stopped';
    this.#cancelDeferred();
    this.dispatcher.setPlaying(this.id, false, when);
  }

  toggle(when: When = 'now'): void {
    if (this.state === 'playing') this.pause(when);
    else this.play(when);
  }

  /** Moves the model's playhead; sends nothing but the loop's release when it seeks past it. */
  seekModel(t: number): void {
    if (!this.track || Number.isNaN(t)) return;
    this.#cancelDeferred();
    const at = clamp(t, 0, this.duration);
    if (this.loop && at > this.loop.end + ON_BEAT_TOLERANCE) this.setLoop(null);
    this.position = at;
    this.positionAt = null;
  }

  seek(t: number, when: When = 'now'): void {
    if (!this.track || Number.isNaN(t)) return;
    this.seekModel(t);
    this.dispatcher.seek(this.id, this.position, when);
  }

  seekRelative(delta: number, when: When = 'now'): void {
    if (!this.track || !Number.isFinite(delta)) return;
    this.seekModel(this.position + delta);
    this.dispatcher.seekRelative?.(this.id, delta, when);
  }

  /** The back end reports that the source reached its end. */
  handleEnded(): void {
    if (this.state !== 'playing' || this.loop) return;
    this.state = 'stopped';
    this.#cancelDeferred();
    this.position = this.duration;
    this.positionAt = null;
    this.level = 0;
    this.levelL = 0;
    this.levelR = 0;
  }

  // --- telemetry -------------------------------------------------------------------------------

  applyTelemetry(position: number, level: number, levelL: number, levelR: number, at?: number | null): void {
    if (Number.isFinite(position)) this.position = position;
    this.level = Number.isFinite(level) ? level : 0;
    this.levelL = Number.isFinite(levelL) ? levelL : 0;
    this.levelR = Number.isFinite(levelR) ? levelR : 0;
    this.positionAt = typeof at === 'number' && Number.isFinite(at) ? at : null;
    if (this.pendingHotCue && this.state !== 'playing') this.cancelPendingHotCue();
  }

  /** Where the playhead is at back-end time `now`, following the rate and wrapping in a loop. */
  predictedPosition(now: number): number {
    if (this.state !== 'playing' || this.positionAt === null) return this.position;
    const elapsed = Math.max(0, now - this.positionAt);
    let p = this.position + (Number.isFinite(elapsed) ? elapsed : 0) * this.rate;
    const loop = this.loop;
    const length = loop ? loop.end - loop.start : 0;
    if (loop && length > 0) {
      if (p > loop.end) p = loop.start + ((((p - loop.start) % length) + length) % length);
    } else if (p > this.duration) p = this.duration;
    return p;
  }

  // --- cue and grid ----------------------------------------------------------------------------

  setCue(t: number): void {
    if (Number.isNaN(t)) return;
    this.cue = clamp(t, 0, this.duration);
  }

  setCueAtPlayhead(): void {
    this.cue = clamp(this.position, 0, this.duration);
  }

  #beatIndexAtPlayhead(a: TrackAnalysis): number {
    return roundHalfAway(((this.position - (a.beatGrid[0] as number)) * a.bpm) / 60);
  }

  markDownbeatAtPlayhead(): number | null {
    const a = this.analysis;
    if (!a || !(a.bpm > 0) || a.beatGrid.length < 2) return null;
    const n = Math.max(0, this.#beatIndexAtPlayhead(a));
    this.downbeatShift = (((n - barPhase(a)) % 4) + 4) % 4;
    return this.downbeatShift;
  }

  alignGridAtPlayhead(): number | null {
    const a = this.analysis;
    if (!a || !(a.bpm > 0) || a.beatGrid.length < 2) return null;
    const i = clamp(this.#beatIndexAtPlayhead(a), 0, a.beatGrid.length - 1);
    const delta = this.position - (a.beatGrid[i] as number);
    if (!Number.isFinite(delta) || Math.abs(delta) < 1e-6) return 0;
    const shift = (times: readonly number[]) => times.map((t) => t + delta);
    this.setAnalysis({
      ...a,
      beatGrid: shift(a.beatGrid),
      downbeats: shift(a.downbeats),
      ...(a.phrases ? { phrases: shift(a.phrases) } : {}),
    });
    return delta;
  }

  /** Corrects the analysed tempo and rebuilds the grid from its first beat. Sends nothing. */
  setOriginalBpm(bpm: number): void {
    const a = this.analysis;
    if (!a || !(a.bpm > 0) || !Number.isFinite(bpm) || !(bpm > 0)) return;
    const value = clamp(bpm, MIN_CORRECTED_BPM, MAX_CORRECTED_BPM);
    if (value === a.bpm) return;
    const g0 = a.beatGrid[0];
    if (g0 === undefined) {
      this.setAnalysis({ ...a, bpm: value });
      return;
    }
    const phase = barPhase(a);
    const end = a.duration || this.duration;
    const spacing = 60 / value;
    const grid: number[] = [];
    for (let k = 0; ; k++) {
      const t = g0 + k * spacing;
      if (!(t < end)) break;
      grid.push(t);
    }
    const downbeats = grid.filter((_, i) => i % 4 === phase);
    this.setAnalysis({
      ...a,
      bpm: value,
      beatGrid: grid,
      downbeats,
      ...(a.phrases ? { phrases: reprojectPhrases(a.phrases, a.downbeats, downbeats) ?? [] } : {}),
    });
  }

  // --- hot cues --------------------------------------------------------------------------------

  setHotCue(slot: number, at: number | null, loop: LoopRegion | null = null): void {
    if (!validSlot(slot)) return;
    const clearing = at === null || at === undefined;
    if (!clearing && Number.isNaN(at)) return;
    const position = clearing ? null : clamp(at, 0, this.duration);
    const region = clearing ? null : normalizeLoop(loop);
    const changed =
      position !== this.hotCues[slot] || (!clearing && loop !== null && loop !== undefined) ||
      !sameLoop(region, this.hotCueLoops[slot] ?? null);
    if (!changed) return;
    this.hotCues[slot] = position;
    this.hotCueLoops[slot] = region;
    this.#renewCues();
    if (this.hotCueKinds[slot] !== null) {
      this.hotCueKinds[slot] = null;
      this.#renewKinds();
    }
    if (clearing) {
      if (this.hotCueLabels[slot] !== null) {
        this.hotCueLabels[slot] = null;
        this.#renewLabels();
      }
      if (this.hotCueColors[slot] !== slot + 1) {
        this.hotCueColors[slot] = slot + 1;
        this.#renewColors();
      }
    }
  }

  setHotCueAtPlayhead(slot: number): void {
    if (!validSlot(slot)) return;
    const loop = this.loop;
    let at: number;
    if (loop && loop.start <= this.position && this.position <= loop.end) at = loop.start;
    else {
      at = this.position;
      const a = this.analysis;
      if (this.loopQuantize && hasGrid(a)) at = nearestBeat(at, a.beatGrid);
    }
    this.setHotCue(slot, at, loop ? { ...loop } : null);
  }

  clearHotCue(slot: number): void {
    this.setHotCue(slot, null);
  }

  setHotCueColor(slot: number, color: number): void {
    if (!validSlot(slot) || !Number.isInteger(color) || color < 1 || color > HOT_CUE_COLORS) return;
    if (this.hotCueColors[slot] === color) return;
    this.hotCueColors[slot] = color;
    this.#renewColors();
    if (this.hotCueKinds[slot] !== null) {
      this.hotCueKinds[slot] = null;
      this.#renewKinds();
    }
  }

  setHotCueLabel(slot: number, text: unknown): void {
    if (!validSlot(slot)) return;
    const label = labelOf(text);
    if (label === undefined || label === this.hotCueLabels[slot]) return;
    this.hotCueLabels[slot] = label;
    this.#renewLabels();
  }

  setHotCueKind(slot: number, kind: SectionKind | null): void {
    if (!validSlot(slot) || (kind !== null && !isSectionKind(kind))) return;
    if (this.hotCueKinds[slot] === kind) return;
    this.hotCueKinds[slot] = kind;
    this.#renewKinds();
  }

  /**
   * Jumps to a hot cue, or marks an empty slot. With quantise on while playing off the beat the
   * jump waits for the next beat: it becomes the pending hot cue and that beat's time is returned.
   */
  goHotCue(slot: number): number | null {
    if (!validSlot(slot)) return null;
    const at = this.hotCues[slot];
    if (at === null || at === undefined) {
      this.setHotCueAtPlayhead(slot);
      return null;
    }
    const loop = this.hotCueLoops[slot] ?? null;
    const target: JumpTarget = { at: loop ? loop.start : at, loop: loop ? { ...loop } : null };
    const a = this.analysis;
    if (this.loopQuantize && this.state === 'playing' && hasGrid(a)) {
      const onBeat = Math.abs(this.position - nearestBeat(this.position, a.beatGrid)) <= ON_BEAT_TOLERANCE;
      const next = nextBeat(this.position, a.beatGrid);
      if (!onBeat && next !== null && next - this.position > ON_BEAT_TOLERANCE) {
        this.pendingHotCue = target;
        this.pendingHotCueBeat = next;
        return next;
      }
    }
    this.applyHotCue(target);
    return null;
  }

  applyHotCue(target: JumpTarget): void {
    if (target.loop) {
      this.setLoop({ ...target.loop });
      this.seek(target.loop.start);
    } else this.seek(target.at);
  }

  parkDeferredJump(at: number, beat: number): void {
    this.pendingHotCue = { at, loop: null };
    this.pendingHotCueBeat = beat;
  }

  cancelPendingHotCue(): void {
    this.pendingHotCue = null;
    this.pendingHotCueBeat = null;
  }

  duePendingHotCue(): JumpTarget | null {
    if (!this.pendingHotCue) return null;
    if (this.state !== 'playing') {
      this.cancelPendingHotCue();
      return null;
    }
    if (this.pendingHotCueBeat !== null && this.position < this.pendingHotCueBeat - ON_BEAT_TOLERANCE) return null;
    return this.takePendingHotCue();
  }

  takePendingHotCue(): JumpTarget | null {
    const target = this.pendingHotCue;
    this.cancelPendingHotCue();
    return target;
  }

  resetHotCues(): void {
    let changed = false;
    for (let i = 0; i < HOT_CUE_SLOTS; i++) {
      if (this.hotCues[i] !== null || this.hotCueLoops[i] !== null) changed = true;
      this.hotCues[i] = null;
      this.hotCueLoops[i] = null;
    }
    if (changed) this.#renewCues();
  }

  // --- pre-trigger -----------------------------------------------------------------------------

  armPhrasePreTrigger(target: JumpTarget, at: number, action: unknown): void {
    this.pendingPhrasePre = target;
    this.pendingPhrasePreAt = at;
    this.phrasePreAction = action;
  }

  cancelPhrasePreTrigger(): void {
    this.pendingPhrasePre = null;
    this.pendingPhrasePreAt = null;
    this.phrasePreAction = null;
  }

  duePhrasePreTrigger(): JumpTarget | null {
    const target = this.pendingPhrasePre;
    if (!target || this.state !== 'playing') return null;
    if (this.pendingPhrasePreAt !== null && this.position < this.pendingPhrasePreAt - ON_BEAT_TOLERANCE) return null;
    this.cancelPhrasePreTrigger();
    return { at: target.at, loop: target.loop };
  }

  /** Takes the target but keeps the action, so the deck still shows the pre-trigger as armed. */
  takePhrasePreTrigger(): JumpTarget | null {
    const target = this.pendingPhrasePre;
    this.pendingPhrasePre = null;
    this.pendingPhrasePreAt = null;
    return target ? { at: target.at, loop: target.loop } : null;
  }

  #cancelDeferred() {
    this.cancelPendingHotCue();
    this.cancelPhrasePreTrigger();
  }

  // --- loops and jumps -------------------------------------------------------------------------

  setLoop(region: LoopRegion | null): void {
    const loop = region === null ? null : normalizeLoop(region);
    if (region !== null && loop === null) return;
    this.loop = loop;
    this.dispatcher.setLoop(this.id, loop ? { ...loop } : null, 'now');
  }

  armLoop(beats: number): void {
    const a = this.analysis;
    if (!a || !(a.bpm > 0) || !Number.isFinite(beats) || !(beats > 0)) return;
    const loop = this.loop;
    let start: number;
    if (loop && loop.start <= this.position && this.position <= loop.end) start = loop.start;
    else {
      start = this.position;
      if (this.loopQuantizeMode === 'beat') start = nearestBeat(start, a.beatGrid);
    }
    const end = Math.min(start + (beats * 60) / a.bpm, a.duration || this.duration);
    this.loopLength = clamp(beats, MIN_LOOP_BEATS, MAX_LOOP_BEATS);
    this.setLoop({ start, end });
  }

  toggleLoop(): void {
    if (this.loop) this.setLoop(null);
    else this.armLoop(this.loopLength);
  }

  scaleLoop(factor: number): void {
    const a = this.analysis;
    if (!this.loop || !a || !(a.bpm > 0) || Number.isNaN(factor)) return;
    const beats = (((this.loop.end - this.loop.start) * a.bpm) / 60) * factor;
    this.armLoop(clamp(beats, MIN_LOOP_BEATS, MAX_LOOP_BEATS));
  }

  /** Moves the loop by k of its own lengths; returns the move in seconds (0 when it stays). */
  shiftLoop(k: number): number {
    const loop = this.loop;
    if (!loop || !Number.isFinite(k)) return 0;
    const length = loop.end - loop.start;
    if (!(length > 0)) return 0;
    const limit = Math.max(0, (this.analysis?.duration ?? 0) - length);
    const start = clamp(loop.start + k * length, 0, limit);
    // A loop already against the track's end comes back from the clamp a rounding error away;
    // such a move is none (it would otherwise push the end past the track).
    if (Math.abs(start - loop.start) < MIN_LOOP_SHIFT) return 0;
    this.setLoop({ start, end: start + length });
    return start - loop.start;
  }

  setLoopLength(beats: number): void {
    if (Number.isNaN(beats)) return;
    this.loopLength = clamp(beats, MIN_LOOP_BEATS, MAX_LOOP_BEATS);
    if (this.loop) this.armLoop(this.loopLength);
  }

  scaleLoopLength(factor: number): void {
    this.setLoopLength(this.loopLength * factor);
  }

  setJumpLength(beats: number): void {
    if (Number.isNaN(beats)) return;
    this.jumpLength = clamp(beats, MIN_LOOP_BEATS, MAX_LOOP_BEATS);
  }

  scaleJumpLength(factor: number): void {
    this.setJumpLength(this.jumpLength * factor);
  }

  setLoopQuantizeMode(mode: LoopQuantizeMode): void {
    if (mode === 'beat' || mode === 'off') this.loopQuantizeMode = mode;
  }

  setLoopQuantize(on: boolean): void {
    if (on !== this.loopQuantize) this.loopQuantizeMode = on ? 'beat' : 'off';
  }

  // --- key and tempo ---------------------------------------------------------------------------

  detectedKey(): MusicalKey | null {
    return parseKey(this.analysis?.key);
  }

  /** The detected key moved by the key shift; the same object while root and mode stay. */
  effectiveKey(): MusicalKey | null {
    const detected = this.detectedKey();
    const key = detected ? transposeKey(detected, this.keyShift) : null;
    const memo = this.#keyMemo;
    if (memo !== undefined && (memo === key || (memo && key && memo.root === key.root && memo.minor === key.minor))) {
      return memo;
    }
    this.#keyMemo = key;
    return key;
  }

  effectivePitch(): number {
    return Math.pow(2, this.keyShift / 12) * (this.keylock ? 1 : this.rate);
  }

  setKey(target: MusicalKey | null): void {
    const detected = this.detectedKey();
    if (!detected || !target) {
      if (this.keyShift !== 0) this.setKeyShift(0);
      return;
    }
    this.setKeyShift(semitoneShift(detected.root, target.root));
  }

  setKeyShift(semitones: number, when: When = 'now'): void {
    if (Number.isNaN(semitones)) return;
    const s = clamp(roundHalfAway(semitones), -MAX_KEY_SHIFT, MAX_KEY_SHIFT);
    if (s === this.keyShift) return;
    this.keyShift = s;
    this.dispatcher.setPitch(this.id, this.effectivePitch(), when);
  }

  shiftKeyBy(delta: number, when: When = 'now'): void {
    this.setKeyShift(this.keyShift + delta, when);
  }

  setKeylock(on: boolean, when: When = 'now'): void {
    if (on === this.keylock) return;
    this.keylock = on;
    this.dispatcher.setPitch(this.id, this.effectivePitch(), when);
  }

  setRate(rate: number, when: When = 'now', tag: RateTag = 'user'): void {
    if (Number.isNaN(rate)) return;
    const r = clamp(rate, MIN_RATE, MAX_RATE);
    const old = this.rate;
    this.rate = r;
    this.dispatcher.setRate(this.id, r, when);
    if (r === old) return;
    if (!this.keylock) this.dispatcher.setPitch(this.id, this.effectivePitch(), when);
    if (tag === 'sync') this.syncFollows += 1;
    this.onRateChange?.(old, tag);
  }

  // --- channel ---------------------------------------------------------------------------------

  setGainValue(gain: number): void {
    if (!Number.isNaN(gain)) this.gain = clamp(gain, 0, GAIN_CEILING);
  }

  setGain(gain: number, when: When = 'now'): void {
    if (Number.isNaN(gain)) return;
    this.setGainValue(gain);
    this.dispatcher.setGain(this.id, this.gain, when);
  }

  setVolumeValue(volume: number): void {
    if (!Number.isNaN(volume)) this.volume = clamp(volume, 0, 1);
  }

  setVolume(volume: number, when: When = 'now'): void {
    if (Number.isNaN(volume)) return;
    this.setVolumeValue(volume);
    this.dispatcher.setVolume(this.id, this.volume, when);
  }

  setSolo(on: boolean): void {
    this.solo = on;
  }

  setEq(band: EqBand, db: number, when: When = 'now'): void {
    if (!EQ_BANDS.includes(band) || Number.isNaN(db)) return;
    this.eq[band] = clamp(db, MIN_EQ_DB, MAX_EQ_DB);
    this.dispatcher.setEq(this.id, band, this.eq[band], when);
  }

  setEqBands(n: number): void {
    if ((n !== 3 && n !== 4) || n === this.eqBands) return;
    if (n === 4) {
      this.eq.loMid = this.eq.mid;
      this.eq.hiMid = this.eq.mid;
    } else this.eq.mid = (this.eq.loMid + this.eq.hiMid) / 2;
    this.eqBands = n;
    this.dispatcher.applyGraph();
  }

  setFilter(fields: Partial<DeckFilter>, when: When = 'now'): void {
    const before = this.filterBiquad();
    const mode = fields.mode;
    if (mode === 'dj' || mode === 'lowpass' || mode === 'highpass') this.filter.mode = mode;
    if (typeof fields.frequency === 'number' && Number.isFinite(fields.frequency)) this.filter.frequency = fields.frequency;
    if (typeof fields.dj === 'number' && Number.isFinite(fields.dj)) this.filter.dj = fields.dj;
    this.dispatcher.setFilter(this.id, before, this.filterBiquad(), when);
  }

  filterBiquad(): Biquad {
    const f = this.filter;
    if (f.mode === 'lowpass' || f.mode === 'highpass') return { type: f.mode, frequency: f.frequency };
    return djFilter(f.dj);
  }

  // --- graph description -----------------------------------------------------------------------

  sourceSpec(): SourceSpec {
    return {
      kind: 'source',
      id: sourceId(this.id),
      buffer: this.source === 'file' && this.track ? bufferId(this.id) : null,
      input: this.source === 'input' ? deckInAnchor(this.id) : null,
      offset: this.position,
      playing: this.state === 'playing',
      rate: this.rate,
      pitch: this.effectivePitch(),
      loop: this.loop ? { ...this.loop } : null,
    };
  }

  channelSpecs(): [GainSpec, GainSpec, EqSpec, FilterSpec, AnalyserSpec] {
    const biquad = this.filterBiquad();
    return [
      { kind: 'gain', id: gainNodeId(this.id), gain: this.gain },
      { kind: 'gain', id: volumeNodeId(this.id), gain: this.volume },
      { kind: 'eq', id: eqNodeId(this.id), bands: this.eqBands, ...this.eq },
      { kind: 'filter', id: filterNodeId(this.id), type: biquad.type, frequency: biquad.frequency, q: FX_FILTER_Q, gain: 0 },
      { kind: 'analyser', id: meterNodeId(this.id) },
    ];
  }
}
