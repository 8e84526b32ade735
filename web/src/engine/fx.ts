// The two effect units and the engine's effect section: knob laws, presets, buttons, TAP tempo,
// tempo-locked echo times and grids, the effect node of the graph and the unit's snapshot.
// The units are plain records; all logic is in `FxSection`, which the engine owns.
//
// Thread: the page's event loop only.

import type { DeckModel } from './deck';
import { sourceId, type FxUnitId } from './ids';
import { clamp, clamp01, djFilter } from './laws';
import type { When } from './types';
import type { EffectKind, EffectParam, EffectSpec, GridRef } from './wire';

export const EFFECT_KINDS: readonly EffectKind[] = ['reverb', 'echo', 'chorus', 'stutter'];

/** Tempo of the tempo-locked effects when no deck gives one. */
export const FX_FALLBACK_BPM = 120;
export const FREEZE_FEEDBACK = 0.995;
export const ECHO_HOLD_FEEDBACK = 0.98;
export const CHORUS_BASE_DELAY = 0.012;
export const CHORUS_FEEDBACK = 0.35;
export const TAP_MIN_INTERVAL = 0.2;
export const TAP_MAX_INTERVAL = 3;
/** Taps older than this (seconds) are forgotten. */
const TAP_WINDOW = 3;
/** The mean interval is taken over at most this many taps. */
const TAP_COUNT = 4;
const ECHO_MIN_SECONDS = 0.03;
const ECHO_MAX_SECONDS = 1.5;
const ECHO_MIN_BEATS = 1 / 16;
const ECHO_MAX_BEATS = 2;

// --- laws (x is a knob position, clamped to [0, 1] first) ------------------------------------

export const reverbTime = (x: number) => 0.03 * Math.pow(0.45 / 0.03, clamp01(x));
export const reverbFeedback = (x: number) => 0.85 - 0.35 * clamp01(x);
export const reverbDamping = (x: number) => 18000 * Math.pow(600 / 18000, clamp01(x));
export const echoBeats = (x: number) => (1 / 16) * Math.pow(32, clamp01(x));
export const echoBeatsPosition = (beats: number) => clamp01(Math.log(16 * beats) / Math.log(32));
export const echoFeedback = (x: number) => 0.1 + 0.75 * clamp01(x);
export const chorusRate = (x: number) => 0.1 * Math.pow(60, clamp01(x));
export const chorusRatePosition = (hz: number) => clamp01(Math.log(hz / 0.1) / Math.log(60));
export const chorusCycle = (x: number) => Math.pow(1 / 16, clamp01(x));
export const chorusCyclePosition = (beats: number) => clamp01(Math.log(beats) / Math.log(1 / 16));
/** The rate sent with a synced cycle of b beats: the rate at 120 BPM. */
export const syncedChorusRate = (beats: number) => 120 / (60 * beats);
export const chorusDepth = (x: number) => 0.008 * clamp01(x);
export const stutterGate = (resolution: number, x: number) => resolution * (0.1 + 0.85 * clamp01(x));
export const stutterRepeats = (x: number) => clamp(Math.floor(7 * clamp01(x)) + 1, 1, 8);
export const stutterRepeatsPosition = (n: number) => clamp01((n - 1) / 7);

// --- presets ---------------------------------------------------------------------------------

export const REVERB_SIZE_PRESETS = [
  { label: 'ROOM', size: 0.15, damp: 0.7 },
  { label: 'PLATE', size: 0.45, damp: 0.4 },
  { label: 'HALL', size: 0.85, damp: 0.15 },
] as const;
export const CHORUS_RATE_PRESETS = [
  { label: 'SLOW', hz: 0.5 },
  { label: 'MED', hz: 2 },
  { label: 'FAST', hz: 5 },
] as const;
export const CHORUS_SYNC_CYCLES = [
  { label: '1/4', beats: 1 },
  { label: '1/8', beats: 0.5 },
  { label: '1/16', beats: 0.25 },
] as const;
export const STUTTER_RESOLUTIONS = [
  { label: '1/4', beats: 1 },
  { label: '1/8', beats: 0.5 },
  { label: '1/16', beats: 0.25 },
] as const;

export const KNOB_LABELS: Record<EffectKind, readonly [string, string, string]> = {
  reverb: ['SIZE', 'DAMP', 'TONE'],
  echo: ['TIME', 'FEED', 'TONE'],
  chorus: ['RATE', 'DEPTH', 'TONE'],
  stutter: ['TIME', 'REPEAT', 'TONE'],
};

export type FxButton = 'size' | 'freeze' | 'shimmer' | 'tap' | 'hold' | 'invert' | 'rate' | 'wide' | 'sync' | 'res' | 'filter';

/** The three buttons of each effect, in panel order. */
export const FX_BUTTONS: Record<EffectKind, readonly [FxButton, FxButton, FxButton]> = {
  reverb: ['size', 'freeze', 'shimmer'],
  echo: ['tap', 'hold', 'invert'],
  chorus: ['rate', 'wide', 'sync'],
  stutter: ['res', 'hold', 'filter'],
};

// --- the unit --------------------------------------------------------------------------------

export type KnobPositions = [number, number, number];

/** What the user set on a unit: what its snapshot shows and a rebuilt session carries over. */
export interface FxSettings {
  effect: EffectKind | null;
  on: boolean;
  level: number;
  params: Record<EffectKind, KnobPositions>;
  sizePreset: number;
  freeze: boolean;
  sync: boolean;
  shimmer: boolean;
  hold: boolean;
  invert: boolean;
  ratePreset: number;
  wide: boolean;
  resPreset: number;
  filter: boolean;
  cue: boolean;
  sendPre: boolean;
}

export interface FxUnit extends FxSettings {
  id: FxUnitId;
  /** Sending decks, in the order they were added. */
  decks: Set<string>;
  taps: number[];
  lastEchoTime: number | null;
  lastGrid: GridRef | null;
}

/** A copy of a unit's settings, its knob lists copied too. */
export function fxSettings(from: FxSettings): FxSettings {
  return {
    effect: from.effect,
    on: from.on,
    level: from.level,
    params: {
      reverb: [...from.params.reverb],
      echo: [...from.params.echo],
      chorus: [...from.params.chorus],
      stutter: [...from.params.stutter],
    },
    sizePreset: from.sizePreset,
    freeze: from.freeze,
    sync: from.sync,
    shimmer: from.shimmer,
    hold: from.hold,
    invert: from.invert,
    ratePreset: from.ratePreset,
    wide: from.wide,
    resPreset: from.resPreset,
    filter: from.filter,
    cue: from.cue,
    sendPre: from.sendPre,
  };
}

export function createFxUnit(id: FxUnitId): FxUnit {
  return {
    id,
    effect: 'reverb',
    on: true,
    level: 0.5,
    params: {
      reverb: [0.45, 0.4, 0.5],
      echo: [0.5, 0.4, 0.5],
      chorus: [chorusRatePosition(2), 0.5, 0.5],
      stutter: [0.5, stutterRepeatsPosition(1), 0.5],
    },
    decks: new Set(),
    sizePreset: 1,
    freeze: false,
    sync: false,
    shimmer: false,
    hold: false,
    invert: false,
    ratePreset: 1,
    wide: false,
    resPreset: 2,
    filter: false,
    cue: false,
    sendPre: false,
    taps: [],
    lastEchoTime: null,
    lastGrid: null,
  };
}

/**
 * A unit of a rebuilt session takes the saved settings, and the saved sending decks that still
 * exist; its echo time and taps start afresh.
 */
export function restoreFxUnit(unit: FxUnit, saved: FxSnapshot, deckIds: readonly string[]): void {
  Object.assign(unit, fxSettings(saved));
  unit.decks = new Set(saved.decks.filter((d) => deckIds.includes(d)));
  unit.lastEchoTime = null;
  unit.taps = [];
}

export function stutterResolution(unit: FxUnit): number {
  return (STUTTER_RESOLUTIONS[unit.resPreset] ?? STUTTER_RESOLUTIONS[2]).beats;
}

export interface FxSnapshot extends FxSettings {
  id: FxUnitId;
  decks: string[];
  echoTime: number;
  chorusRateHz: number;
}

/** What the effect section needs of the back end. */
export interface FxBackend {
  setParam(nodeId: string, param: EffectParam, value: number, when?: When): void;
  setGrid(nodeId: string, grid: GridRef | null, when?: When): void;
  now(): number;
}

/** What the effect section needs of the engine that owns it. */
export interface FxHost {
  readonly backend: FxBackend;
  readonly decks: readonly DeckModel[];
  /** Id of the lead deck, or null. */
  readonly master: string | null;
  applyGraph(): void;
  emit(): void;
}

export function gridEqual(a: GridRef | null, b: GridRef | null): boolean {
  if (a === null || b === null) return a === b;
  return a.bpm === b.bpm && a.sourceId === b.sourceId && a.anchorTime === b.anchorTime && a.anchorBeat === b.anchorBeat;
}

function deckTempo(deck: DeckModel | undefined): number | null {
  const bpm = deck?.analysis?.bpm;
  if (!deck || typeof bpm !== 'number' || !Number.isFinite(bpm) || !(bpm > 0)) return null;
  return bpm * deck.rate;
}

/** The engine's effect section: operations on the units "fx1" and "fx2". */
export class FxSection {
  readonly units: readonly FxUnit[];
  readonly #host: FxHost;

  constructor(host: FxHost, units: readonly FxUnit[] = [createFxUnit('fx1'), createFxUnit('fx2')]) {
    this.#host = host;
    this.units = units;
  }

  fxSection(id: string): FxUnit {
    const unit = this.units.find((u) => u.id === id);
    if (!unit) throw new Error(`Unknown fx slot: ${id}`);
    return unit;
  }

  #deck(id: string): DeckModel | undefined {
    return this.#host.decks.find((d) => d.id === id);
  }

  /** Sends one effect parameter now; a number that is not finite never leaves the page. */
  #send(unit: FxUnit, param: EffectParam, value: number | boolean): void {
    const v = typeof value === 'boolean' ? (value ? 1 : 0) : value;
    if (!Number.isFinite(v)) {
      console.warn(`[morva] fx ${unit.id}: refused to send ${param} = ${v}`);
      return;
    }
    this.#host.backend.setParam(unit.id, param, v);
  }

  // --- settings of a unit ----------------------------------------------------------------------

  setFxEffect(id: string, effect: EffectKind | null): void {
    const unit = this.fxSection(id);
    if (effect !== null && !EFFECT_KINDS.includes(effect)) return;
    if (effect === unit.effect) return;
    unit.effect = effect;
    if (effect === 'echo') unit.lastEchoTime = this.fxEchoTime(unit);
    this.#host.applyGraph();
    this.#host.emit();
  }

  setFxOn(id: string, on: boolean): void {
    const unit = this.fxSection(id);
    if (on === unit.on) return;
    unit.on = on;
    this.#send(unit, 'sendGate', on);
    this.#host.emit();
  }

  setFxLevel(id: string, level: number): void {
    const unit = this.fxSection(id);
    if (Number.isNaN(level)) return;
    unit.level = clamp01(level);
    this.#send(unit, 'level', unit.level);
    this.#host.emit();
  }

  setFxParam(id: string, knob: number, position: number): void {
    const unit = this.fxSection(id);
    const effect = unit.effect;
    if (!effect || !(knob === 0 || knob === 1 || knob === 2) || Number.isNaN(position)) return;
    unit.params[effect][knob] = clamp01(position);
    if (knob === 0 && effect === 'reverb') unit.sizePreset = -1;
    if (knob === 0 && effect === 'chorus') unit.ratePreset = -1;
    this.dispatchFxParam(unit, knob);
    this.#host.emit();
  }

  setFxDeck(id: string, deck: string, on: boolean): void {
    const unit = this.fxSection(id);
    if (unit.decks.has(deck) === on) return;
    if (on) unit.decks.add(deck);
    else unit.decks.delete(deck);
    this.#host.applyGraph();
    this.refreshFxTimes();
    this.refreshFxGrids();
    this.#host.emit();
  }

  setFxCue(id: string, on: boolean): void {
    const unit = this.fxSection(id);
    if (on === unit.cue) return;
    unit.cue = on;
    this.#host.applyGraph();
    this.#host.emit();
  }

  setFxPre(id: string, on: boolean): void {
    const unit = this.fxSection(id);
    if (on === unit.sendPre) return;
    unit.sendPre = on;
    this.#host.applyGraph();
    this.#host.emit();
  }

  // --- sending knobs ---------------------------------------------------------------------------

  dispatchFxParam(unit: FxUnit, knob: number): void {
    const effect = unit.effect;
    if (!effect) return;
    const x = unit.params[effect];
    if (knob === 2) {
      this.dispatchFxTone(unit, x[2]);
      return;
    }
    switch (effect) {
      case 'reverb':
        if (knob === 0) this.#send(unit, 'time', reverbTime(x[0]));
        else {
          if (!unit.freeze) this.#send(unit, 'feedback', reverbFeedback(x[1]));
          this.#send(unit, 'damping', reverbDamping(x[1]));
        }
        break;
      case 'echo':
        if (knob === 0) {
          unit.lastEchoTime = this.fxEchoTime(unit);
          this.#send(unit, 'time', unit.lastEchoTime);
        } else if (!unit.hold) this.#send(unit, 'feedback', this.fxEchoFeedbackEff(unit));
        break;
      case 'chorus':
        if (knob === 0) {
          if (unit.sync) this.#send(unit, 'lfoBeats', chorusCycle(x[0]));
          else this.#send(unit, 'lfoRate', chorusRate(x[0]));
        } else this.#send(unit, 'lfoAmp', chorusDepth(x[1]));
        break;
      case 'stutter':
        if (knob === 0) this.#send(unit, 'time', stutterGate(stutterResolution(unit), x[0]));
        else this.#send(unit, 'repeat', stutterRepeats(x[1]));
        break;
    }
  }

  dispatchFxTone(unit: FxUnit, position: number): void {
    const { type, frequency } = djFilter(clamp01(position));
    this.#send(unit, 'tone', frequency);
    this.#send(unit, 'toneType', type === 'highpass' ? 1 : 0);
  }

  // --- buttons ---------------------------------------------------------------------------------

  fxButton(id: string, name: string): void {
    const unit = this.fxSection(id);
    const effect = unit.effect;
    const known = Object.values(FX_BUTTONS).some((list) => (list as readonly string[]).includes(name));
    if (!known) {
      this.#host.emit();
      return;
    }
    if (!effect || !(FX_BUTTONS[effect] as readonly string[]).includes(name)) return;
    const x = unit.params[effect];
    switch (name as FxButton) {
      case 'size': {
        unit.sizePreset = unit.sizePreset < 0 ? 0 : (unit.sizePreset + 1) % REVERB_SIZE_PRESETS.length;
        const preset = REVERB_SIZE_PRESETS[unit.sizePreset] ?? REVERB_SIZE_PRESETS[0];
        x[0] = preset.size;
        x[1] = preset.damp;
        this.#send(unit, 'time', reverbTime(x[0]));
        if (!unit.freeze) this.#send(unit, 'feedback', reverbFeedback(x[1]));
        this.#send(unit, 'damping', reverbDamping(x[1]));
        break;
      }
      case 'freeze':
        unit.freeze = !unit.freeze;
        this.#send(unit, 'freeze', unit.freeze);
        this.#send(unit, 'feedback', unit.freeze ? FREEZE_FEEDBACK : reverbFeedback(x[1]));
        break;
      case 'shimmer':
        unit.shimmer = !unit.shimmer;
        this.#send(unit, 'shimmer', unit.shimmer);
        break;
      case 'sync':
        unit.sync = !unit.sync;
        if (unit.sync) {
          const b = chorusCycle(x[0]);
          this.#send(unit, 'lfoBeats', b);
          this.#send(unit, 'lfoRate', syncedChorusRate(b));
        } else {
          this.#send(unit, 'lfoBeats', 0);
          this.#send(unit, 'lfoRate', chorusRate(x[0]));
        }
        this.refreshFxGrids();
        break;
      case 'tap':
        this.fxTap(unit);
        break;
      case 'hold':
        unit.hold = !unit.hold;
        if (effect === 'echo') this.#send(unit, 'feedback', this.fxEchoFeedbackEff(unit));
        else this.#send(unit, 'hold', unit.hold);
        break;
      case 'invert':
        unit.invert = !unit.invert;
        if (!unit.hold) this.#send(unit, 'feedback', this.fxEchoFeedbackEff(unit));
        break;
      case 'rate': {
        const next = unit.ratePreset < 0 ? 0 : (unit.ratePreset + 1) % 3;
        unit.ratePreset = next;
        if (unit.sync) {
          const b = (CHORUS_SYNC_CYCLES[next] ?? CHORUS_SYNC_CYCLES[0]).beats;
          x[0] = chorusCyclePosition(b);
          this.#send(unit, 'lfoBeats', b);
          this.#send(unit, 'lfoRate', syncedChorusRate(b));
        } else {
          const hz = (CHORUS_RATE_PRESETS[next] ?? CHORUS_RATE_PRESETS[0]).hz;
          x[0] = chorusRatePosition(hz);
          this.#send(unit, 'lfoRate', hz);
        }
        break;
      }
      case 'wide':
        unit.wide = !unit.wide;
        this.#send(unit, 'wide', unit.wide);
        break;
      case 'res': {
        unit.resPreset = unit.resPreset < 0 ? 0 : (unit.resPreset + 1) % STUTTER_RESOLUTIONS.length;
        const res = stutterResolution(unit);
        this.#send(unit, 'sub', res);
        this.#send(unit, 'time', stutterGate(res, x[0]));
        break;
      }
      case 'filter':
        unit.filter = !unit.filter;
        this.#send(unit, 'filter', unit.filter);
        break;
    }
    this.#host.emit();
  }

  /** One TAP press: two or more presses within 3 s set the echo time from their mean interval. */
  fxTap(unit: FxUnit): void {
    const t = this.#host.backend.now();
    if (!Number.isFinite(t)) return;
    unit.taps.push(t);
    unit.taps = unit.taps.filter((tap) => t - tap <= TAP_WINDOW);
    if (unit.taps.length < 2) return;
    const recent = unit.taps.slice(-TAP_COUNT);
    const interval = ((recent[recent.length - 1] as number) - (recent[0] as number)) / (recent.length - 1);
    unit.taps = [];
    const seconds = clamp(interval, TAP_MIN_INTERVAL, TAP_MAX_INTERVAL);
    const beats = clamp((seconds * this.fxTempoBpm(unit)) / 60, ECHO_MIN_BEATS, ECHO_MAX_BEATS);
    unit.params.echo[0] = echoBeatsPosition(beats);
    unit.lastEchoTime = this.fxEchoTime(unit);
    this.#send(unit, 'time', unit.lastEchoTime);
  }

  // --- tempo and echo time ---------------------------------------------------------------------

  fxTempoBpm(unit: FxUnit): number {
    for (const id of unit.decks) {
      const tempo = deckTempo(this.#deck(id));
      if (tempo !== null) return tempo;
    }
    const lead = this.#host.master;
    const leadTempo = lead === null ? null : deckTempo(this.#deck(lead));
    return leadTempo ?? FX_FALLBACK_BPM;
  }

  fxEchoTime(unit: FxUnit): number {
    return clamp((echoBeats(unit.params.echo[0]) * 60) / this.fxTempoBpm(unit), ECHO_MIN_SECONDS, ECHO_MAX_SECONDS);
  }

  fxEchoFeedbackEff(unit: FxUnit): number {
    if (unit.hold) return ECHO_HOLD_FEEDBACK;
    const f = echoFeedback(unit.params.echo[1]);
    return unit.invert ? -f : f;
  }

  /** Re-sends the echo times that moved with the tempo. */
  refreshFxTimes(): void {
    for (const unit of this.units) {
      if (unit.effect !== 'echo') continue;
      const time = this.fxEchoTime(unit);
      if (unit.lastEchoTime === null || Math.abs(time - unit.lastEchoTime) > 1e-6) {
        unit.lastEchoTime = time;
        this.#send(unit, 'time', time);
      }
    }
  }

  // --- tempo grid ------------------------------------------------------------------------------

  fxGrid(): GridRef | null {
    const decks = this.#host.decks;
    const lead = this.#host.master;
    const order = lead === null ? decks : [...decks.filter((d) => d.id === lead), ...decks];
    for (const deck of order) {
      const a = deck.analysis;
      const tempo = deckTempo(deck);
      const anchor = a?.beatGrid[0];
      if (deck.state !== 'playing' || tempo === null || anchor === undefined || !Number.isFinite(anchor)) continue;
      return { bpm: tempo, sourceId: sourceId(deck.id), anchorTime: anchor, anchorBeat: 0 };
    }
    return null;
  }

  gridEqual(a: GridRef | null, b: GridRef | null): boolean {
    return gridEqual(a, b);
  }

  #wantsGrid(unit: FxUnit): boolean {
    return unit.effect === 'stutter' || (unit.effect === 'chorus' && unit.sync);
  }

  /** Sends each tempo-locked unit the grid it should follow, when that changed. */
  refreshFxGrids(): void {
    for (const unit of this.units) {
      const wanted = this.#wantsGrid(unit) ? this.fxGrid() : null;
      if (gridEqual(wanted, unit.lastGrid)) continue;
      unit.lastGrid = wanted;
      this.#host.backend.setGrid(unit.id, wanted ? { ...wanted } : null);
    }
  }

  /** Before a graph rebuild: the tempo-locked units forget their grid, so it is sent again. */
  forgetFxGrids(): void {
    for (const unit of this.units) if (this.#wantsGrid(unit)) unit.lastGrid = null;
  }

  // --- graph and snapshot ----------------------------------------------------------------------

  fxSpec(unit: FxUnit): EffectSpec {
    const inert: EffectSpec = {
      kind: 'effect',
      id: unit.id,
      effect: null,
      level: 0,
      time: 0,
      feedback: 0,
      toneHz: 18000,
      toneType: 'lowpass',
      dampingHz: 0,
      freeze: false,
      shimmer: false,
      sendGate: false,
      wide: false,
      filter: false,
      lfoRate: 0,
      lfoAmp: 0,
      lfoBeats: 0,
      sub: 0,
      repeat: 0,
    };
    const effect = unit.effect;
    if (!effect) return inert;
    const x = unit.params[effect];
    const tone = djFilter(x[2]);
    const spec: EffectSpec = {
      ...inert,
      effect,
      level: unit.level,
      toneHz: tone.frequency,
      toneType: tone.type,
      sendGate: unit.on,
    };
    switch (effect) {
      case 'reverb':
        spec.time = reverbTime(x[0]);
        spec.feedback = unit.freeze ? FREEZE_FEEDBACK : reverbFeedback(x[1]);
        spec.dampingHz = reverbDamping(x[1]);
        spec.freeze = unit.freeze;
        spec.shimmer = unit.shimmer;
        break;
      case 'echo':
        spec.time = unit.lastEchoTime ?? this.fxEchoTime(unit);
        spec.feedback = this.fxEchoFeedbackEff(unit);
        break;
      case 'chorus': {
        const b = chorusCycle(x[0]);
        spec.time = CHORUS_BASE_DELAY;
        spec.feedback = CHORUS_FEEDBACK;
        spec.lfoRate = unit.sync ? syncedChorusRate(b) : chorusRate(x[0]);
        spec.lfoAmp = chorusDepth(x[1]);
        spec.lfoBeats = unit.sync ? b : 0;
        spec.wide = unit.wide;
        break;
      }
      case 'stutter':
        spec.time = stutterGate(stutterResolution(unit), x[0]);
        spec.sub = stutterResolution(unit);
        spec.repeat = stutterRepeats(x[1]);
        spec.filter = unit.filter;
        break;
    }
    return spec;
  }

  fxSnapshot(unit: FxUnit): FxSnapshot {
    let chorusRateHz = 0;
    if (unit.effect === 'chorus') {
      const x0 = unit.params.chorus[0];
      chorusRateHz = unit.sync
        ? (unit.lastGrid?.bpm ?? FX_FALLBACK_BPM) / (60 * chorusCycle(x0))
        : chorusRate(x0);
    }
    return {
      id: unit.id,
      ...fxSettings(unit),
      decks: [...unit.decks],
      echoTime: unit.lastEchoTime ?? 0,
      chorusRateHz,
    };
  }
}
