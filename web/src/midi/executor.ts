// The intent executor and the feedback value reader: a table from target id to an operation on
// the DJ model (engine, mixer, decks, effect units, the session's deck actions, the application's
// hooks), and the reverse question, a target's current value on a deck slot.

import type { DeckState } from '../engine/deck';
import { GAIN_CEILING } from '../engine/laws';
import { consoleWarnOnce, type MappingIntent } from './mapping';

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const clamp01 = (v: number) => clamp(v, 0, 1);
const FILTER_FLOOR = 40;
const FILTER_CEILING = 18000;

export type FilterMode = 'lowpass' | 'highpass' | 'dj';

/** What the executor reads of a deck's snapshot. */
export interface DeckView {
  id: string;
  hasTrack: boolean;
  duration: number;
  state: DeckState;
  position: number;
  cue: number;
  monitor: boolean;
  master: boolean;
  synced: boolean;
  loop: unknown | null;
  filterMode: FilterMode | string;
  filterDj: number;
  filterFrequency: number;
  eq: Partial<Record<string, number>>;
  keyShift: number;
  keylock: boolean;
  loopLength: number;
}

export interface FxView {
  id: 'fx1' | 'fx2';
  kind: string | null;
  on: boolean;
  level: number;
  params: number[];
  decks: string[];
}

/** A deck's operations as the session offers them. */
export interface DeckActions {
  setGain(v: number): void;
  setVolume(v: number): void;
  setRate(v: number): void;
  setEq(band: string, v: number): void;
  setFilter(f: { mode?: FilterMode; frequency?: number; dj?: number }): void;
  setLoopLength(beats: number): void;
  setJumpLength(beats: number): void;
  scaleLoopLength(factor: number): void;
  scaleJumpLength(factor: number): void;
  seek(seconds: number): void;
  toggle(): void;
  play(): void;
  pause(): void;
  setMonitor(on: boolean): void;
  setMaster(on: boolean): void;
  toggleSync(): void;
  setLoop(region: null): void;
  toggleLoop(): void;
  setLoopQuantize(on: boolean): void;
  setKeylock(on: boolean): void;
  shiftKey(direction: number): void;
  shiftLoop(direction: number): void;
  scaleLoop(factor: number): void;
  jump(direction: number): void;
  jog(direction: number, fine?: boolean): void;
  goHotCue(index: number): void;
  clearHotCue(index: number): void;
  setCueAtPlayhead(): void;
  markDownbeatAtPlayhead(): void;
  alignGridAtPlayhead(): void;
  stepTempoRange(direction: number): void;
  jumpSection(direction: number): void;
}

/** The deck model's values and operations that the executor uses directly. */
export interface DeckModelView {
  gain: number;
  volume: number;
  rate: number;
  loopQuantize: boolean;
  keylock: boolean;
  setRate(v: number, when: 'now', reason: 'user'): void;
  setKeyShift(v: number): void;
}

export interface EngineOps {
  mixer: { masterGain: number; crossfade: number; monitorCueMix: number; setMasterGain(v: number): void };
  deckModel(id: string): DeckModelView | undefined;
  setCrossfadePosition(v: number): void;
  setMonitorVolume(v: number): void;
  setMonitorCueMix(v: number): void;
  setFxLevel(unit: string, v: number): void;
  setFxParam(unit: string, knob: number, v: number): void;
  setFxOn(unit: string, on: boolean): void;
  setFxDeck(unit: string, deckId: string, on: boolean): void;
  fxButton(unit: string, name: string): void;
  setPhase(deckId: string, offset: number, barMode: boolean): void;
  nudgePhase(deckId: string, delta: number): void;
  leadDeck(): string | null;
}

export interface AppHooks {
  openExplorer(): void;
  closeExplorer(): void;
  explorerStep(count: number): void;
  explorerEnter(): void;
  explorerLeave(): void;
  loadSelected(deckId: string): void;
  openSettings(): void;
}

export interface ExecutorInputs {
  deckIds: () => readonly string[];
  actions: (slot: number) => DeckActions | undefined;
  engine: EngineOps;
  /** One deck's view and one effect unit's, made when asked (a lamp reads one deck, not all). */
  deck: (id: string) => DeckView | undefined;
  fx: (unit: string) => FxView | undefined;
  tempoRange: (slot: number) => number;
  phaseMode: () => 'beat' | 'bar' | 'phrase';
  hooks?: AppHooks;
}

const FX_BUTTONS: Record<string, [string, string, string]> = {
  reverb: ['size', 'freeze', 'shimmer'],
  echo: ['tap', 'hold', 'invert'],
  chorus: ['rate', 'wide', 'sync'],
  stutter: ['res', 'hold', 'filter'],
};
const APP_ACTIONS: Partial<Record<string, 'openExplorer' | 'closeExplorer' | 'explorerEnter' | 'explorerLeave' | 'openSettings'>> = {
  'app.explorer.open': 'openExplorer',
  'app.explorer.close': 'closeExplorer',
  'app.explorer.enter': 'explorerEnter',
  'app.explorer.leave': 'explorerLeave',
  'app.settings.open': 'openSettings',
};
const FILTER_CYCLE: FilterMode[] = ['lowpass', 'highpass', 'dj'];
const EQ_BANDS: Record<string, string> = {
  'deck.eq.low': 'low',
  'deck.eq.mid': 'mid',
  'deck.eq.high': 'high',
  'deck.eq.loMid': 'loMid',
  'deck.eq.hiMid': 'hiMid',
};

type FxTarget = { unit: 'fx1' | 'fx2'; part: 'level' | 'on' | 'p' | 'b' | 'deck'; n: number };
function fxTarget(param: string): FxTarget | null {
  const m = /^fx([12])\.(level|on|p([1-3])|b([1-3])|deck([1-4]))$/.exec(param);
  if (!m) return null;
  const unit = `fx${m[1]}` as 'fx1' | 'fx2';
  if (m[2] === 'level' || m[2] === 'on') return { unit, part: m[2], n: 0 };
  if (m[3]) return { unit, part: 'p', n: Number(m[3]) };
  if (m[4]) return { unit, part: 'b', n: Number(m[4]) };
  return { unit, part: 'deck', n: Number(m[5]) };
}

const sign = (d: number) => (d > 0 ? 1 : -1);

interface Deck {
  id: string;
  view: DeckView;
  act: DeckActions;
}

/** The executor and its reader: one per controller runtime. */
export class IntentExecutor {
  readonly #in: ExecutorInputs;
  readonly #warn = consoleWarnOnce('@morva/web: ');

  constructor(inputs: ExecutorInputs) {
    this.#in = inputs;
  }

  #deck(slot: number | undefined): Deck | null {
    if (slot === undefined) return null;
    const id = this.#in.deckIds()[slot - 1];
    const view = id === undefined ? undefined : this.#in.deck(id);
    const act = this.#in.actions(slot);
    return id !== undefined && view && act ? { id, view, act } : null;
  }

  execute(intent: MappingIntent): void {
    try {
      if (!this.#run(intent)) this.#warn(`unmapped executor target « ${intent.kind}:${intent.param} »`);
    } catch (e) {
      this.#warn(`executor intent:${intent.kind}:${intent.param}`, e instanceof Error ? e.message : String(e));
    }
  }

  /** False when the intent reaches no operation (an "unmapped" target). */
  #run(i: MappingIntent): boolean {
    const fx = fxTarget(i.param);
    if (fx) return this.#fx(i, fx);
    if (i.param.startsWith('app.explorer.') || i.param === 'app.settings.open') return this.#app(i);
    if (i.param === 'app.track.load') {
      if (i.kind !== 'action') return false;
      if (!this.#in.hooks) return false;
      const d = this.#deck(i.deck);
      if (d) this.#in.hooks.loadSelected(d.id);
      return true;
    }
    if (!i.param.startsWith('deck.')) return this.#global(i);
    if (i.deck === undefined) return true;
    const d = this.#deck(i.deck);
    if (!d) return true;
    switch (i.kind) {
      case 'set':
        return this.#deckSet(d, i.param, i.value, i.deck);
      case 'add':
        return this.#deckAdd(d, i.param, i.delta, i.deck);
      case 'toggle':
        return this.#deckToggle(d, i.param);
      case 'set-state':
        if (i.param === 'deck.keylock') d.act.setKeylock(i.on);
        else if (i.param === 'deck.loop.quantize') d.act.setLoopQuantize(i.on);
        else return false;
        return true;
      case 'action':
        return this.#deckAction(d, i.param);
    }
  }

  #global(i: MappingIntent): boolean {
    const e = this.#in.engine;
    const m = e.mixer;
    if (i.kind === 'set') {
      if (i.param === 'master.gain') m.setMasterGain(i.value);
      else if (i.param === 'master.crossfade') e.setCrossfadePosition(clamp01(i.value));
      else if (i.param === 'monitor.vol') e.setMonitorVolume(i.value);
      else if (i.param === 'monitor.mix') e.setMonitorCueMix(i.value);
    } else if (i.kind === 'add') {
      if (i.param === 'master.crossfade') e.setCrossfadePosition(clamp01(m.crossfade + i.delta));
      else if (i.param === 'master.gain') m.setMasterGain(m.masterGain + i.delta);
      else if (i.param === 'monitor.mix') e.setMonitorCueMix(m.monitorCueMix + i.delta);
    }
    return true;
  }

  #app(i: MappingIntent): boolean {
    const h = this.#in.hooks;
    if (i.kind === 'add' && (i.param === 'app.explorer.step' || i.param === 'app.explorer.step5')) {
      if (!h) return false;
      const k = i.param === 'app.explorer.step' ? 1 : 5;
      if (i.delta !== 0) h.explorerStep(k * sign(i.delta));
      return true;
    }
    const hook = i.kind === 'action' ? APP_ACTIONS[i.param] : undefined;
    if (!hook) return true;
    if (!h) return false;
    h[hook]();
    return true;
  }

  #fx(i: MappingIntent, t: FxTarget): boolean {
    const e = this.#in.engine;
    const unit = this.#in.fx(t.unit);
    if (!unit) return true;
    if (i.kind === 'set') {
      if (t.part === 'level') e.setFxLevel(t.unit, clamp01(i.value));
      else if (t.part === 'p') e.setFxParam(t.unit, t.n - 1, clamp01(i.value));
    } else if (i.kind === 'add') {
      if (t.part === 'level') e.setFxLevel(t.unit, unit.level + i.delta);
      else if (t.part === 'p') e.setFxParam(t.unit, t.n - 1, ((unit.kind ? unit.params[t.n - 1] : undefined) ?? 0) + i.delta);
    } else if (i.kind === 'toggle') {
      if (t.part === 'on') e.setFxOn(t.unit, !unit.on);
      else if (t.part === 'deck') {
        const id = this.#in.deckIds()[t.n - 1];
        if (id !== undefined) e.setFxDeck(t.unit, id, !unit.decks.includes(id));
      }
    } else if (i.kind === 'action' && t.part === 'b') {
      const name = unit.kind ? FX_BUTTONS[unit.kind]?.[t.n - 1] : undefined;
      if (name) e.fxButton(t.unit, name);
    }
    return true;
  }

  #deckSet(d: Deck, param: string, v: number, slot: number): boolean {
    const { act, view } = d;
    const band = EQ_BANDS[param];
    if (band) {
      act.setEq(band, v);
      return true;
    }
    switch (param) {
      case 'deck.fader.gain':
        act.setGain(clamp(v, 0, GAIN_CEILING));
        return true;
      case 'deck.fader.volume':
        act.setVolume(clamp01(v));
        return true;
      case 'deck.rate': {
        const r = this.#in.tempoRange(slot) / 100;
        const i = clamp01((v - 0.5) / 1.5);
        act.setRate(clamp(1 - r + 2 * r * i, 0.5, 2));
        return true;
      }
      case 'deck.filter.freq': {
        const n = clamp01(v);
        if (view.filterMode === 'dj') act.setFilter({ dj: n });
        else act.setFilter({ frequency: FILTER_FLOOR * Math.pow(FILTER_CEILING / FILTER_FLOOR, n) });
        return true;
      }
      case 'deck.key.shift':
        this.#in.engine.deckModel(d.id)?.setKeyShift(v);
        return true;
      case 'deck.loop.length':
        act.setLoopLength(v);
        return true;
      case 'deck.jump.length':
        act.setJumpLength(v);
        return true;
      case 'deck.transport.position':
        if (view.hasTrack) act.seek(clamp01(v) * view.duration);
        return true;
      case 'deck.grid.phase':
        this.#in.engine.setPhase(d.id, clamp01(v) - 0.5, this.#in.phaseMode() !== 'beat');
        return true;
      default:
        return false;
    }
  }

  #deckAdd(d: Deck, param: string, delta: number, slot: number): boolean {
    const { act, view } = d;
    const model = this.#in.engine.deckModel(d.id);
    switch (param) {
      case 'deck.fader.gain':
        if (model) act.setGain(clamp(model.gain + delta, 0, GAIN_CEILING));
        return true;
      case 'deck.fader.volume':
        if (model) act.setVolume(clamp01(model.volume + delta));
        return true;
      case 'deck.rate': {
        const r = this.#in.tempoRange(slot) / 100;
        if (model) model.setRate(clamp(model.rate + delta, Math.max(0.5, 1 - r), Math.min(2, 1 + r)), 'now', 'user');
        return true;
      }
      case 'deck.key.shift':
        for (let n = Math.round(Math.abs(delta)); n > 0; n -= 1) act.shiftKey(sign(delta));
        return true;
      case 'deck.loop.length':
        if (delta !== 0) act.scaleLoopLength(delta > 0 ? 2 : 0.5);
        return true;
      case 'deck.jump.length':
        if (delta !== 0) act.scaleJumpLength(delta > 0 ? 2 : 0.5);
        return true;
      case 'deck.loop.shift':
        if (delta !== 0) act.shiftLoop(sign(delta));
        return true;
      case 'deck.jump.shift':
        if (view.hasTrack && delta !== 0) act.jump(sign(delta));
        return true;
      case 'deck.transport.jog':
        if (!view.hasTrack) return true;
        if (Math.abs(delta) < 0.5) act.jog(sign(delta), true);
        else for (let n = Math.max(1, Math.round(Math.abs(delta))); n > 0; n -= 1) act.jog(sign(delta));
        return true;
      case 'deck.grid.phase':
        if (delta !== 0) this.#in.engine.nudgePhase(d.id, delta);
        return true;
      default:
        return false;
    }
  }

  #deckToggle(d: Deck, param: string): boolean {
    const { act, view } = d;
    const model = this.#in.engine.deckModel(d.id);
    switch (param) {
      case 'deck.transport.playPause':
        if (view.hasTrack) act.toggle();
        return true;
      case 'deck.transport.cue':
        if (view.hasTrack) act.seek(view.cue);
        return true;
      case 'deck.monitor':
        act.setMonitor(!view.monitor);
        return true;
      case 'deck.lead':
        act.setMaster(!view.master);
        return true;
      case 'deck.sync':
        act.toggleSync();
        return true;
      case 'deck.loop.disarm':
        act.setLoop(null);
        return true;
      case 'deck.loop.arm':
      case 'deck.loop.toggle':
        act.toggleLoop();
        return true;
      case 'deck.loop.quantize':
        if (model) act.setLoopQuantize(!model.loopQuantize);
        return true;
      case 'deck.keylock':
        if (model) act.setKeylock(!model.keylock);
        return true;
      default:
        return false;
    }
  }

  #deckAction(d: Deck, param: string): boolean {
    const { act, view } = d;
    const hot = /^deck\.hotcue\.([1-8])$/.exec(param);
    if (hot) {
      act.goHotCue(Number(hot[1]) - 1);
      return true;
    }
    const del = /^deck\.hotcue\.delete\.([1-8])$/.exec(param);
    if (del) {
      act.clearHotCue(Number(del[1]) - 1);
      return true;
    }
    const withTrack = (op: () => void) => {
      if (view.hasTrack) op();
      return true;
    };
    switch (param) {
      case 'deck.cue.set':
        act.setCueAtPlayhead();
        return true;
      case 'deck.grid.downbeat':
        act.markDownbeatAtPlayhead();
        return true;
      case 'deck.grid.align':
        act.alignGridAtPlayhead();
        return true;
      case 'deck.key.up':
      case 'deck.key.down':
        act.shiftKey(param === 'deck.key.up' ? 1 : -1);
        return true;
      case 'deck.transport.play':
        return withTrack(() => act.play());
      case 'deck.transport.pause':
        return withTrack(() => act.pause());
      case 'deck.tempo.range.up':
      case 'deck.tempo.range.down':
        act.stepTempoRange(param.endsWith('up') ? 1 : -1);
        return true;
      case 'deck.filter.type': {
        const at = FILTER_CYCLE.indexOf(view.filterMode as FilterMode);
        const next = at < 0 ? 'lowpass' : FILTER_CYCLE[(at + 1) % FILTER_CYCLE.length];
        if (next === 'lowpass') act.setFilter({ mode: 'lowpass', frequency: FILTER_CEILING });
        else if (next === 'highpass') act.setFilter({ mode: 'highpass', frequency: FILTER_FLOOR });
        else act.setFilter({ mode: 'dj', dj: 0.5 });
        return true;
      }
      case 'deck.loop.halve':
      case 'deck.loop.double':
        act.scaleLoop(param.endsWith('halve') ? 0.5 : 2);
        return true;
      case 'deck.loop.backward':
      case 'deck.loop.forward':
        act.shiftLoop(param.endsWith('forward') ? 1 : -1);
        return true;
      case 'deck.loop.arm':
        if (view.loop === null) act.toggleLoop();
        return true;
      case 'deck.jump.backward':
      case 'deck.jump.forward':
        return withTrack(() => act.jump(param.endsWith('forward') ? 1 : -1));
      case 'deck.jump.halve':
      case 'deck.jump.double':
        act.scaleJumpLength(param.endsWith('halve') ? 0.5 : 2);
        return true;
      case 'deck.section.jumpBack':
      case 'deck.section.jumpForward':
        return withTrack(() => act.jumpSection(param.endsWith('Forward') ? 1 : -1));
      default:
        return false;
    }
  }

  /** The current value of a target on a deck slot, for LED feedback; null when it has none. */
  read(param: string, slot: number): number | null {
    const m = this.#in.engine.mixer;
    if (param === 'master.gain') return m.masterGain;
    if (param === 'master.crossfade') return m.crossfade;
    if (!param.startsWith('deck.') || slot < 1) return null;
    const id = this.#in.deckIds()[slot - 1];
    const model = id === undefined ? undefined : this.#in.engine.deckModel(id);
    const view = id === undefined ? undefined : this.#in.deck(id);
    if (!model || !view || id === undefined) return null;
    const band = EQ_BANDS[param];
    if (band) return view.eq[band] ?? 0;
    switch (param) {
      case 'deck.fader.gain':
        return model.gain;
      case 'deck.fader.volume':
        return model.volume;
      case 'deck.rate': {
        const r = this.#in.tempoRange(slot) / 100;
        return 0.5 + 1.5 * clamp01((model.rate - (1 - r)) / (2 * r));
      }
      case 'deck.filter.freq':
        return view.filterMode === 'dj'
          ? view.filterDj
          : clamp01(Math.log(view.filterFrequency / FILTER_FLOOR) / Math.log(FILTER_CEILING / FILTER_FLOOR));
      case 'deck.key.shift':
        return view.keyShift;
      case 'deck.keylock':
        return view.keylock ? 1 : 0;
      case 'deck.monitor':
        return view.monitor ? 1 : 0;
      case 'deck.sync':
        return view.synced ? 1 : 0;
      case 'deck.lead':
        return this.#in.engine.leadDeck() === id ? 1 : 0;
      case 'deck.transport.playPause':
        return view.state === 'playing' ? 1 : 0;
      case 'deck.transport.cue':
        // The cue lamp lights on the cue point; positions carry the engine's rounding.
        return view.state === 'stopped' && view.hasTrack && Math.abs(view.position - view.cue) <= 0.001 ? 1 : 0;
      case 'deck.loop.length':
        return view.loopLength;
      default:
        return null;
    }
  }
}
