// The interface's one controller: it owns the deck, mixer and effect models and one audio back
// end. Every user, controller or session action is one operation here; it changes the models,
// sends what the audio must hear, and ends by publishing one snapshot to every subscriber.
//
// Thread: the page's event loop only.

import type { AudioBackend, BackendEvent } from './backend';
import { DeckModel, type DeckDispatcher, type EqBand, type RateTag } from './deck';
import { createFxUnit, FxSection, type FxSnapshot } from './fx';
import { activeInputSpecs, buildGraph } from './graph';
import { cellPhase, nearestBeat, nextBeat, phaseWithinList } from './grid';
import { deckIds as makeDeckIds, eqNodeId, filterNodeId, gainNodeId, sourceId, volumeNodeId, MONITOR_CUE_ID, MONITOR_MASTER_ID, MONITOR_VOL_ID, MASTER_ID } from './ids';
import type { MusicalKey } from './keys';
import { clamp, ON_BEAT_TOLERANCE, type Biquad } from './laws';
import { MixerModel, type CrossfadeCurve, type CrossfadeSide, type MixerDispatcher, type MixerRoute, type SetRouteResult } from './mixer';
import type { SyncScope } from './settings';
import { barStartTimes, isSectionKind, nextSectionStart, phraseStartTimes, sectionAt, structureCues, type SectionKind } from './structure';
import { DEFAULT_LEAD, learnLead, syncLandingPosition, wrapPhase } from './sync';
import type { LoadedTrack, LoopRegion, TrackAnalysis, When } from './types';
import type { InputSpec, RouteSpec } from './wire';
import type { EffectKind } from './wire';

export type SeekReason = 'user' | 'phase';
export type AlignMode = 'bar' | 'beat' | 'phrase';

export interface DeckSnapshot {
  id: string;
  state: DeckModel['state'];
  source: DeckModel['source'];
  track: { name: string; audio: LoadedTrack['audio']; analysis: TrackAnalysis | null } | null;
  position: number;
  rate: number;
  loop: LoopRegion | null;
  loopLength: number;
  jumpLength: number;
  loopQuantize: boolean;
  loopQuantizeMode: DeckModel['loopQuantizeMode'];
  phrasePre: unknown;
  cue: number;
  hotCues: readonly (number | null)[];
  hotCueLoops: readonly (LoopRegion | null)[];
  hotCueColors: readonly number[];
  hotCueKinds: readonly (SectionKind | null)[];
  hotCueLabels: readonly (string | null)[];
  downbeatShift: number;
  solo: boolean;
  monitor: boolean;
  master: boolean;
  synced: boolean;
  syncBlip: boolean;
  syncFollows: number;
  keyShift: number;
  keylock: boolean;
  effectiveKey: MusicalKey | null;
  level: number;
  levelL: number;
  levelR: number;
  gain: number;
  volume: number;
  eqBands: 3 | 4;
  eq: DeckModel['eq'];
  filter: DeckModel['filter'];
}

export interface EngineSnapshot {
  decks: DeckSnapshot[];
  master: { gain: number; level: number; levelL: number; levelR: number };
  monitor: { volume: number; cueMix: number };
  outputs: RouteSpec[];
  inputs: InputSpec[];
  io: { lastError: { reason: string } | null };
  crossfade: { position: number; curve: CrossfadeCurve; sides: Record<string, CrossfadeSide> };
  masterKey: MusicalKey | null;
  fx: FxSnapshot[];
}

interface PendingCalibration {
  deckId: string;
  next: number;
  tNow: number;
  oldPos: number;
  oldAt: number | null;
  rate: number;
  loop: boolean;
}

interface BackRecord {
  at: number;
  target: number;
}

export interface DjEngineOptions {
  backend: AudioBackend;
  deckIds?: readonly string[];
  deckCount?: number;
}

/** A distance counts as whole beats within a thousandth of a beat. */
const isWholeBeats = (beats: number) => Math.abs(beats - Math.round(beats)) < 0.001;

const hasTempo = (a: TrackAnalysis | null | undefined): a is TrackAnalysis => !!a && a.bpm > 0;
const hasGrid = (a: TrackAnalysis | null | undefined): a is TrackAnalysis => hasTempo(a) && a.beatGrid.length > 0;

/** The last entry strictly before t, or null. */
function lastBefore(list: readonly number[], t: number): number | null {
  let found: number | null = null;
  for (const x of list) {
    if (x < t) found = x;
    else break;
  }
  return found;
}

export class DjEngine {
  readonly backend: AudioBackend;
  readonly decks: DeckModel[];
  readonly mixer: MixerModel;
  readonly fxSection: FxSection;
  masterLevel = 0;
  masterLevelL = 0;
  masterLevelR = 0;
  ioLastError: { reason: string } | null = null;
  readonly #listeners = new Set<(s: EngineSnapshot) => void>();
  #holds = 0; // open holds on publication
  #heldChange = false; // a change was published while held
  #unpublished = false; // back-end work was done since the last publication
  #unsubBackend: (() => void) | null = null;
  started = false;
  master: string | null = null;
  learnedLead: number | null = null;
  pendingCalib: PendingCalibration | null = null;
  readonly lastSectionBack = new Map<string, BackRecord>();
  readonly lastPhraseBack = new Map<string, BackRecord>();
  syncScope: SyncScope = 'beats';
  readonly dispatch: DeckDispatcher & MixerDispatcher;

  constructor(options: DjEngineOptions) {
    this.backend = options.backend;
    const ids = options.deckIds ?? makeDeckIds(options.deckCount ?? 2);
    this.dispatch = this.#makeDispatch();
    this.decks = ids.map((id) => {
      const deck = new DeckModel(id, this.dispatch);
      deck.onRateChange = (_old, tag) => this.onDeckRateChange(id, tag);
      return deck;
    });
    this.mixer = new MixerModel(this.dispatch, ids);
    const engine = this;
    this.fxSection = new FxSection(
      {
        backend: this.backend,
        decks: this.decks,
        get master() {
          return engine.master;
        },
        applyGraph: () => this.applyGraph(),
        emit: () => this.emit(),
      },
      [createFxUnit('fx1'), createFxUnit('fx2')],
    );
  }

  get fx() {
    return this.fxSection.units;
  }

  // --- dispatch table --------------------------------------------------------------------------

  /**
   * Runs back-end work; a failure is logged and the caller goes on. A model change the audio hears
   * and that no publication followed (a deck's rate set on its model) is published with the next
   * telemetry report.
   */
  safe(label: string, work: () => void): void {
    this.#unpublished = true;
    try {
      work();
    } catch (e) {
      console.error(`[morva] backend ${label} failed:`, e);
    }
  }

  #makeDispatch(): DeckDispatcher & MixerDispatcher {
    const b = this.backend;
    const param = (node: string, name: Parameters<AudioBackend['setParam']>[1], value: number, when?: When) =>
      b.setParam(node, name, value, when);
    return {
      applyGraph: () => this.safe('applyGraph', () => this.applyGraph()),
      setPlaying: (deck, playing, when) =>
        this.safe(`setPlaying(${deck}, ${playing})`, () => b.setPlaying(sourceId(deck), playing, when)),
      seek: (deck, offset, when) => this.safe(`seek(${deck}, ${offset})`, () => b.seek(sourceId(deck), offset, when)),
      seekRelative: (deck, rel, when) =>
        this.safe(`seekRelative(${deck}, ${rel})`, () => b.seekRelative?.(sourceId(deck), rel, when)),
      setLoop: (deck, region, when) => this.safe(`setLoop(${deck})`, () => b.setLoop(sourceId(deck), region, when)),
      setGain: (deck, value, when) =>
        this.safe(`setGain(${deck}, ${value})`, () => {
          this.getDeck(deck).setGainValue(value);
          this.syncGains(when);
        }),
      setVolume: (deck, value, when) =>
        this.safe(`setVolume(${deck}, ${value})`, () => {
          this.getDeck(deck).setVolumeValue(value);
          this.syncGains(when);
        }),
      setEq: (deck, band: EqBand, value, when) =>
        this.safe(`setEq(${deck}, ${band}, ${value})`, () => param(eqNodeId(deck), band, value, when)),
      setFilter: (deck, before: Biquad, after: Biquad, when) => {
        if (before.type === after.type)
          this.safe(`setFilter(${deck}, frequency)`, () => param(filterNodeId(deck), 'frequency', after.frequency, when));
        else this.safe(`setFilter(${deck}, type)`, () => this.applyGraph());
      },
      setRate: (deck, rate, when) => this.safe(`setRate(${deck}, ${rate})`, () => param(sourceId(deck), 'rate', rate, when)),
      setPitch: (deck, pitch, when) =>
        this.safe(`setPitch(${deck}, ${pitch})`, () => param(sourceId(deck), 'pitch', pitch, when)),
      setMasterGain: (value, when) => this.safe(`setMasterGain(${value})`, () => param(MASTER_ID, 'gain', value, when)),
      setMonitorVolume: (value, when) =>
        this.safe(`setMonitorVolume(${value})`, () => param(MONITOR_VOL_ID, 'gain', value, when)),
      setMonitorCueMix: (value, when) =>
        this.safe(`setMonitorCueMix(${value})`, () => {
          param(MONITOR_CUE_ID, 'gain', value, when);
          param(MONITOR_MASTER_ID, 'gain', 1 - value, when);
        }),
      applyCrossfade: (when) => this.safe('applyCrossfade', () => this.syncGains(when)),
    };
  }

  /** Trim on the gain node; fader × crossfader (or 0 under another deck's solo) on the volume node. */
  syncGains(when?: When): void {
    const solo = this.decks.some((d) => d.solo);
    for (const d of this.decks) {
      this.backend.setParam(gainNodeId(d.id), 'gain', d.gain, when);
      const v = solo && !d.solo ? 0 : d.volume * this.mixer.factorFor(d.id);
      this.backend.setParam(volumeNodeId(d.id), 'gain', v, when);
    }
  }

  // --- publication and lifecycle ---------------------------------------------------------------

  subscribe(listener: (s: EngineSnapshot) => void): () => void {
    this.#listeners.add(listener);
    listener(this.snapshot());
    return () => this.#listeners.delete(listener);
  }

  /**
   * Holds publication until the answered release is called: the changes made meanwhile publish
   * one snapshot then (a controller's burst of knob moves costs one, not one each).
   */
  hold(): () => void {
    this.#holds += 1;
    let open = true;
    return () => {
      if (!open) return;
      open = false;
      this.#holds -= 1;
      if (this.#holds === 0 && this.#heldChange) this.emit();
    };
  }

  emit(): void {
    if (this.#holds > 0) {
      this.#heldChange = true;
      return;
    }
    this.#heldChange = false;
    this.#unpublished = false;
    const s = this.snapshot();
    for (const l of [...this.#listeners]) l(s);
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.applyGraph();
    this.#unsubBackend = this.backend.subscribe((e) => this.handleBackendEvent(e));
  }

  stop(): void {
    this.#unsubBackend?.();
    this.#unsubBackend = null;
    this.started = false;
  }

  getDeck(id: string): DeckModel {
    const deck = this.decks.find((d) => d.id === id);
    if (!deck) throw new Error(`Unknown deck: ${id}`);
    return deck;
  }

  // --- time ------------------------------------------------------------------------------------

  /** Seconds between issuing an operation and its taking effect. */
  alignLead(): number {
    return this.learnedLead ?? this.backend.commandLatency?.() ?? DEFAULT_LEAD;
  }

  /** Where the deck will be when an operation issued now lands. */
  predicted(deck: DeckModel): number {
    return deck.predictedPosition(this.backend.now() + this.alignLead());
  }

  #refreshFx(): void {
    this.fxSection.refreshFxTimes();
    this.fxSection.refreshFxGrids();
  }

  // --- tracks ----------------------------------------------------------------------------------

  loadTrack(id: string, track: LoadedTrack): void {
    this.getDeck(id).loadTrack(track);
    this.#refreshFx();
    this.emit();
  }

  unloadTrack(id: string): void {
    this.getDeck(id).unloadTrack();
    this.#refreshFx();
    this.emit();
  }

  setAnalysis(id: string, analysis: TrackAnalysis): void {
    const deck = this.getDeck(id);
    deck.setAnalysis(analysis);
    if (deck.synced) this.syncDeck(id);
    this.#refreshFx();
    this.emit();
  }

  // --- transport -------------------------------------------------------------------------------

  play(id: string, when?: When): void {
    const deck = this.getDeck(id);
    const was = deck.state === 'playing';
    deck.play(when);
    if (!was && deck.synced) this.syncDeck(id);
    this.fxSection.refreshFxGrids();
    this.emit();
  }

  pause(id: string, when?: When): void {
    this.getDeck(id).pause(when);
    this.fxSection.refreshFxGrids();
    this.emit();
  }

  toggle(id: string, when?: When): void {
    const deck = this.getDeck(id);
    const was = deck.state === 'playing';
    deck.toggle(when);
    if (!was && deck.state === 'playing' && deck.synced) this.syncDeck(id);
    this.fxSection.refreshFxGrids();
    this.emit();
  }

  #blip(deck: DeckModel, reason: SeekReason): void {
    if (reason === 'phase' && deck.synced && this.master !== null && this.master !== deck.id) deck.syncBlip = true;
  }

  #dropCalibration(id: string): void {
    if (this.pendingCalib?.deckId === id) this.pendingCalib = null;
  }

  seek(id: string, offset: number, when?: When, reason: SeekReason = 'user'): void {
    const deck = this.getDeck(id);
    if (deck.state === 'playing' && (when === undefined || when === 'now'))
      this.beginCalibration(id, clamp(offset, 0, deck.duration));
    else this.#dropCalibration(id);
    deck.seek(offset, when);
    this.#blip(deck, reason);
    this.emit();
  }

  relativeSeek(id: string, rel: number, reason: SeekReason = 'user'): boolean {
    const deck = this.getDeck(id);
    if (!this.backend.seekRelative) return false;
    this.#dropCalibration(id);
    deck.seekRelative(rel);
    this.#blip(deck, reason);
    this.emit();
    return true;
  }

  /** A relative seek, or on a back end without one an absolute seek to where the deck will be. */
  #relativeJump(id: string, distance: number, reason: SeekReason): void {
    if (this.relativeSeek(id, distance, reason)) return;
    this.seek(id, this.predicted(this.getDeck(id)) + distance, 'now', reason);
  }

  jog(id: string, ticks: number, fine = false): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    if (!hasTempo(a) || !Number.isFinite(ticks)) return;
    const beat = 60 / a.bpm;
    const distance =
      deck.state === 'playing' ? ticks * ((beat / deck.rate) * (fine ? 1 / 32 : 1)) : ticks * beat * (fine ? 0.05 : 1);
    this.#relativeJump(id, distance, 'phase');
  }

  jump(id: string, direction: number): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    if (!hasTempo(a) || !Number.isFinite(direction)) return;
    const distance = direction * (60 / a.bpm) * deck.jumpLength;
    this.#relativeJump(id, distance, isWholeBeats(deck.jumpLength) ? 'user' : 'phase');
  }

  // --- cues ------------------------------------------------------------------------------------

  setCue(id: string, seconds: number): void {
    this.getDeck(id).setCue(seconds);
    this.emit();
  }

  setCueAtPlayhead(id: string): void {
    this.getDeck(id).setCueAtPlayhead();
    this.emit();
  }

  markDownbeatAtPlayhead(id: string): number | null {
    const r = this.getDeck(id).markDownbeatAtPlayhead();
    this.emit();
    return r;
  }

  alignGridAtPlayhead(id: string): number | null {
    const r = this.getDeck(id).alignGridAtPlayhead();
    this.emit();
    return r;
  }

  setHotCue(id: string, index: number, seconds: number | null, loop: LoopRegion | null = null): void {
    this.getDeck(id).setHotCue(index, seconds, loop);
    this.emit();
  }

  setHotCueAtPlayhead(id: string, index: number): void {
    this.getDeck(id).setHotCueAtPlayhead(index);
    this.emit();
  }

  clearHotCue(id: string, index: number): void {
    this.getDeck(id).clearHotCue(index);
    this.emit();
  }

  setHotCueColor(id: string, index: number, color: number): void {
    this.getDeck(id).setHotCueColor(index, color);
    this.emit();
  }

  setHotCueLabel(id: string, index: number, text: string | null): void {
    this.getDeck(id).setHotCueLabel(index, text);
    this.emit();
  }

  goHotCue(id: string, index: number): void {
    const deck = this.getDeck(id);
    const beat = deck.goHotCue(index);
    if (beat !== null && this.backend.seekAtBeat) {
      const target = deck.takePendingHotCue();
      const a = deck.analysis;
      if (target && hasTempo(a)) {
        if (target.loop) deck.setLoop({ ...target.loop });
        const offset = target.loop ? target.loop.start : target.at;
        const loopEnd = target.loop?.end;
        this.safe(`seekAtBeat(${id})`, () => this.backend.seekAtBeat?.(sourceId(id), offset, beat, 60 / a.bpm, loopEnd));
      }
    }
    this.emit();
  }

  /**
   * Lands a deferred jump from the page, for back ends without seeks at beats: at the same
   * fraction of a beat after the target as the deck is after the due beat, ahead by the lead.
   */
  launchPendingHotCue(deck: DeckModel, target: { at: number; loop: LoopRegion | null }): void {
    const base = target.loop ? target.loop.start : target.at;
    let landing = base;
    const a = deck.analysis;
    if (hasTempo(a)) {
      const beat = 60 / a.bpm;
      const q = deck.predictedPosition(this.backend.now());
      let o = (q - base) % beat;
      if (o > beat / 2) o -= beat;
      else if (o < -beat / 2) o += beat;
      landing = base + o + this.alignLead() * deck.rate;
      if (target.loop && landing > target.loop.end + 0.001) landing = base;
    }
    if (target.loop) deck.setLoop({ ...target.loop });
    this.beginCalibration(deck.id, clamp(landing, 0, deck.duration));
    deck.seek(landing);
  }

  launchPhrasePreTrigger(deck: DeckModel, target: { at: number; loop: LoopRegion | null }): void {
    this.launchPendingHotCue(deck, target);
  }

  // --- sections and phrases --------------------------------------------------------------------

  /** A jump that waits for the next beat when quantise is on and the deck is off the beat. */
  #quantisedJump(deck: DeckModel, target: number): void {
    const a = deck.analysis;
    if (deck.loopQuantizeMode === 'beat' && deck.state === 'playing' && hasGrid(a)) {
      const onBeat = Math.abs(deck.position - nearestBeat(deck.position, a.beatGrid)) <= ON_BEAT_TOLERANCE;
      const next = nextBeat(deck.position, a.beatGrid);
      if (!onBeat && next !== null && next - deck.position > ON_BEAT_TOLERANCE) {
        deck.parkDeferredJump(target, next);
        if (this.backend.seekAtBeat) {
          deck.takePendingHotCue();
          this.safe(`seekAtBeat(${deck.id})`, () => this.backend.seekAtBeat?.(sourceId(deck.id), target, next, 60 / a.bpm));
        }
        this.emit();
        return;
      }
    }
    this.seek(deck.id, target, 'now', 'user');
  }

  /** Backward target with the quick second press going one step further back. */
  #backTarget(deck: DeckModel, starts: readonly number[], p: number, records: Map<string, BackRecord>): number | null {
    let target = lastBefore(starts, p);
    const rec = records.get(deck.id);
    const a = deck.analysis;
    const now = this.backend.now();
    if (rec && hasTempo(a)) {
      const bar = 240 / a.bpm;
      if ((now - rec.at) * deck.rate <= bar && p - rec.target <= 1.5 * bar) {
        const further = lastBefore(starts, rec.target);
        if (further !== null) target = further;
      }
    }
    if (target !== null) records.set(deck.id, { at: now, target });
    return target;
  }

  jumpToSection(id: string, direction: number): void {
    const deck = this.getDeck(id);
    const sections = deck.analysis?.sections;
    if (!sections || sections.length === 0) return;
    const p = this.predicted(deck);
    let target: number | null;
    if (direction === 1) {
      this.lastSectionBack.delete(id);
      target = nextSectionStart(deck.analysis, p);
    } else {
      target = this.#backTarget(deck, sections.map((s) => s.start), p, this.lastSectionBack);
    }
    if (target !== null) this.#quantisedJump(deck, target);
  }

  jumpToPhrase(id: string, direction: number): void {
    const deck = this.getDeck(id);
    const phrases = phraseStartTimes(deck.analysis, deck.downbeatShift);
    if (phrases.length === 0) return;
    const p = this.predicted(deck);
    let target: number | null;
    if (direction === 1) {
      this.lastPhraseBack.delete(id);
      target = nextBeat(p, phrases);
    } else {
      target = this.#backTarget(deck, phrases, p, this.lastPhraseBack);
    }
    if (target !== null) this.#quantisedJump(deck, target);
  }

  #trackEnd(deck: DeckModel): number {
    const d = deck.analysis?.duration ?? 0;
    return d > 0 ? d : deck.duration;
  }

  #loopOver(deck: DeckModel, start: number, end: number): void {
    const a = deck.analysis as TrackAnalysis;
    deck.setLoop({ start, end });
    const beats = (end - start) / (60 / a.bpm);
    if (beats >= 1 / 32 && beats <= 64) deck.loopLength = beats;
    this.emit();
  }

  loopCurrentPhrase(id: string): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    const phrases = phraseStartTimes(a, deck.downbeatShift);
    if (!hasTempo(a) || phrases.length < 2) return;
    let i = 0;
    for (let k = 0; k < phrases.length; k++) if ((phrases[k] as number) <= deck.position) i = k;
    const start = phrases[i] as number;
    const trackEnd = this.#trackEnd(deck);
    const end = Math.min(phrases[i + 1] ?? trackEnd, trackEnd);
    if (end <= start) return;
    this.#loopOver(deck, start, end);
  }

  loopCurrentSection(id: string): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    const s = sectionAt(a, deck.position);
    if (!hasTempo(a) || !s || !(s.end > s.start)) return;
    this.#loopOver(deck, s.start, s.end);
  }

  armNextSectionLoop(id: string): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    const sections = a?.sections;
    if (!sections || sections.length === 0) return;
    const p = this.predicted(deck);
    const index = sections.findIndex((s) => s.start > p);
    const section = sections[index];
    if (!section) return;
    const loop = { start: section.start, end: section.end };
    deck.armPhrasePreTrigger({ at: section.start, loop }, section.start, { kind: 'sectionLoop', index });
    if (this.backend.seekAtBeat && hasTempo(a)) {
      deck.takePhrasePreTrigger();
      deck.setLoop({ ...loop });
      this.safe(`seekAtBeat(${id})`, () =>
        this.backend.seekAtBeat?.(sourceId(id), section.start, section.start, 60 / a.bpm, loop.end),
      );
    }
    this.emit();
  }

  armAtNextPhrase(id: string, action: { kind: 'loop'; phrases: number }): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    if (!a) return;
    const phrases = phraseStartTimes(a, deck.downbeatShift);
    const start = nextBeat(this.predicted(deck), phrases);
    if (start === null) return;
    const k = Math.max(1, Math.round(action.phrases));
    const r = phrases.indexOf(start);
    const average =
      phrases.length >= 2 ? ((phrases[phrases.length - 1] as number) - (phrases[0] as number)) / Math.max(1, phrases.length - 1) : 0;
    const end = clamp(phrases[r + k] ?? start + k * average, start, this.#trackEnd(deck));
    const loop = { start, end };
    deck.armPhrasePreTrigger({ at: start, loop }, start, action);
    if (this.backend.seekAtBeat) {
      const trigger = deck.takePhrasePreTrigger();
      if (trigger && hasTempo(a)) {
        deck.setLoop({ ...loop });
        this.safe(`seekAtBeat(${id})`, () => this.backend.seekAtBeat?.(sourceId(id), start, start, 60 / a.bpm, end));
      }
    }
    this.emit();
  }

  cancelPhrasePreTrigger(id: string): void {
    this.getDeck(id).cancelPhrasePreTrigger();
    this.emit();
  }

  setSectionKind(id: string, index: number, kind: SectionKind): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    const sections = a?.sections;
    if (!a || !sections || !Number.isInteger(index) || !sections[index] || !isSectionKind(kind)) return;
    if (sections[index].kind === kind) return;
    deck.setAnalysis({ ...a, sections: sections.map((s, i) => (i === index ? { ...s, kind } : s)) });
    this.emit();
  }

  applyStructureCues(id: string, slots?: readonly number[]): void {
    const deck = this.getDeck(id);
    const cues = structureCues(deck.analysis);
    if (cues.length === 0) return;
    const empty = (i: number) => deck.hotCues[i] === null;
    let targets: number[];
    if (slots) {
      targets = [];
      for (const s of slots) if (Number.isInteger(s) && s >= 0 && s < 8 && empty(s) && !targets.includes(s)) targets.push(s);
    } else {
      targets = [0, 1, 2, 3, 4, 5, 6, 7].filter(empty).slice(0, cues.length);
    }
    let filled = false;
    targets.forEach((slot, i) => {
      const cue = cues[i];
      if (!cue) return;
      deck.setHotCue(slot, cue.at);
      deck.setHotCueKind(slot, cue.kind);
      deck.setHotCueLabel(slot, cue.kind);
      filled = true;
    });
    if (filled) this.emit();
  }

  // --- loops -----------------------------------------------------------------------------------

  #deckOp(id: string, op: (deck: DeckModel) => void): void {
    op(this.getDeck(id));
    this.emit();
  }

  setLoop(id: string, region: LoopRegion | null): void {
    this.#deckOp(id, (d) => d.setLoop(region));
  }
  armLoop(id: string, beats: number): void {
    this.#deckOp(id, (d) => d.armLoop(beats));
  }
  setLoopQuantize(id: string, on: boolean): void {
    this.#deckOp(id, (d) => d.setLoopQuantize(on));
  }
  setLoopQuantizeMode(id: string, mode: 'beat' | 'off'): void {
    this.#deckOp(id, (d) => d.setLoopQuantizeMode(mode));
  }
  cycleLoopQuantize(id: string): 'beat' | 'off' {
    const deck = this.getDeck(id);
    deck.setLoopQuantizeMode(deck.loopQuantizeMode === 'beat' ? 'off' : 'beat');
    this.emit();
    return deck.loopQuantizeMode;
  }
  scaleLoop(id: string, factor: number): void {
    this.#deckOp(id, (d) => d.scaleLoop(factor));
  }
  setLoopLength(id: string, beats: number): void {
    this.#deckOp(id, (d) => d.setLoopLength(beats));
  }
  scaleLoopLength(id: string, factor: number): void {
    this.#deckOp(id, (d) => d.scaleLoopLength(factor));
  }
  setJumpLength(id: string, beats: number): void {
    this.#deckOp(id, (d) => d.setJumpLength(beats));
  }
  scaleJumpLength(id: string, factor: number): void {
    this.#deckOp(id, (d) => d.scaleJumpLength(factor));
  }
  toggleLoop(id: string): void {
    this.#deckOp(id, (d) => d.toggleLoop());
  }

  shiftLoop(id: string, direction: number): void {
    const deck = this.getDeck(id);
    const loop = deck.loop;
    const p = loop ? this.predicted(deck) : 0;
    const inside = !!loop && loop.start <= p && p < loop.end;
    const s = deck.shiftLoop(direction);
    if (s !== 0 && inside) {
      const a = deck.analysis;
      const whole = hasTempo(a) && isWholeBeats(s / (60 / a.bpm));
      this.#relativeJump(id, s, whole ? 'user' : 'phase');
    }
    this.emit();
  }

  // --- key and tempo ---------------------------------------------------------------------------

  setKey(id: string, key: MusicalKey | null): void {
    this.#deckOp(id, (d) => d.setKey(key));
  }
  setKeyShift(id: string, semitones: number): void {
    this.#deckOp(id, (d) => d.setKeyShift(semitones));
  }
  shiftKey(id: string, delta: number): void {
    this.#deckOp(id, (d) => d.shiftKeyBy(delta));
  }
  setKeylock(id: string, on: boolean): void {
    this.#deckOp(id, (d) => d.setKeylock(on));
  }

  setOriginalBpm(id: string, bpm: number): void {
    const deck = this.getDeck(id);
    deck.setOriginalBpm(bpm);
    if (deck.synced) this.syncDeck(id);
    if (this.master === id) this.refollow(id);
    this.#refreshFx();
    this.emit();
  }

  // --- mixer -----------------------------------------------------------------------------------

  setSolo(id: string, on: boolean): void {
    this.getDeck(id).setSolo(on);
    this.syncGains();
    this.emit();
  }

  setMonitor(id: string, on: boolean): void {
    const deck = this.getDeck(id);
    if (deck.monitor === on) return;
    deck.monitor = on;
    this.safe('setMonitor', () => this.applyGraph());
    this.emit();
  }

  setMonitorVolume(value: number, when?: When): void {
    this.mixer.setMonitorVolume(value, when);
    this.emit();
  }

  setMonitorCueMix(value: number, when?: When): void {
    this.mixer.setMonitorCueMix(value, when);
    this.emit();
  }

  setMasterGain(value: number, when?: When): void {
    this.mixer.setMasterGain(value, when);
    this.emit();
  }

  setIORoute(anchor: string, route: MixerRoute): SetRouteResult {
    const r = this.mixer.setIORoute(anchor, route);
    if (r.ok && r.changed) {
      this.ioLastError = null;
      this.safe('setIORoute', () => this.applyGraph());
      this.emit();
    } else if (r.ok) {
      if (this.ioLastError) {
        this.ioLastError = null;
        this.emit();
      }
    } else {
      this.ioLastError = { reason: r.reason };
      this.emit();
    }
    return r;
  }

  setDeckSource(id: string, source: 'file' | 'input'): void {
    const deck = this.getDeck(id);
    if (deck.source === source) return;
    deck.source = source;
    if (source === 'input') deck.unloadTrack();
    else this.safe('setDeckSource', () => this.applyGraph());
    this.emit();
  }

  setCrossfadePosition(position: number, when?: When): void {
    if (this.mixer.setCrossfadePosition(position, when)) this.emit();
  }

  setCrossfadeCurve(curve: CrossfadeCurve): void {
    this.mixer.setCrossfadeCurve(curve);
    this.emit();
  }

  assignCrossfade(id: string, side: CrossfadeSide | null): void {
    this.getDeck(id);
    this.mixer.assign(id, side);
    this.emit();
  }

  // --- effects ---------------------------------------------------------------------------------

  setFxEffect(unit: string, effect: EffectKind | null): void {
    this.fxSection.setFxEffect(unit, effect);
  }
  setFxOn(unit: string, on: boolean): void {
    this.fxSection.setFxOn(unit, on);
  }
  setFxLevel(unit: string, level: number): void {
    this.fxSection.setFxLevel(unit, level);
  }
  setFxParam(unit: string, knob: number, position: number): void {
    this.fxSection.setFxParam(unit, knob, position);
  }
  setFxDeck(unit: string, deck: string, on: boolean): void {
    this.fxSection.setFxDeck(unit, deck, on);
  }
  setFxCue(unit: string, on: boolean): void {
    this.fxSection.setFxCue(unit, on);
  }
  setFxPre(unit: string, on: boolean): void {
    this.fxSection.setFxPre(unit, on);
  }
  fxButton(unit: string, name: string): void {
    this.fxSection.fxButton(unit, name);
  }

  // --- sync: lead and following ----------------------------------------------------------------

  setSyncScope(scope: SyncScope): void {
    if (scope === this.syncScope) return;
    this.syncScope = scope;
    this.resync();
    this.emit();
  }

  setMaster(id: string | null): void {
    this.master = id;
    if (id !== null) this.getDeck(id).syncBlip = false;
    else for (const d of this.decks) d.syncBlip = false;
    this.resync();
    this.#refreshFx();
    this.emit();
  }

  masterKey(): MusicalKey | null {
    if (this.master === null) return null;
    return this.decks.find((d) => d.id === this.master)?.effectiveKey() ?? null;
  }

  toggleSync(id: string): void {
    const deck = this.getDeck(id);
    if (this.master === null) {
      deck.synced = false;
      deck.syncBlip = false;
      this.emit();
      return;
    }
    deck.synced = !deck.synced;
    deck.syncBlip = false;
    if (deck.synced && id !== this.master) this.syncDeck(id);
    this.emit();
  }

  syncToMaster(id: string): void {
    this.syncDeck(id);
    this.emit();
  }

  resyncFollowers(): void {
    this.resync();
    this.emit();
  }

  resync(): void {
    if (this.master === null) return;
    for (const d of this.decks) if (d.id !== this.master && d.synced) this.syncDeck(d.id);
  }

  syncRateOf(follower: DeckModel, lead: DeckModel): number | null {
    const f = follower.analysis;
    const l = lead.analysis;
    if (!hasTempo(f) || !hasTempo(l)) return null;
    return (l.bpm * lead.rate) / f.bpm;
  }

  applySyncRate(follower: DeckModel, lead: DeckModel): boolean {
    const rate = this.syncRateOf(follower, lead);
    if (rate === null) return false;
    follower.setRate(rate, 'now', 'sync');
    return true;
  }

  syncDeck(id: string): void {
    const deck = this.getDeck(id);
    if (this.master === null || this.master === id || !deck.track) return;
    const lead = this.getDeck(this.master);
    if (!this.applySyncRate(deck, lead)) return;
    deck.syncBlip = false;
    if (this.syncScope !== 'bpm') this.alignToMaster(deck, lead, this.syncScope);
  }

  #lines(deck: DeckModel, scope: 'beats' | 'bars' | 'phrases'): readonly number[] {
    const a = deck.analysis;
    if (!a) return [];
    if (scope === 'beats') return a.beatGrid;
    if (scope === 'bars') return barStartTimes(a, deck.downbeatShift);
    return phraseStartTimes(a, deck.downbeatShift);
  }

  alignToMaster(follower: DeckModel, lead: DeckModel, scope: SyncScope): void {
    if (!follower.analysis || !lead.analysis || follower.state !== 'playing') return;
    let s: 'beats' | 'bars' | 'phrases' = scope === 'bpm' ? 'beats' : scope;
    if (s === 'phrases' && (this.#lines(follower, 'phrases').length === 0 || this.#lines(lead, 'phrases').length === 0))
      s = 'bars';
    if (s !== 'beats' && (this.#lines(follower, 'bars').length === 0 || this.#lines(lead, 'bars').length === 0)) s = 'beats';
    const fl = this.#lines(follower, s);
    const ll = this.#lines(lead, s);
    if (fl.length === 0 || ll.length === 0) return;
    const b = this.backend;
    if (b.alignGrid) {
      this.#dropCalibration(follower.id);
      const landing = syncLandingPosition(lead.position, follower.position, ll, fl, lead.rate, follower.rate);
      follower.seekModel(landing);
      this.safe(`alignGrid(${follower.id})`, () => b.alignGrid?.(sourceId(follower.id), sourceId(lead.id), [...fl], [...ll]));
      return;
    }
    const t = b.now() + this.alignLead();
    const landing = syncLandingPosition(lead.predictedPosition(t), follower.predictedPosition(t), ll, fl, lead.rate, follower.rate);
    this.beginCalibration(follower.id, clamp(landing, 0, follower.duration));
    follower.seek(landing);
  }

  nudgePhase(id: string, beats: number): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    if (!hasTempo(a) || !Number.isFinite(beats) || beats === 0) return;
    this.#relativeJump(id, (beats * 60) / a.bpm, isWholeBeats(beats) ? 'user' : 'phase');
  }

  setPhase(id: string, phase: number, bar: boolean): void {
    const deck = this.getDeck(id);
    const a = deck.analysis;
    if (!hasGrid(a) || !Number.isFinite(phase)) return;
    const beats = bar ? 4 : 1;
    const cell = (60 / a.bpm) * beats;
    const start = bar ? (barStartTimes(a, deck.downbeatShift)[0] ?? (a.beatGrid[0] as number)) : (a.beatGrid[0] as number);
    const p = this.predicted(deck);
    const k = Math.round((p - start) / cell);
    const current = (p - (start + k * cell)) / cell;
    const move = phase - current;
    if (move === 0) return;
    this.#relativeJump(id, move * cell, isWholeBeats(move * beats) ? 'user' : 'phase');
  }

  alignPhase(id: string, offset: number, mode: AlignMode = 'bar'): void {
    const deck = this.getDeck(id);
    if (this.master === null || this.master === id || !Number.isFinite(offset)) return;
    const lead = this.getDeck(this.master);
    const fa = deck.analysis;
    const la = lead.analysis;
    if (!hasGrid(fa) || !hasGrid(la)) return;
    const b = this.backend;
    if (mode === 'phrase') {
      const fp = phraseStartTimes(fa, deck.downbeatShift);
      const lp = phraseStartTimes(la, lead.downbeatShift);
      if (fp.length < 2 || lp.length < 2) return;
      const t = b.now() + this.alignLead();
      const fPos = deck.predictedPosition(t);
      const f = phaseWithinList(fPos, fp);
      const l = phaseWithinList(lead.predictedPosition(t), lp);
      if (!f || !l) return;
      const d = wrapPhase(f.phase - l.phase);
      this.seek(id, fPos + (offset - d) * f.cell, 'now', 'phase');
      return;
    }
    const beats = mode === 'bar' ? 4 : 1;
    const fCell = (60 / fa.bpm) * beats;
    const lCell = (60 / la.bpm) * beats;
    const cellStart = (deck: DeckModel, a: TrackAnalysis) =>
      mode === 'bar' ? (barStartTimes(a, deck.downbeatShift)[0] ?? (a.beatGrid[0] as number)) : (a.beatGrid[0] as number);
    const fStart = cellStart(deck, fa);
    const lStart = cellStart(lead, la);
    if (b.phaseAlignTo) {
      const fPh = cellPhase(deck.position, fStart, fCell);
      const lPh = cellPhase(lead.position, lStart, lCell);
      if (fPh === null || lPh === null) return;
      const move = (offset - wrapPhase(fPh - lPh)) * fCell;
      this.#dropCalibration(id);
      deck.seekRelative(move);
      this.#blip(deck, 'phase');
      this.safe(`phaseAlignTo(${id})`, () =>
        b.phaseAlignTo?.({
          targetId: sourceId(id),
          refId: sourceId(lead.id),
          deltaCells: offset,
          targetCell: fCell,
          targetCellStart: fStart,
          refCell: lCell,
          refCellStart: lStart,
        }),
      );
      this.emit();
      return;
    }
    const t = b.now() + this.alignLead();
    const fPos = deck.predictedPosition(t);
    const fPh = cellPhase(fPos, fStart, fCell);
    const lPh = cellPhase(lead.predictedPosition(t), lStart, lCell);
    if (fPh === null || lPh === null) return;
    this.seek(id, fPos + (offset - wrapPhase(fPh - lPh)) * fCell, 'now', 'phase');
  }

  handLeadToPlayingDeck(id: string): void {
    const deck = this.getDeck(id);
    if (this.master !== id || deck.state === 'playing') return;
    const next = this.decks.find((d) => d.id !== id && d.track && d.state === 'playing' && d.synced);
    if (next) this.setMaster(next.id);
  }

  onDeckRateChange(id: string, origin: RateTag): void {
    const deck = this.getDeck(id);
    if (this.master === id) {
      this.refollow(id);
      this.#refreshFx();
      this.emit();
      return;
    }
    if (origin === 'user' && deck.synced) {
      deck.synced = false;
      deck.syncBlip = false;
      this.emit();
    }
    this.#refreshFx();
  }

  refollow(id: string): void {
    const lead = this.getDeck(id);
    const la = lead.analysis;
    if (!hasTempo(la)) return;
    for (const d of this.decks) {
      if (d.id === id || !d.synced || !hasTempo(d.analysis)) continue;
      d.setRate((la.bpm * lead.rate) / d.analysis.bpm, 'now', 'sync');
    }
  }

  // --- latency calibration ---------------------------------------------------------------------

  beginCalibration(id: string, target: number): void {
    const deck = this.getDeck(id);
    this.pendingCalib = {
      deckId: id,
      next: target,
      tNow: this.backend.now(),
      oldPos: deck.position,
      oldAt: deck.positionAt,
      rate: deck.rate,
      loop: deck.loop !== null,
    };
  }

  maybeCalibrate(): void {
    const m = this.pendingCalib;
    if (!m) return;
    const deck = this.decks.find((d) => d.id === m.deckId);
    if (!deck || deck.positionAt === null || deck.rate !== m.rate || (deck.loop !== null) !== m.loop) {
      this.pendingCalib = null;
      return;
    }
    const n = deck.positionAt;
    if (n - m.tNow > 0.5 || m.oldAt === null) {
      this.pendingCalib = null;
      return;
    }
    const jump = m.next - m.oldPos;
    if (Math.abs(jump) < 0.05) {
      this.pendingCalib = null;
      return;
    }
    const expected = m.oldPos + (n - m.oldAt) * m.rate;
    if (Math.abs(deck.position - expected) < Math.abs(jump) / 2) return;
    if (Math.abs(deck.position - m.next) < 1e-6) return;
    const lead = n - (deck.position - m.next) / m.rate - m.tNow;
    this.learnedLead = learnLead(this.learnedLead, lead);
    this.pendingCalib = null;
  }

  resetLatencyCalibration(): void {
    this.learnedLead = null;
    this.pendingCalib = null;
  }

  // --- graph and events ------------------------------------------------------------------------

  applyGraph(): void {
    const spec = buildGraph({ decks: this.decks, mixer: this.mixer, fx: this.fxSection });
    this.fxSection.forgetFxGrids();
    this.backend.apply(spec);
    this.syncGains();
    this.#refreshFx();
  }

  activeInputSpecs(): InputSpec[] {
    return activeInputSpecs({ decks: this.decks, mixer: this.mixer, fx: this.fxSection });
  }

  handleBackendEvent(event: BackendEvent): void {
    if (event.type === 'telemetry') {
      // A report that changes nothing the snapshot shows (no deck moving, silence) publishes
      // nothing, unless a change made since the last publication waits for it: an idle engine
      // reports 62.5 times a second.
      let changed = false;
      for (const e of event.entries) {
        const deck = this.decks.find((d) => sourceId(d.id) === e.sourceId);
        if (!deck) continue;
        const { position, level, levelL, levelR, pendingHotCue } = deck;
        // A position the engine could not report keeps the last one and its time.
        const known = e.position !== null;
        deck.applyTelemetry(
          known ? (e.position as number) : deck.position,
          e.level,
          e.levelL ?? e.level,
          e.levelR ?? e.level,
          known ? (e.at ?? null) : deck.positionAt,
        );
        const hot = deck.duePendingHotCue();
        if (hot) this.launchPendingHotCue(deck, hot);
        const pre = deck.duePhrasePreTrigger();
        if (pre) this.launchPhrasePreTrigger(deck, pre);
        changed ||=
          hot !== null ||
          pre !== null ||
          !Object.is(position, deck.position) ||
          !Object.is(level, deck.level) ||
          !Object.is(levelL, deck.levelL) ||
          !Object.is(levelR, deck.levelR) ||
          pendingHotCue !== deck.pendingHotCue;
      }
      this.maybeCalibrate();
      const { masterLevel, masterLevelL, masterLevelR } = this;
      this.masterLevel = event.masterLevel;
      if (event.masterLevelL !== undefined) this.masterLevelL = event.masterLevelL;
      if (event.masterLevelR !== undefined) this.masterLevelR = event.masterLevelR;
      changed ||=
        !Object.is(masterLevel, this.masterLevel) || !Object.is(masterLevelL, this.masterLevelL) || !Object.is(masterLevelR, this.masterLevelR);
      if (changed || this.#unpublished) this.emit();
    } else if (event.type === 'source-ended') {
      for (const deck of this.decks) {
        if (sourceId(deck.id) !== event.sourceId) continue;
        deck.handleEnded();
        if (this.master === deck.id && deck.state !== 'playing') this.handLeadToPlayingDeck(deck.id);
      }
      this.emit();
    }
  }

  deckSnapshot(deck: DeckModel): DeckSnapshot {
    const t = deck.track;
    return {
      id: deck.id,
      state: deck.state,
      source: deck.source,
      track: t ? { name: t.name, audio: t.audio, analysis: t.analysis } : null,
      position: deck.position,
      rate: deck.rate,
      loop: deck.loop ? { ...deck.loop } : null,
      loopLength: deck.loopLength,
      jumpLength: deck.jumpLength,
      loopQuantize: deck.loopQuantize,
      loopQuantizeMode: deck.loopQuantizeMode,
      phrasePre: deck.phrasePreAction,
      cue: deck.cue,
      hotCues: deck.hotCuesSnapshot,
      hotCueLoops: deck.hotCueLoopsSnapshot,
      hotCueColors: deck.hotCueColorsSnapshot,
      hotCueKinds: deck.hotCueKindsSnapshot,
      hotCueLabels: deck.hotCueLabelsSnapshot,
      downbeatShift: deck.downbeatShift,
      solo: deck.solo,
      monitor: deck.monitor,
      master: this.master === deck.id,
      synced: deck.synced,
      syncBlip: deck.syncBlip,
      syncFollows: deck.syncFollows,
      keyShift: deck.keyShift,
      keylock: deck.keylock,
      effectiveKey: deck.effectiveKey(),
      level: deck.level,
      levelL: deck.levelL,
      levelR: deck.levelR,
      gain: deck.gain,
      volume: deck.volume,
      eqBands: deck.eqBands,
      eq: { ...deck.eq },
      filter: { ...deck.filter },
    };
  }

  snapshot(): EngineSnapshot {
    const cf = this.mixer.crossfadeSnapshot();
    return {
      decks: this.decks.map((d) => this.deckSnapshot(d)),
      master: { gain: this.mixer.masterGain, level: this.masterLevel, levelL: this.masterLevelL, levelR: this.masterLevelR },
      monitor: { volume: this.mixer.monitorVolume, cueMix: this.mixer.monitorCueMix },
      outputs: this.mixer.outputsSpec(),
      inputs: this.activeInputSpecs(),
      io: { lastError: this.ioLastError },
      crossfade: cf as EngineSnapshot['crossfade'],
      masterKey: this.masterKey(),
      fx: this.fxSection.units.map((u) => this.fxSection.fxSnapshot(u)),
    };
  }
}
