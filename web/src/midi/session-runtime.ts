// A controller runtime over a real session: the executor reads the engine's deck and effect models
// and the session's tempo ranges and acts through its deck actions and engine; feedback follows
// the engine's change notices, and a controller's delivery holds them until it has run. One runtime per session; the application root makes a new one when the session changes.

import type { DeckModel } from '../engine/deck';
import type { DjEngine } from '../engine/engine';
import type { FxSnapshot } from '../engine/fx';
import type { Session } from '../engine/session';
import type { MidiAccess } from './access';
import { IntentExecutor, type AppHooks, type DeckView, type EngineOps, type ExecutorInputs, type FxView } from './executor';
import { ControllerRuntime, type RuntimeClock, type RuntimeStore } from './runtime';

export interface SessionRuntimeOptions {
  store: RuntimeStore;
  phaseMode: () => 'beat' | 'bar' | 'phrase';
  hooks?: AppHooks;
  /** The native shell's access; without one the runtime uses Web MIDI. */
  access?: MidiAccess;
  clock?: RuntimeClock;
}

function deckView(d: DeckModel, master: string | null): DeckView {
  return {
    id: d.id,
    hasTrack: d.track !== null,
    duration: d.track?.audio.duration ?? 0,
    state: d.state,
    position: d.position,
    cue: d.cue,
    monitor: d.monitor,
    master: master === d.id,
    synced: d.synced,
    loop: d.loop,
    filterMode: d.filter.mode,
    filterDj: d.filter.dj,
    filterFrequency: d.filter.frequency,
    eq: { ...d.eq },
    keyShift: d.keyShift,
    keylock: d.keylock,
    loopLength: d.loopLength,
  };
}

function fxView(u: FxSnapshot): FxView {
  return { id: u.id, kind: u.effect, on: u.on, level: u.level, params: u.effect ? [...u.params[u.effect]] : [], decks: u.decks };
}

function engineOps(engine: DjEngine): EngineOps {
  const mixer = engine.mixer;
  return {
    // Through the engine, so the change is published (and echoed to the LEDs) like any other.
    mixer: {
      get masterGain() {
        return mixer.masterGain;
      },
      get crossfade() {
        return mixer.crossfade;
      },
      get monitorCueMix() {
        return mixer.monitorCueMix;
      },
      setMasterGain: (v) => engine.setMasterGain(v),
    },
    deckModel: (id) => engine.decks.find((d) => d.id === id),
    setCrossfadePosition: (v) => engine.setCrossfadePosition(v),
    setMonitorVolume: (v) => engine.setMonitorVolume(v),
    setMonitorCueMix: (v) => engine.setMonitorCueMix(v),
    setFxLevel: (unit, v) => engine.setFxLevel(unit, v),
    setFxParam: (unit, knob, v) => engine.setFxParam(unit, knob, v),
    setFxOn: (unit, on) => engine.setFxOn(unit, on),
    setFxDeck: (unit, deck, on) => engine.setFxDeck(unit, deck, on),
    fxButton: (unit, name) => engine.fxButton(unit, name),
    setPhase: (deck, offset, bar) => engine.setPhase(deck, offset, bar),
    nudgePhase: (deck, delta) => engine.nudgePhase(deck, delta),
    leadDeck: () => engine.master,
  };
}

/** What the executor reads and calls, taken from a session. */
export function sessionExecutorInputs(session: Session, phaseMode: () => 'beat' | 'bar' | 'phrase', hooks?: AppHooks): ExecutorInputs {
  // The views are read from the models, not from the published snapshot: while a controller's
  // delivery holds publication, each of its messages must see what the ones before it changed.
  const engine = session.engine;
  const deckId = (slot: number) => session.decks[slot - 1]?.id;
  const inputs: ExecutorInputs = {
    deckIds: () => session.decks.map((d) => d.id),
    actions: (slot) => session.decks[slot - 1]?.actions,
    engine: engineOps(session.engine),
    deck: (id) => {
      const d = engine.decks.find((deck) => deck.id === id);
      return d && deckView(d, engine.master);
    },
    fx: (id) => {
      const u = engine.fxSection.units.find((unit) => unit.id === id);
      return u && fxView(engine.fxSection.fxSnapshot(u));
    },
    tempoRange: (slot) => {
      const id = deckId(slot);
      return id === undefined ? 0 : session.effectiveTempoRange(id);
    },
    phaseMode,
  };
  if (hooks) inputs.hooks = hooks;
  return inputs;
}

/** The controller runtime of a session. */
export function createSessionRuntime(session: Session, options: SessionRuntimeOptions): ControllerRuntime {
  const executor = new IntentExecutor(sessionExecutorInputs(session, options.phaseMode, options.hooks));
  return new ControllerRuntime({
    ...(options.access ? { access: options.access } : {}),
    ...(options.clock ? { clock: options.clock } : {}),
    store: options.store,
    executor,
    deckCount: () => session.decks.length,
    subscribeEngine: (listener) => session.engine.subscribe(() => listener()),
    holdEngine: () => session.engine.hold(),
  });
}
