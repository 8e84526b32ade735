import { describe, expect, it } from 'vitest';
import { createSession, emptyCatalog, type Session } from '../engine/session';
import { SettingsStore } from '../engine/settings';
import type { StoredProfile } from '../engine/settings-controllers';
import { defaultIoSettings } from '../engine/settings-io';
import { makeTrack, recordingBackend } from '../engine/test-fixtures';
import { IntentExecutor, type AppHooks } from './executor';
import type { MappingIntent } from './mapping';
import { BUILTIN_PROFILES } from './profiles';
import { createSessionRuntime, sessionExecutorInputs } from './session-runtime';
import { FakeAccess, FakeClock } from './test-fakes';

function makeSession(): Session {
  const b = recordingBackend();
  return createSession(
    { deckCount: 4, syncScope: 'beats', curve: 'constantPower', bands: 3, io: defaultIoSettings() },
    { backend: b.backend, catalog: emptyCatalog, uuid: () => 'track-1' },
  );
}

/** "xone-k3" with LED feedback on some rows (deck 1's play button), stored over the built-in. */
function xoneWithLamps(rows: string[]): StoredProfile {
  const k3 = BUILTIN_PROFILES[0]!;
  return { ...k3, mappings: k3.mappings.map((r) => (rows.includes(r.id) ? { ...r, feedback: true } : r)) } as unknown as StoredProfile;
}

/** The end of the page's turn, when a delivery's lamps go out. */
const delivered = () => new Promise<void>((r) => queueMicrotask(r));

async function rig(lamps = ['play-d1']) {
  const session = makeSession();
  session.engine.loadTrack('deck-1', makeTrack(60));
  const store = new SettingsStore({ storage: null, desktop: false });
  store.setControllerProfiles({ 'xone-k3': xoneWithLamps(lamps) });
  const access = new FakeAccess();
  access.inputs = [{ id: 'cm-1', name: 'XONE:K3' }];
  access.outputs = [{ id: 'cm-2', name: 'XONE:K3' }];
  const runtime = createSessionRuntime(session, { store, phaseMode: () => store.phaseMode.get(), access, clock: new FakeClock() });
  await runtime.activate();
  return { session, access, runtime, deck: () => session.engine.getDeck('deck-1') };
}

describe('a controller runtime over a session', () => {
  it('note 52 plays and pauses deck 1, and its lamp follows on the paired output', async () => {
    const { access, deck, runtime } = await rig();
    access.play('cm-1', [0x9e, 52, 127]);
    expect(deck().state).toBe('playing');
    await delivered();
    expect(access.sent.at(-1)).toEqual(['cm-2', [0x9e, 52, 127]]);
    access.play('cm-1', [0x8e, 52, 0]); // the release of a toggle changes nothing
    access.play('cm-1', [0x9e, 52, 127]);
    expect(deck().state).not.toBe('playing');
    await delivered();
    expect(access.sent.at(-1)).toEqual(['cm-2', [0x8e, 52, 0]]);
    runtime.dispose();
  });

  it("a delivery's knob moves and presses each act on what the ones before changed, light their lamps in order in one send, and publish once", async () => {
    const { access, session, deck, runtime } = await rig(['eq-low-d1', 'play-d1']);
    session.engine.emit(); // the lamps' first report
    let published = 0;
    session.engine.subscribe(() => published++);
    published = 0;
    access.sent.length = 0;
    access.play('cm-1', [0xbe, 4, 10, 4, 90]);
    access.play('cm-1', [0x9e, 52, 127, 0x8e, 52, 0, 0x9e, 52, 127, 0xbe, 4, 127]); // play, release, pause
    expect(published).toBe(0);
    await delivered();
    expect(published).toBe(1);
    expect(deck().state).not.toBe('playing');
    expect(deck().eq.low).toBe(6);
    expect(access.sent).toEqual([['cm-2', [0xbe, 4, 10, 0xbe, 4, 90, 0x9e, 52, 127, 0x8e, 52, 0, 0xbe, 4, 127]]]);
    runtime.dispose();
  });

  it.each<[string, number[], (s: Session) => unknown, unknown]>([
    ['low EQ knob fully up', [0xbe, 4, 127], (s) => s.engine.getDeck('deck-1').eq.low, 6],
    ['gain fader down to the curve floor', [0xbe, 16, 0], (s) => s.engine.getDeck('deck-1').gain < 0.001, true],
    ['key lock button', [0x9e, 48, 127], (s) => s.engine.getDeck('deck-1').keylock, false],
    ['lead button of deck 2', [0x9e, 29, 127], (s) => s.engine.master, 'deck-2'],
    ['crossfader encoder one step right', [0xbe, 20, 1], (s) => s.engine.mixer.crossfade > 0.5, true],
  ])('%s reaches the session', async (_, bytes, read, want) => {
    const { access, session, runtime } = await rig();
    access.play('cm-1', bytes);
    expect(read(session)).toEqual(want);
    runtime.dispose();
  });
});

describe('the executor over a session', () => {
  const run = (session: Session, ...intents: MappingIntent[]) => {
    const x = new IntentExecutor(sessionExecutorInputs(session, () => 'bar'));
    for (const i of intents) x.execute(i);
    return x;
  };

  it.each<[number, number]>([
    [1.25, 1],
    [2, 1.08],
    [0.5, 0.92],
  ])('rate control %d on the default 8 %% range gives rate %d and reads back', (control, rate) => {
    const session = makeSession();
    const x = run(session, { kind: 'set', param: 'deck.rate', deck: 1, value: control });
    expect(session.engine.getDeck('deck-1').rate).toBeCloseTo(rate, 9);
    expect(x.read('deck.rate', 1)).toBeCloseTo(control, 9);
  });

  it('the filter knob moves the DJ filter; the type button switches it to low-pass at 18 kHz', () => {
    const session = makeSession();
    const d = session.engine.getDeck('deck-2');
    run(session, { kind: 'set', param: 'deck.filter.freq', deck: 2, value: 0.25 });
    expect(d.filter).toMatchObject({ mode: 'dj', dj: 0.25 });
    const x = run(session, { kind: 'action', param: 'deck.filter.type', deck: 2 });
    expect(d.filter).toMatchObject({ mode: 'lowpass', frequency: 18000 });
    expect(x.read('deck.filter.freq', 2)).toBeCloseTo(1, 9);
  });

  it('effect targets reach the unit the snapshot names; buttons by the active effect', () => {
    const session = makeSession();
    session.setFxEffect(0, 'echo');
    const wasOn = session.fx(0)!.on;
    run(
      session,
      { kind: 'set', param: 'fx1.level', value: 0.7 },
      { kind: 'toggle', param: 'fx1.on' },
      { kind: 'toggle', param: 'fx1.deck3' },
      { kind: 'action', param: 'fx1.b2' },
    );
    expect(session.fx(0)).toMatchObject({ level: 0.7, on: !wasOn, decks: ['deck-3'], hold: true });
  });

  it('the cue lamp lights on a stopped deck at its cue, and not once it plays', () => {
    const session = makeSession();
    session.engine.loadTrack('deck-1', makeTrack(60));
    session.engine.setCue('deck-1', 12.5);
    session.engine.seek('deck-1', 12.5);
    const x = run(session);
    expect(x.read('deck.transport.cue', 1)).toBe(1);
    run(session, { kind: 'toggle', param: 'deck.transport.playPause', deck: 1 });
    expect(x.read('deck.transport.cue', 1)).toBe(0);
  });

  it('the application hooks receive explorer steps and the deck id to load', () => {
    const session = makeSession();
    const calls: unknown[][] = [];
    const hooks = new Proxy({}, { get: (_, name) => (...args: unknown[]) => calls.push([name, ...args]) }) as AppHooks;
    const x = new IntentExecutor(sessionExecutorInputs(session, () => 'bar', hooks));
    x.execute({ kind: 'add', param: 'app.explorer.step5', delta: -2 });
    x.execute({ kind: 'action', param: 'app.track.load', deck: 3 });
    expect(calls).toEqual([
      ['explorerStep', -5],
      ['loadSelected', 'deck-3'],
    ]);
  });
});
