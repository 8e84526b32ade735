// The session the application root holds while it runs: one engine with its audio back end, the
// load flow of a dropped file (decode, signature, catalog, analysis), the deck records and their
// actions, and the carry-over of every deck when the session is rebuilt for another deck count.

import { batch, createSignal, type Accessor } from 'solid-js';
import { analyzeTrack, decodeTrackFile } from './analysis-client';
import { isAudioFile, sharedAudioContext } from './audio-files';
import type { AudioBackend, ScopeNode, SpectrumNode } from './backend';
import { pathOfFile, isDesktop } from './desktop';
import type { DeckFilter, EqBand } from './deck';
import { DjEngine, type AlignMode, type DeckSnapshot, type EngineSnapshot } from './engine';
import type { EffectKind, LatencyInfo, MicPermission } from './wire';
import { restoreFxUnit, type FxSnapshot } from './fx';
import { foldBpm } from './grid';
import type { MusicalKey } from './keys';
import type { CrossfadeCurve, CrossfadeSide, MixerRoute } from './mixer';
import { NativeBackend } from './native-backend';
import { WebAudioBackend } from '../audio-browser/webaudio-backend';
import { settings, toMixerRoute, type IoSettings, type SyncScope } from './settings';
import { barStartTimes, phraseStartTimes, type SectionKind } from './structure';
import type { LoadedTrack, TrackAnalysis, TrackAudio } from './types';
import type { AnalysisRecord } from '../library/cache';
import { signatureFromDigest } from '../library/records';
import { invokeCommand } from './commands';
import { LibraryCatalog, type CatalogOptions } from '../library/catalog';
import { CatalogList, LibraryProvider } from '../library/catalog-list';
import { errorText, jobs as pageJobs, type JobsRegistry } from '../library/jobs';

export const TEMPO_RANGE_STEPS = [4, 8, 16, 50, 100] as const;
const DEFAULT_TEMPO_RANGE = 8;
/** A range covers a deviation with this tolerance (percent). */
const RANGE_TOLERANCE = 0.000001;

/** Whether a tempo range (percent) still holds the rate's distance from 1. */
export const rangeCovers = (range: number, rate: number) => range + RANGE_TOLERANCE >= Math.abs(rate - 1) * 100;

/** The range a deck shows: its setting, or the smallest step that still covers the rate. */
export function shownTempoRange(range: number, rate: number): number {
  const step = TEMPO_RANGE_STEPS.find((s) => rangeCovers(s, rate)) ?? 100;
  return Math.max(range, step);
}
const READY_MS = 1000;
/** How long a re-analysis waits for the song structure after the full analysis. */
const STRUCTURE_WAIT_MS = 30_000;

export type LoadPhase = 'decoding' | 'analyzing' | 'ready' | 'error';
export type LoadStatus = { phase: Exclude<LoadPhase, 'error'> } | { phase: 'error'; message: string } | null;

/** What the load flow asks of the library; the catalog service answers it. */
export interface LoadCatalog {
  findForLoad(signature: string | null, path: string | null): Promise<{ item?: { id: string }; analysis?: TrackAnalysis } | null>;
  onDeckUnload(deck: string): void;
  onLoaded(info: { trackId: string; file: File; duration: number; path: string | null; signature: string | null }): string | null;
  onAnalysisReady(deck: string, analysis: TrackAnalysis): void;
  restoreOnDeck(deck: string, known: { item?: { id: string }; analysis?: TrackAnalysis }): void;
  /** The deck's tempo, grid, downbeat shift and cue, written to its library item. */
  mirrorDeck(deck: string): void;
  mirrorHotCueSet(deck: string, slot: number, immediate: boolean): void;
  /** The slot held a cue at `time` until now. */
  mirrorHotCueClear(deck: string, slot: number, time: number): void;
  /** The deck's analysis (its section kinds edited) cached again for its library item. */
  recacheAnalysis(deck: string): void;
  /** A restored deck's track mapped again to its library item (by its path). */
  remapDeck(deck: string): void;
}

/** A catalog that knows no track: every load is a new track. */
export const emptyCatalog: LoadCatalog = {
  findForLoad: async () => null,
  onDeckUnload: () => {},
  onLoaded: () => null,
  onAnalysisReady: () => {},
  restoreOnDeck: () => {},
  mirrorDeck: () => {},
  mirrorHotCueSet: () => {},
  mirrorHotCueClear: () => {},
  recacheAnalysis: () => {},
  remapDeck: () => {},
};

export interface SavedDeckState {
  track: LoadedTrack;
  position: number;
  rate: number;
  playing: boolean;
  gain: number;
  volume: number;
  eq: DeckSnapshot['eq'];
  eqBands: 3 | 4;
  filter: DeckSnapshot['filter'];
  loop: DeckSnapshot['loop'];
  loopLength: number;
  jumpLength: number;
  loopQuantize: boolean;
  loopQuantizeMode?: 'beat' | 'off';
  solo: boolean;
  monitor: boolean;
  master: boolean;
  synced: boolean;
  keyShift: number;
  keylock: boolean;
  cue: number;
  downbeatShift: number;
  crossfadeSide: CrossfadeSide | null;
  hotCues: (number | null)[];
  hotCueLoops: DeckSnapshot['hotCueLoops'][number][];
  hotCueColors: number[];
  hotCueKinds: DeckSnapshot['hotCueKinds'][number][];
}

// Page-wide values that outlive every session (memory only).
const savedDecks = new Map<string, SavedDeckState>();
let savedFx: FxSnapshot[] | null = null;
const tempoRanges = new Map<string, number>();
const [libraryProvider, setLibraryProvider] = createSignal<LibraryProvider | null>(null);
/** The live session's library provider (the library browser and the USB export use it). */
export const currentLibraryProvider: Accessor<LibraryProvider | null> = libraryProvider;

export interface SessionInputs {
  deckCount: 2 | 4;
  syncScope: SyncScope;
  curve: CrossfadeCurve;
  bands: 3 | 4;
  io: IoSettings;
}

/** What a session is built over; every field has the page's own default. */
export interface SessionServices {
  backend?: AudioBackend;
  decodeContext?: () => BaseAudioContext;
  /** The load flow's catalog; by default the library's catalog over the session's engine. */
  catalog?: LoadCatalog;
  /** How the library's catalog is made (its cache, roots and shell), when no `catalog` is given. */
  library?: Omit<CatalogOptions, 'engine' | 'jobs'>;
  jobs?: JobsRegistry;
  bpmRange?: () => [number, number];
  sign?: (file: File) => Promise<string | null>;
  uuid?: () => string;
  /** When the views next follow the engine; the page's animation frames by default. */
  frame?: FrameScheduler;
}

/** Runs `callback` once, before the next frame is drawn; the returned function cancels it. */
export type FrameScheduler = (callback: () => void) => () => void;

/** The page's animation frames (a 16 ms timer where there are none). */
export const animationFrames: FrameScheduler = (callback) => {
  if (typeof requestAnimationFrame === 'function') {
    const id = requestAnimationFrame(() => callback());
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(callback, 16);
  return () => clearTimeout(id);
};

export interface DeckRecord {
  id: string;
  index: number;
  snapshot: () => DeckSnapshot;
  masterKey: Accessor<MusicalKey | null>;
  masterSet: () => boolean;
  masterRef: () => MasterRef | null;
  status: Accessor<LoadStatus>;
  actions: ReturnType<typeof deckActions>;
}

export interface MasterRef {
  position: number;
  beatGrid: number[];
  bpm: number;
  downbeats: readonly number[];
  phrases: readonly number[];
}

export type ReanalysisOutcome = 'done' | 'cancelled' | 'error';

export interface Session {
  snapshot: Accessor<EngineSnapshot>;
  /** The library's catalog of this session (null when the session was given its own catalog). */
  library: LibraryCatalog | null;
  /** The library browser's list over that catalog. */
  catalog: CatalogList | null;
  decks: DeckRecord[];
  masterKey: Accessor<MusicalKey | null>;
  engine: DjEngine;
  unlocked: Accessor<boolean>;
  unlock: () => Promise<void>;
  ioLastError: Accessor<{ reason: string } | null>;
  crossfadePosition: Accessor<number>;
  crossfadeSides: () => Record<string, CrossfadeSide>;
  setMasterGain(value: number): void;
  setMonitorVolume(value: number): void;
  setMonitorCueMix(value: number): void;
  setSolo(deck: string, on: boolean): void;
  /** Whether the engine took the route. */
  setIORoute(anchor: string, route: MixerRoute): boolean;
  setDeckSource(deck: string, source: 'file' | 'input'): void;
  setSyncScope(scope: SyncScope): void;
  setCrossfadeCurve(curve: CrossfadeCurve): void;
  setCrossfadePosition(position: number): void;
  setNativeBufferSize(frames: number | null): Promise<void>;
  getNativeLatency(): Promise<LatencyInfo | null>;
  getMicPermission(): Promise<MicPermission | null>;
  requestMicPermission(): Promise<MicPermission | null>;
  openMicSettings(): Promise<void>;
  setEqBands(n: 3 | 4): void;
  tempoRange(deck: string): number;
  setTempoRange(deck: string, percent: number): void;
  effectiveTempoRange(deck: string): number;
  assignCrossfade(deckNumber: number, side: CrossfadeSide | null): void;
  fx(index: 0 | 1): FxSnapshot | undefined;
  setFxEffect(index: 0 | 1, effect: EffectKind | null): void;
  setFxOn(index: 0 | 1, on: boolean): void;
  setFxLevel(index: 0 | 1, level: number): void;
  setFxParam(index: 0 | 1, knob: number, position: number): void;
  setFxCue(index: 0 | 1, on: boolean): void;
  setFxPre(index: 0 | 1, on: boolean): void;
  fxButton(index: 0 | 1, name: string): void;
  setFxDeck(index: 0 | 1, deckNumber: number, on: boolean): void;
  drop(deck: string, files: readonly File[]): Promise<void>;
  reanalyzeEntry(itemId: string): Promise<ReanalysisOutcome>;
  reanalyzeFolder(rootId: string, folder: string): Promise<void>;
  analyzeFile(request: { file: File; rootId: string; relPath: string }): Promise<void>;
  masterAnalyser(): ScopeNode | null;
  deckSpectrum(deck: string): SpectrumNode | null;
  dispose(): Promise<void>;
}

/**
 * A tempo folded into the range, with the grid rebuilt at the folded tempo. The downbeat phase is
 * counted in folded beats, so the bars stay where the analysis heard them.
 */
export function foldAnalysisTempo(analysis: TrackAnalysis, range: [number, number]): TrackAnalysis {
  const detected = analysis.bpm;
  const folded = foldBpm(detected, range);
  if (folded === detected || !(detected > 0)) return { ...analysis, bpmDetected: detected };
  const g0 = analysis.beatGrid[0] ?? 0;
  const beat = 60 / folded;
  const first = analysis.downbeats[0];
  const phase = first === undefined ? 0 : ((Math.max(0, Math.round((first - g0) / beat)) % 4) + 4) % 4;
  const beatGrid: number[] = [];
  for (let k = 0; g0 + k * beat < analysis.duration; k++) beatGrid.push(g0 + k * beat);
  const downbeats = beatGrid.filter((_, i) => i >= phase && (i - phase) % 4 === 0);
  return { ...analysis, bpm: folded, bpmDetected: folded, beatGrid, downbeats };
}

/** A finished analysis job's summary: the tempo and the Camelot code (the key text without one). */
function analysisSummary(analysis: TrackAnalysis): string {
  const key = analysis.camelot && analysis.camelot !== '?' ? analysis.camelot : analysis.key;
  return `${analysis.bpm.toFixed(1)} BPM · ${key}`;
}

/** Waits for `pending`, at most `ms`. */
function waitAtMost(pending: Promise<void>, ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return Promise.race([pending, new Promise<void>((r) => (timer = setTimeout(r, ms)))]).finally(() => clearTimeout(timer));
}

/** The empty analysis a freshly decoded track carries until its own arrives. */
export function emptyAnalysis(duration: number, peaks?: Float32Array): TrackAnalysis {
  return {
    bpm: 0,
    bpmConfidence: 0,
    key: '?',
    camelot: '?',
    keyConfidence: 0,
    duration,
    peaks: peaks ?? new Float32Array(0),
    bandInterval: 0,
    bands: new Float32Array(0),
    bandLevels: new Float32Array(0),
    beatGrid: [],
    downbeats: [],
  };
}

/** Where a deck's actions keep their view of the page: the catalog, the tempo ranges and the I/O settings. */
interface DeckActionHooks {
  catalog: LoadCatalog;
  setTempoRange: (percent: number) => void;
  tempoRange: () => number;
  onSource: (source: 'file' | 'input') => void;
}

function deckActions(engine: DjEngine, id: string, hooks: DeckActionHooks) {
  const { catalog } = hooks;
  const deck = () => engine.getDeck(id);
  const cueAt = (slot: number) => deck().hotCues[slot] ?? null;
  const mirrored = <T>(result: T) => {
    catalog.mirrorDeck(id);
    return result;
  };
  const mirrorSlot = (slot: number, immediate = true) => {
    if (cueAt(slot) !== null) catalog.mirrorHotCueSet(id, slot, immediate);
  };
  const clearing = (slot: number, clear: () => void) => {
    const before = cueAt(slot);
    clear();
    if (before !== null) catalog.mirrorHotCueClear(id, slot, before);
  };
  return {
    toggle: () => engine.toggle(id),
    play: () => engine.play(id, 'now'),
    pause: () => engine.pause(id, 'now'),
    seek: (seconds: number) => engine.seek(id, seconds),
    phaseAlign: (offset: number, mode: AlignMode) => engine.alignPhase(id, offset, mode),
    nudgePhase: (beats: number) => engine.nudgePhase(id, beats),
    setCueAtPlayhead: () => mirrored(engine.setCueAtPlayhead(id)),
    markDownbeatAtPlayhead: () => mirrored(engine.markDownbeatAtPlayhead(id)),
    alignGridAtPlayhead: () => mirrored(engine.alignGridAtPlayhead(id)),
    setHotCue(slot: number, seconds: number | null) {
      if (seconds === null) clearing(slot, () => engine.setHotCue(id, slot, null));
      else {
        engine.setHotCue(id, slot, seconds);
        mirrorSlot(slot);
      }
    },
    goHotCue(slot: number) {
      engine.goHotCue(id, slot);
      mirrorSlot(slot);
    },
    clearHotCue: (slot: number) => clearing(slot, () => engine.clearHotCue(id, slot)),
    setHotCueColor(slot: number, color: number) {
      engine.setHotCueColor(id, slot, color);
      mirrorSlot(slot);
    },
    setHotCueLabel(slot: number, text: string | null, immediate = true) {
      engine.setHotCueLabel(id, slot, text);
      mirrorSlot(slot, immediate);
    },
    setSectionKind(index: number, kind: SectionKind) {
      engine.setSectionKind(id, index, kind);
      catalog.recacheAnalysis(id);
    },
    setLoop: (beats: number | null) => (beats === null ? engine.setLoop(id, null) : engine.armLoop(id, beats)),
    scaleLoop: (f: number) => engine.scaleLoop(id, f),
    shiftLoop: (d: number) => engine.shiftLoop(id, d),
    toggleLoop: () => engine.toggleLoop(id),
    setLoopLength: (beats: number) => engine.setLoopLength(id, beats),
    scaleLoopLength: (f: number) => engine.scaleLoopLength(id, f),
    setLoopQuantize: (on: boolean) => engine.setLoopQuantize(id, on),
    setJumpLength: (beats: number) => engine.setJumpLength(id, beats),
    scaleJumpLength: (f: number) => engine.scaleJumpLength(id, f),
    jump: (d: number) => engine.jump(id, d),
    jumpSection: (d: number) => engine.jumpToSection(id, d),
    jumpPhrase: (d: number) => engine.jumpToPhrase(id, d),
    loopCurrent: (what: 'phrase' | 'section') => (what === 'phrase' ? engine.loopCurrentPhrase(id) : engine.loopCurrentSection(id)),
    armNextSectionLoop: () => engine.armNextSectionLoop(id),
    armPhrasePre: (action: { kind: 'loop'; phrases: number }) => engine.armAtNextPhrase(id, action),
    cancelPhrasePre: () => engine.cancelPhrasePreTrigger(id),
    applyStructureCues(slots?: readonly number[]) {
      engine.applyStructureCues(id, slots);
      deck().hotCueKinds.forEach((kind, slot) => kind !== null && mirrorSlot(slot));
    },
    cycleQuantize: () => engine.cycleLoopQuantize(id),
    setKey: (key: MusicalKey | null) => engine.setKey(id, key),
    shiftKey: (delta: number) => engine.shiftKey(id, delta),
    setKeylock: (on: boolean) => engine.setKeylock(id, on),
    setMonitor: (on: boolean) => engine.setMonitor(id, on),
    toggleSync: () => engine.toggleSync(id),
    setSource(source: 'file' | 'input') {
      engine.setDeckSource(id, source);
      hooks.onSource(source);
    },
    setMaster: (on: boolean) => engine.setMaster(on ? id : null),
    setOriginalBpm: (bpm: number) => mirrored(engine.setOriginalBpm(id, bpm)),
    setTempoRange: (percent: number) => hooks.setTempoRange(percent),
    stepTempoRange(direction: 1 | -1) {
      const i = (TEMPO_RANGE_STEPS as readonly number[]).indexOf(hooks.tempoRange());
      const next = i < 0 ? undefined : TEMPO_RANGE_STEPS[i + direction];
      if (next !== undefined && rangeCovers(next, deck().rate)) hooks.setTempoRange(next);
    },
    jog: (ticks: number, fine?: boolean) => engine.jog(id, ticks, fine),
    setRate: (rate: number) => deck().setRate(rate),
    // The mixer's controls act on the deck model directly and publish the result at once, so a
    // knob shows its new value without waiting for the next telemetry event.
    setGain: (v: number) => deckChange(engine, () => deck().setGain(v)),
    setVolume: (v: number) => deckChange(engine, () => deck().setVolume(v)),
    setEq: (band: EqBand, db: number) => deckChange(engine, () => deck().setEq(band, db)),
    setFilter: (change: Partial<DeckFilter>) => deckChange(engine, () => deck().setFilter(change)),
  };
}

export type DeckActions = ReturnType<typeof deckActions>;

function deckChange(engine: DjEngine, change: () => void): void {
  change();
  engine.emit();
}

function saveDeck(s: DeckSnapshot, track: LoadedTrack, withMode: boolean): SavedDeckState {
  const state: SavedDeckState = {
    track,
    position: s.position,
    rate: s.rate,
    playing: s.state === 'playing',
    gain: s.gain,
    volume: s.volume,
    eq: { ...s.eq },
    eqBands: s.eqBands,
    filter: { ...s.filter },
    loop: s.loop ? { ...s.loop } : null,
    loopLength: s.loopLength,
    jumpLength: s.jumpLength,
    loopQuantize: s.loopQuantize,
    solo: s.solo,
    monitor: s.monitor,
    master: s.master,
    synced: s.synced,
    keyShift: s.keyShift,
    keylock: s.keylock,
    cue: s.cue,
    downbeatShift: s.downbeatShift,
    crossfadeSide: null,
    hotCues: [...s.hotCues],
    hotCueLoops: [...s.hotCueLoops],
    hotCueColors: [...s.hotCueColors],
    hotCueKinds: [...s.hotCueKinds],
  };
  if (withMode) state.loopQuantizeMode = s.loopQuantizeMode;
  return state;
}

/** Writes the saved deck and effect states from the session's current snapshot. */
export function rememberDeckStates(session: Session): void {
  const snap = session.engine.snapshot();
  for (const d of snap.decks) {
    const prev = savedDecks.get(d.id);
    if (!d.track || !prev) {
      savedDecks.delete(d.id);
      continue;
    }
    const state = saveDeck(d, prev.track, false);
    state.crossfadeSide = (snap.crossfade.sides[d.id] as CrossfadeSide | undefined) ?? null;
    savedDecks.set(d.id, state);
  }
  savedFx = snap.fx;
}

function restoreDeck(engine: DjEngine, id: string, s: SavedDeckState): void {
  engine.loadTrack(id, s.track);
  const deck = engine.getDeck(id);
  deck.setGain(s.gain);
  deck.setVolume(s.volume);
  deck.setEqBands(s.eqBands);
  for (const band of ['low', 'loMid', 'mid', 'hiMid', 'high'] as const) deck.setEq(band, s.eq[band]);
  deck.setFilter(s.filter);
  if (s.rate !== 1) deck.setRate(s.rate);
  if (s.solo) engine.setSolo(id, true);
  if (s.monitor) engine.setMonitor(id, true);
  if (s.master) engine.setMaster(id);
  if (s.loop) engine.setLoop(id, s.loop);
  if (s.loopLength !== 4) deck.loopLength = s.loopLength;
  if (s.jumpLength !== 4) deck.jumpLength = s.jumpLength;
  if (s.loopQuantizeMode === 'off') deck.setLoopQuantizeMode('off');
  else if (!s.loopQuantize) deck.setLoopQuantize(false);
  if (s.keyShift !== 0) engine.setKeyShift(id, s.keyShift);
  if (!s.keylock) engine.setKeylock(id, false);
  if (s.cue > 0) engine.setCue(id, s.cue);
  s.hotCues.forEach((at, slot) => {
    if (at !== null) engine.setHotCue(id, slot, at, s.hotCueLoops[slot] ?? null);
  });
  s.hotCueColors.forEach((c, slot) => deck.setHotCueColor(slot, c));
  s.hotCueKinds.forEach((k, slot) => deck.setHotCueKind(slot, k));
  deck.downbeatShift = s.downbeatShift;
  deck.synced = s.synced;
  if (s.position > 0) engine.seek(id, s.position);
  if (s.playing) engine.play(id);
}

function restoreFx(engine: DjEngine, states: readonly FxSnapshot[], deckIds: readonly string[]): void {
  for (const saved of states) {
    const unit = engine.fx.find((u) => u.id === saved.id);
    if (unit) restoreFxUnit(unit, saved, deckIds);
  }
  engine.applyGraph();
}

/** What a re-analysis works with: the session's engine, library, jobs and decoding. */
interface ReanalysisContext {
  engine: DjEngine;
  library: LibraryCatalog;
  list: CatalogList;
  provider: LibraryProvider;
  jobs: JobsRegistry;
  decodeContext: () => BaseAudioContext;
  bpmRange: () => [number, number];
  uuid: () => string;
}

/** Re-analysis of library items: each item at most once at a time, each run a job of its own. */
function libraryReanalysis(o: ReanalysisContext) {
  const { engine, library, jobs } = o;
  const running = new Set<string>();

  const reanalyze = async (itemId: string, label: string, file: File | null): Promise<ReanalysisOutcome> => {
    if (running.has(itemId) || jobs.running().some((j) => j.kind === 'analysis' && j.entryId === itemId)) return 'done';
    running.add(itemId);
    let cancelled = false;
    const job = jobs.startJob({
      kind: 'analysis',
      label,
      note: 're-analyzing — decoding',
      entryId: itemId,
      cancel: () => void (cancelled = true),
    });
    const stopped = () => {
      if (cancelled) jobs.finishJob(job, 'cancelled', 'cancelled');
      return cancelled;
    };
    try {
      if (!file) {
        jobs.finishJob(job, 'error', 'no readable location (missing file / dead root?)');
        return 'error';
      }
      const audio = await decodeTrackFile(file, o.decodeContext());
      if (stopped()) return 'cancelled';
      jobs.updateJob(job, { note: 're-analyzing — analysis' });
      let structured = () => {};
      const structure = new Promise<void>((r) => (structured = r));
      const detected = await analyzeTrack(audio, (e) => {
        if (e.type === 'peaks') jobs.updateJob(job, { note: 're-analyzing — WASM' });
        else if (e.type === 'structure') structured();
      });
      if (stopped()) return 'cancelled';
      // The sections land on the record the analysis resolved with, so the folded copy is made
      // once they are there.
      await waitAtMost(structure, STRUCTURE_WAIT_MS);
      if (stopped()) return 'cancelled';
      const analysis = foldAnalysisTempo(detected, o.bpmRange());
      await library.cacheAnalysisFor(itemId, analysis as unknown as AnalysisRecord);
      library.edit(itemId, (item) => ({ ...item, duration: analysis.duration, dateModified: Date.now() }), { immediate: true });
      for (const deck of engine.decks) {
        const track = deck.track;
        if (!track?.id || library.entryIdForTrack(track.id) !== itemId) continue;
        track.analysis = analysis;
        engine.setAnalysis(deck.id, analysis);
      }
      jobs.finishJob(job, 'done', analysisSummary(analysis));
      return 'done';
    } catch (e) {
      jobs.finishJob(job, 'error', errorText(e));
      return 'error';
    } finally {
      running.delete(itemId);
    }
  };

  const entry = async (itemId: string): Promise<ReanalysisOutcome> => {
    const row = o.list.allRows().find((r) => r.item.id === itemId);
    if (!row) return 'error';
    return reanalyze(itemId, row.item.name, await o.provider.fileForItem(itemId));
  };

  return {
    entry,
    async folder(rootId: string, folder: string): Promise<void> {
      const base = folder.replace(/\/+$/, '');
      const prefix = base ? `${base}/` : '';
      const inFolder = o.list
        .allRows()
        .filter((r) => r.item.locations.some((l) => !l.missing && l.rootId === rootId && l.relPath.startsWith(prefix)));
      for (const r of inFolder) if ((await entry(r.item.id)) === 'cancelled') return;
    },
    async file({ file, rootId, relPath }: { file: File; rootId: string; relPath: string }): Promise<void> {
      try {
        const signature = (await library.sign(file))?.value ?? null;
        const hint = await library.findForLoad({ signature, path: null });
        const itemId = await library.onLoaded({ trackId: o.uuid(), file, duration: 0, signature, hint, rootId, relPath });
        if (itemId) await reanalyze(itemId, file.name, file);
      } catch (e) {
        console.warn('library: analyzeFile failed', e);
        jobs.recordJobFailure('analysis', `analyze "${file.name}"`, e);
      }
    },
  };
}

/**
 * A dropped file's signature. The engine digests a file that has a native path, on its blocking
 * pool: the page would read the whole file back through WebKit and hash it on its own thread
 * (0.6-1.7 s for a six-minute track on a loaded machine). The same digest of the same bytes, so
 * the library finds the track either way. Other files, and a path the engine could not read,
 * are signed by `pageSign`.
 */
function signByPath(pageSign: (file: File) => Promise<string | null>): (file: File) => Promise<string | null> {
  return async (file) => {
    const path = isDesktop() ? pathOfFile(file) : undefined;
    if (path !== undefined) {
      try {
        return signatureFromDigest(await invokeCommand('library_fingerprint', { path })).value;
      } catch (e) {
        console.warn(`library: sign failed for ${path} (signed on the page)`, e);
      }
    }
    return pageSign(file);
  };
}

/**
 * When the page's audio context is made ahead of the first load, after start-up. WebKitGTK holds
 * the window's thread while the context opens its output (0.2-1 s on a loaded machine): made at
 * the first drop, that wait fell inside the load.
 */
export const DECODE_CONTEXT_AHEAD_MS = 2000;

/** The page's decoding context; without an output device, an offline one at the engine rate. */
function defaultDecodeContext(rate: () => number): () => BaseAudioContext {
  let fallback: OfflineAudioContext | null = null;
  return () => {
    try {
      return sharedAudioContext();
    } catch {
      fallback ??= new OfflineAudioContext(2, 1, rate());
      return fallback;
    }
  };
}

export function createSession(inputs: SessionInputs, services: SessionServices = {}): Session {
  const jobs = services.jobs ?? pageJobs;
  const uuid = services.uuid ?? (() => crypto.randomUUID());
  const bpmRange = services.bpmRange ?? (() => [60, 180] as [number, number]);
  const statuses = new Map<string, [Accessor<LoadStatus>, (s: LoadStatus) => void]>();
  const setStatus = (deck: string, s: LoadStatus) => statuses.get(deck)?.[1](s);
  const status = (deck: string) => statuses.get(deck)?.[0]() ?? null;

  let backend = services.backend;
  if (!backend) {
    backend = isDesktop()
      ? new NativeBackend({
          onUploadFailed: (bufferId, error) => {
            const deck = bufferId.replace(/:buffer$/, '');
            setStatus(deck, { phase: 'error', message: `audio upload failed: ${error}` });
          },
        })
      : new WebAudioBackend({ ctx: sharedAudioContext() });
  }
  const decodeContext =
    services.decodeContext ?? defaultDecodeContext(() => backend.masterAnalyserNode?.context.sampleRate ?? 48000);

  const ahead =
    services.decodeContext || !isDesktop()
      ? null
      : setTimeout(() => {
          try {
            decodeContext();
          } catch {
            // The first load reports what is wrong with the context.
          }
        }, DECODE_CONTEXT_AHEAD_MS);

  const engine = new DjEngine({ backend, deckCount: inputs.deckCount });
  engine.syncScope = inputs.syncScope;
  engine.mixer.crossfadeCurve = inputs.curve;
  for (const [anchor, route] of Object.entries(inputs.io.routes)) engine.setIORoute(anchor, toMixerRoute(route));
  for (const [deck, source] of Object.entries(inputs.io.deckSources))
    if (engine.decks.some((d) => d.id === deck)) engine.setDeckSource(deck, source);
  engine.start();
  const library = services.catalog ? null : new LibraryCatalog({ engine, jobs, ...services.library });
  const catalog = services.catalog ?? (library as LibraryCatalog).asLoadCatalog();
  const list = library && new CatalogList(library, { dragPathOf: (item) => library.pathOfItem(item) });
  const provider = library && list && new LibraryProvider(library, list);
  if (provider) setLibraryProvider(provider);
  void settings().refreshDevices();
  const sign =
    services.sign ??
    signByPath(library ? async (file: File) => (await library.sign(file))?.value ?? null : async () => null);

  const deckIds = engine.decks.map((d) => d.id);
  for (const id of deckIds) statuses.set(id, createSignal<LoadStatus>(null));
  for (const id of deckIds) {
    const saved = savedDecks.get(id);
    if (saved) {
      restoreDeck(engine, id, saved);
      catalog.remapDeck(id);
    }
  }
  for (const id of deckIds) {
    const side = savedDecks.get(id)?.crossfadeSide;
    if (side) engine.assignCrossfade(id, side);
  }
  if (savedFx) restoreFx(engine, savedFx, deckIds);
  engine.resyncFollowers();
  for (const d of engine.decks) d.setEqBands(inputs.bands);

  // The engine changes far more often than the window draws (telemetry at 62.5 Hz, a controller's
  // knob up to a thousand times a second), so the views follow it once per frame: every change
  // keeps the newest snapshot, and the first change after a frame asks for the next one. Readers
  // outside the views (the controller's executor, the unload guard) always get the newest.
  const frame = services.frame ?? animationFrames;
  let latest: EngineSnapshot | null = null;
  let nextFrame: (() => void) | null = null;
  const unsubscribe = engine.subscribe((s) => {
    const first = latest === null;
    latest = s;
    if (!first)
      nextFrame ??= frame(() => {
        nextFrame = null;
        publish();
      });
  });
  const newest = () => latest as EngineSnapshot;
  const [drawn, markDrawn] = createSignal(undefined, { equals: false });
  const snapshot: Accessor<EngineSnapshot> = () => {
    drawn();
    return newest();
  };
  const [masterKey, setMasterKey] = createSignal(newest().masterKey);
  const [crossfadePosition, setCrossfadePosition] = createSignal(newest().crossfade.position);
  const [ioLastError, setIoLastError] = createSignal(newest().io.lastError);
  const publish = () =>
    batch(() => {
      const s = newest();
      markDrawn();
      if (s.masterKey?.root !== masterKey()?.root || s.masterKey?.minor !== masterKey()?.minor) setMasterKey(s.masterKey);
      if (s.crossfade.position !== crossfadePosition()) setCrossfadePosition(s.crossfade.position);
      if (s.io.lastError?.reason !== ioLastError()?.reason) setIoLastError(s.io.lastError);
    });
  const [unlocked, setUnlocked] = createSignal(backend instanceof NativeBackend);
  const unlock = async () => {
    try {
      await backend.resume();
      setUnlocked(true);
    } catch (e) {
      console.error('audio unlock failed:', e);
    }
  };

  // The ranges outlive the session; the views follow them through this counter.
  const [rangesChanged, setRangesChanged] = createSignal(0);
  const tempoRange = (deck: string) => (rangesChanged(), tempoRanges.get(deck) ?? DEFAULT_TEMPO_RANGE);
  const setTempoRange = (deck: string, percent: number) => {
    tempoRanges.set(deck, percent);
    setRangesChanged((n) => n + 1);
  };

  const deckSnap = (id: string) => snapshot().decks.find((d) => d.id === id) as DeckSnapshot;
  const masterRef = (id: string): MasterRef | null => {
    const lead = engine.master;
    if (lead === null || lead === id) return null;
    const deck = engine.getDeck(lead);
    const a = deck.analysis;
    if (!a || !(a.bpm > 0) || a.beatGrid.length === 0) return null;
    return {
      position: deck.position,
      beatGrid: a.beatGrid,
      bpm: a.bpm,
      downbeats: barStartTimes(a, deck.downbeatShift),
      phrases: phraseStartTimes(a, deck.downbeatShift),
    };
  };

  const decks: DeckRecord[] = deckIds.map((id, i) => ({
    id,
    index: i + 1,
    snapshot: () => deckSnap(id),
    masterKey,
    masterSet: () => engine.master !== null,
    masterRef: () => masterRef(id),
    status: () => status(id),
    actions: deckActions(engine, id, {
      catalog,
      tempoRange: () => tempoRange(id),
      setTempoRange: (p) => setTempoRange(id, p),
      onSource: (source) => settings().setDeckSource(id, source),
    }),
  }));

  const markReady = (deck: string, loading: LoadStatus) => {
    if (status(deck) !== loading) return;
    const ready: LoadStatus = { phase: 'ready' };
    setStatus(deck, ready);
    setTimeout(() => {
      if (status(deck) === ready) setStatus(deck, null);
    }, READY_MS);
  };

  const load = async (deck: string, file: File) => {
    const name = file.name;
    const job = jobs.startJob({ kind: 'analysis', label: name, note: 'decoding…' });
    if (!isAudioFile(file)) {
      setStatus(deck, { phase: 'error', message: `not an audio file (${name})` });
      jobs.finishJob(job, 'error', 'not an audio file');
      return;
    }
    const path = isDesktop() ? (pathOfFile(file) ?? null) : null;
    const signing = sign(file).catch(() => null);
    catalog.onDeckUnload(deck);
    engine.unloadTrack(deck);
    savedDecks.delete(deck);
    setStatus(deck, { phase: 'decoding' });
    let audio: TrackAudio | null = null;
    try {
      audio = await decodeTrackFile(file, decodeContext());
      jobs.logActivity(`analysis "${name}" — decoded (${audio.duration.toFixed(1)} s audio)`);
      // The samples of a track without a path cross to the engine: what they cross in is made
      // while the track is signed and looked up.
      const packing = path === null ? backend.preparePack?.(audio) : undefined;
      const signature = await signing;
      jobs.logActivity(`analysis "${name}" — ${signature ? 'signed' : 'sign unavailable'}`);
      const known = await catalog.findForLoad(signature, path);
      const outcome = known?.analysis ? 'known track (cached analysis)' : known?.item ? 'known location' : 'new track';
      jobs.logActivity(`analysis "${name}" — ${outcome}`);
      const track: LoadedTrack = { id: uuid(), name, audio, analysis: emptyAnalysis(audio.duration), path };
      await packing;
      engine.loadTrack(deck, track);
      const analyzing: LoadStatus = { phase: 'analyzing' };
      setStatus(deck, analyzing);
      jobs.updateJob(job, { note: 'analyzing…' });
      jobs.logActivity(`analysis "${name}" — on deck`);
      savedDecks.set(deck, saveDeck(engine.deckSnapshot(engine.getDeck(deck)), track, true));
      if (known?.analysis) {
        catalog.restoreOnDeck(deck, known);
        markReady(deck, analyzing);
        jobs.finishJob(job, 'done', 'restored from cache (no re-analysis)');
      }
      const itemId = catalog.onLoaded({ trackId: track.id as string, file, duration: audio.duration, path, signature });
      if (itemId) jobs.updateJob(job, { entryId: itemId });
      if (known?.analysis) return;
      const trackAudio = audio;
      await analyzeTrack(trackAudio, (e) => {
        if (e.type === 'peaks') {
          track.analysis = emptyAnalysis(trackAudio.duration, e.peaks);
          engine.setAnalysis(deck, track.analysis);
          jobs.updateJob(job, { note: 'WASM analysis…' });
        } else if (e.type === 'full') {
          trackAudio.channels = e.channels;
          markReady(deck, analyzing);
          const analysis = foldAnalysisTempo(e.analysis, bpmRange());
          track.analysis = analysis;
          engine.setAnalysis(deck, analysis);
          catalog.onAnalysisReady(deck, analysis);
          jobs.finishJob(job, 'done', analysisSummary(analysis));
        } else if (engine.getDeck(deck).track === track && track.analysis) {
          // Sections and phrases arrive in seconds on the record the worker client kept.
          track.analysis = { ...track.analysis, sections: e.analysis.sections, phrases: e.analysis.phrases };
          engine.setAnalysis(deck, track.analysis);
          catalog.onAnalysisReady(deck, track.analysis);
        }
      });
    } catch (e) {
      // A worker that timed out or crashed took the transferred channels with it.
      if (audio && (audio.channels.length === 0 || audio.channels[0]?.length === 0)) {
        try {
          audio.channels = (await decodeTrackFile(file, decodeContext())).channels;
        } catch {
          // The failure below is the one to report.
        }
      }
      const message = errorText(e);
      setStatus(deck, { phase: 'error', message });
      jobs.finishJob(job, 'error', message);
    }
  };

  const reanalysis =
    library && list && provider
      ? libraryReanalysis({ engine, library, list, provider, jobs, decodeContext, bpmRange, uuid })
      : null;

  const unitId = (index: 0 | 1) => (index === 0 ? 'fx1' : 'fx2');
  const deckByNumber = (n: number) => deckIds[n - 1];
  let disposed: Promise<void> | null = null;

  return {
    snapshot,
    decks,
    masterKey,
    engine,
    library,
    catalog: list,
    unlocked,
    unlock,
    ioLastError,
    crossfadePosition,
    crossfadeSides: () => snapshot().crossfade.sides,
    setMasterGain: (v) => engine.setMasterGain(v),
    setMonitorVolume: (v) => engine.setMonitorVolume(v),
    setMonitorCueMix: (v) => engine.setMonitorCueMix(v),
    setSolo: (d, on) => engine.setSolo(d, on),
    setIORoute: (a, r) => engine.setIORoute(a, r).ok,
    setDeckSource: (d, s) => engine.setDeckSource(d, s),
    setSyncScope: (s) => engine.setSyncScope(s),
    setCrossfadeCurve: (c) => engine.setCrossfadeCurve(c),
    setCrossfadePosition: (p) => engine.setCrossfadePosition(p),
    async setNativeBufferSize(frames) {
      if (!(backend instanceof NativeBackend)) return;
      engine.resetLatencyCalibration();
      await backend.setBufferSize(frames);
    },
    getNativeLatency: () => (backend instanceof NativeBackend ? backend.getLatency() : Promise.resolve(null)),
    getMicPermission: () => (backend instanceof NativeBackend ? backend.getMicPermission() : Promise.resolve(null)),
    requestMicPermission: () => (backend instanceof NativeBackend ? backend.requestMicPermission() : Promise.resolve(null)),
    openMicSettings: () => (backend instanceof NativeBackend ? backend.openMicSettings() : Promise.resolve()),
    setEqBands: (n) => engine.decks.forEach((d) => d.setEqBands(n)),
    tempoRange,
    setTempoRange,
    effectiveTempoRange: (d) => shownTempoRange(tempoRange(d), engine.getDeck(d).rate),
    assignCrossfade(n, side) {
      const id = deckByNumber(n);
      if (id) engine.assignCrossfade(id, side);
    },
    fx: (i) => snapshot().fx.find((u) => u.id === unitId(i)),
    setFxEffect: (i, e) => engine.setFxEffect(unitId(i), e),
    setFxOn: (i, on) => engine.setFxOn(unitId(i), on),
    setFxLevel: (i, l) => engine.setFxLevel(unitId(i), l),
    setFxParam: (i, k, p) => engine.setFxParam(unitId(i), k, p),
    setFxCue: (i, on) => engine.setFxCue(unitId(i), on),
    setFxPre: (i, on) => engine.setFxPre(unitId(i), on),
    fxButton: (i, n) => engine.fxButton(unitId(i), n),
    setFxDeck(i, n, on) {
      const id = deckByNumber(n);
      if (id) engine.setFxDeck(unitId(i), id, on);
    },
    async drop(deck, files) {
      const file = files[0];
      if (!file || !deckIds.includes(deck)) return;
      // One load at a time per deck: only a decode or an analysis under way refuses the drop.
      const phase = status(deck)?.phase;
      if (phase === 'decoding' || phase === 'analyzing') return;
      await load(deck, file);
    },
    reanalyzeEntry: (id) => reanalysis?.entry(id) ?? Promise.resolve('error'),
    reanalyzeFolder: (rootId, folder) => reanalysis?.folder(rootId, folder) ?? Promise.resolve(),
    analyzeFile: (request) => reanalysis?.file(request) ?? Promise.resolve(),
    masterAnalyser: () => backend.masterAnalyserNode,
    deckSpectrum: (d) => backend.deckSpectrumNode(d),
    dispose() {
      disposed ??= (async () => {
        if (ahead !== null) clearTimeout(ahead);
        unsubscribe();
        nextFrame?.();
        nextFrame = null;
        await backend.close();
        if (provider && libraryProvider() === provider) setLibraryProvider(null);
        list?.dispose();
        await library?.dispose();
      })();
      return disposed;
    },
  };
}
