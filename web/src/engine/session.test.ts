import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setAnalysisWorkerFactory, type FullMessage } from './analysis-client';
import { createJobsRegistry } from '../library/jobs';
import { createMemoryCache } from '../library/cache';
import type { LibraryItem } from '../library/records';
import { testItem } from '../library/test-port';
import { createMemo, createRoot } from 'solid-js';
import {
  createSession,
  DECODE_CONTEXT_AHEAD_MS,
  emptyCatalog,
  foldAnalysisTempo,
  rememberDeckStates,
  type FrameScheduler,
  type LoadCatalog,
  type Session,
} from './session';
import { settings } from './settings';
import { defaultIoSettings } from './settings-io';
import { fileFromPath } from './desktop';
import { installFakeShell, type FakeShell } from './fake-shell';
import { FakeWorker, makeTrack, recordingBackend } from './test-fixtures';
import type { TrackAudio } from './types';

/** A decoding context that answers each decode when the test lets it. */
function decoder() {
  const waiting: (() => void)[] = [];
  let fail: string | null = null;
  const context = {
    decodeAudioData: (bytes: ArrayBuffer) =>
      new Promise((resolve, reject) => {
        waiting.push(() => {
          if (fail) return reject(new Error(fail));
          const n = Math.max(1, bytes.byteLength) * 100;
          resolve({ sampleRate: 48000, numberOfChannels: 2, duration: n / 48000, getChannelData: () => new Float32Array(n) });
        });
      }),
  } as unknown as BaseAudioContext;
  return {
    context,
    answer: async () => {
      await vi.waitFor(() => expect(waiting.length).toBeGreaterThan(0));
      waiting.shift()!();
    },
    failWith: (m: string | null) => (fail = m),
  };
}

let workers: FakeWorker[];
beforeEach(() => {
  workers = [];
  setAnalysisWorkerFactory(() => {
    const w = new FakeWorker();
    workers.push(w);
    return w;
  });
});
afterEach(() => vi.restoreAllMocks());

function make(deckCount: 2 | 4 = 2, catalog: LoadCatalog = emptyCatalog, frame?: FrameScheduler) {
  const b = recordingBackend();
  const d = decoder();
  const jobs = createJobsRegistry();
  const session = createSession(
    { deckCount, syncScope: 'beats', curve: 'constantPower', bands: 3, io: defaultIoSettings() },
    { backend: b.backend, decodeContext: () => d.context, jobs, uuid: () => 'track-1', catalog, ...(frame ? { frame } : {}) },
  );
  return { session, b, d, jobs };
}

/** A catalog that records what the deck actions write back. */
function mirrorCatalog() {
  const writes: unknown[][] = [];
  const catalog: LoadCatalog = {
    ...emptyCatalog,
    mirrorDeck: (deck) => void writes.push(['deck', deck]),
    mirrorHotCueSet: (deck, slot, immediate) => void writes.push(['set', deck, slot, immediate]),
    mirrorHotCueClear: (deck, slot, time) => void writes.push(['clear', deck, slot, time]),
    recacheAnalysis: (deck) => void writes.push(['recache', deck]),
  };
  return { catalog, writes };
}

const file = (name: string, type = 'audio/mpeg') => new File([new Uint8Array(48)], name, { type });

function fullFor(w: FakeWorker, over: Partial<FullMessage> = {}): FullMessage {
  return {
    kind: 'full',
    bpm: 128,
    bpmConfidence: 1,
    key: 'A min',
    camelot: '8A',
    keyConfidence: 1,
    duration: 0.1,
    peaks: new Float32Array(0),
    bandInterval: 0,
    bands: new Float32Array(0),
    bandLevels: new Float32Array(0),
    beatGrid: [0, 60 / 128],
    downbeats: [0],
    channels: w.posted[0]!.channels,
    ...over,
  };
}

describe('tempo fold', () => {
  it('keeps the bars where they were when 190 BPM folds to 95 with the first downbeat on beat 2', () => {
    const t = makeTrack(20, 190, { firstBeat: 0.1 });
    const a = t.analysis!;
    a.downbeats = a.beatGrid.filter((_, i) => i % 4 === 2);
    const folded = foldAnalysisTempo(a, [60, 180]);
    expect(folded.bpm).toBe(95);
    expect(folded.bpmDetected).toBe(95);
    expect(folded.beatGrid.length).toBe(Math.ceil(a.beatGrid.length / 2));
    // Every folded downbeat is one of the analysed ones: the phase did not move.
    for (const db of folded.downbeats) expect(a.downbeats.some((x) => Math.abs(x - db) < 1e-9)).toBe(true);
    expect(folded.downbeats[0]).toBeCloseTo(a.downbeats[0]!, 9);
  });
});

describe('loading a dropped file', () => {
  let s: Session;
  let t: ReturnType<typeof make>;
  beforeEach(() => {
    t = make();
    s = t.session;
  });

  it('decodes, puts the track on the deck, analyses and finishes its job', async () => {
    const loading = s.drop('deck-1', [file('Kick 128.mp3')]);
    expect(s.decks[0]!.status()).toEqual({ phase: 'decoding' });
    await t.d.answer();
    await vi.waitFor(() => expect(workers).toHaveLength(1));
    const w = workers[0]!;
    expect(s.decks[0]!.status()).toEqual({ phase: 'analyzing' });
    expect(s.engine.getDeck('deck-1').track?.name).toBe('Kick 128.mp3');
    w.send({ ready: true });
    w.send(fullFor(w));
    await loading;
    expect(s.decks[0]!.status()).toEqual({ phase: 'ready' });
    expect(s.engine.getDeck('deck-1').analysis?.bpm).toBe(128);
    expect(s.engine.getDeck('deck-1').track!.audio.channels[0]!.length).toBe(4800);
    expect(t.jobs.finished()[0]).toMatchObject({ outcome: 'done', summary: '128.0 BPM · 8A', label: 'Kick 128.mp3' });
    expect(t.jobs.log().map((l) => l.text.slice(11)).reverse()).toEqual([
      '▶ analysis "Kick 128.mp3" — decoding…',
      'analysis "Kick 128.mp3" — decoded (0.1 s audio)',
      'analysis "Kick 128.mp3" — sign unavailable',
      'analysis "Kick 128.mp3" — new track',
      'analysis "Kick 128.mp3" — on deck',
      expect.stringMatching(/^✔ analysis "Kick 128.mp3" 128.0 BPM · 8A \(\d+\.\d s\)$/),
    ]);
  });

  it('puts a track without a path on its deck once the back end is ready to copy its samples', async () => {
    let ready: () => void = () => {};
    const prepared: TrackAudio[] = [];
    t.b.backend.preparePack = (audio) => (prepared.push(audio), new Promise<void>((r) => (ready = r)));
    const loading = s.drop('deck-1', [file('Kick 128.mp3')]);
    await t.d.answer();
    await vi.waitFor(() => expect(prepared).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(s.engine.getDeck('deck-1').track).toBeNull();
    ready();
    await vi.waitFor(() => expect(workers).toHaveLength(1));
    expect(s.engine.getDeck('deck-1').track!.audio).toBe(prepared[0]);
    workers[0]!.send({ ready: true });
    workers[0]!.send(fullFor(workers[0]!));
    await loading;
    expect(s.decks[0]!.status()).toEqual({ phase: 'ready' });
  });

  it('refuses a second drop while decoding and accepts one after an error', async () => {
    t.d.failWith('EncodingError: unsupported');
    const first = s.drop('deck-1', [file('a.mp3')]);
    await s.drop('deck-1', [file('b.mp3')]);
    await t.d.answer();
    await first;
    expect(s.decks[0]!.status()).toEqual({ phase: 'error', message: 'EncodingError: unsupported' });
    expect(t.jobs.finished().map((j) => j.label)).toEqual(['a.mp3']);
    t.d.failWith(null);
    const again = s.drop('deck-1', [file('c.mp3')]);
    expect(s.decks[0]!.status()).toEqual({ phase: 'decoding' });
    await t.d.answer();
    await vi.waitFor(() => expect(workers).toHaveLength(1));
    workers[0]!.onerror?.(new Event('error'));
    await again;
    expect(s.decks[0]!.status()).toEqual({ phase: 'error', message: 'Worker error: unknown' });
  });

  it('re-decodes the audio a crashed worker took away before it reports the failure', async () => {
    const loading = s.drop('deck-2', [file('x.flac', '')]);
    await t.d.answer();
    await vi.waitFor(() => expect(workers).toHaveLength(1));
    workers[0]!.send({ ready: true });
    expect(s.engine.getDeck('deck-2').track!.audio.channels[0]!.length).toBe(0);
    workers[0]!.onerror?.(new Event('error'));
    await t.d.answer();
    await loading;
    expect(s.engine.getDeck('deck-2').track!.audio.channels[0]!.length).toBe(4800);
    expect(s.decks[1]!.status()).toMatchObject({ phase: 'error' });
  });

  it('refuses what is not an audio file with its own status and job', async () => {
    await s.drop('deck-1', [file('notes.txt', 'text/plain')]);
    expect(s.decks[0]!.status()).toEqual({ phase: 'error', message: 'not an audio file (notes.txt)' });
    expect(t.jobs.finished()[0]).toMatchObject({ outcome: 'error', summary: 'not an audio file' });
  });
});

describe('signing a dropped file in the desktop shell', () => {
  let shell: FakeShell;
  beforeEach(() => (shell = installFakeShell()));
  afterEach(() => shell.uninstall());

  const digest = 'ABCDEF0123456789'.repeat(4);
  it.each([
    ['the engine digests its path', () => digest, 'signed', 'abcdef0123456789'],
    ['a path the engine cannot read leaves it unsigned, and the load goes on', () => {
      throw 'open /m/a b.mp3: No such file or directory';
    }, 'sign unavailable', null],
  ])('%s', async (_, fingerprint, outcome, signature) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.answer('library_fingerprint', fingerprint);
    const asked: (string | null)[] = [];
    const t = make(2, { ...emptyCatalog, findForLoad: async (sig) => (asked.push(sig), null) });
    const dropped = fileFromPath('/m/a b.mp3', new Uint8Array(48));
    const readBack = vi.spyOn(dropped, 'arrayBuffer');
    const loading = t.session.drop('deck-1', [dropped]);
    await t.d.answer();
    await vi.waitFor(() => expect(workers).toHaveLength(1));
    workers[0]!.send({ ready: true });
    workers[0]!.send(fullFor(workers[0]!));
    await loading;
    expect(shell.calls.filter((c) => c.cmd === 'library_fingerprint').map((c) => c.args)).toEqual([{ path: '/m/a b.mp3' }]);
    expect(asked).toEqual([signature]);
    expect(t.jobs.log().map((l) => l.text.slice(11))).toContain(`analysis "a b.mp3" — ${outcome}`);
    expect(t.session.decks[0]!.status()).toEqual({ phase: 'ready' });
    // Neither the decode nor the signature read the file back.
    expect(readBack).not.toHaveBeenCalled();
  });
});

describe('the page audio context in the desktop shell', () => {
  // WebKitGTK holds the window's thread while the context opens its output: it is made after
  // start-up, not at the first drop. The disposed case goes first: the context is the page's one.
  it.each([
    ['is not made by a session disposed before then', true, 0],
    ['is made ahead of the first load', false, 1],
  ])('%s', async (_name, disposeFirst, made) => {
    const shell = installFakeShell();
    vi.useFakeTimers();
    let contexts = 0;
    vi.stubGlobal('AudioContext', class { constructor() { contexts++; } });
    try {
      const session = createSession(
        { deckCount: 2, syncScope: 'beats', curve: 'constantPower', bands: 3, io: defaultIoSettings() },
        { backend: recordingBackend().backend, catalog: emptyCatalog, jobs: createJobsRegistry() },
      );
      vi.advanceTimersByTime(DECODE_CONTEXT_AHEAD_MS - 1);
      expect(contexts).toBe(0);
      const disposed = disposeFirst ? session.dispose() : null;
      vi.advanceTimersByTime(1);
      expect(contexts).toBe(made);
      vi.useRealTimers();
      await (disposed ?? session.dispose());
    } finally {
      vi.useRealTimers();
      vi.unstubAllGlobals();
      shell.uninstall();
    }
  });
});

describe('re-analysing library items', () => {
  const item = (id: string, locations: [rootId: string, relPath: string, missing?: boolean][] = []) =>
    testItem(id, {
      name: `${id}.mp3`,
      locations: locations.map(([rootId, relPath, missing]) => ({ rootId, relPath, size: 48, lastSeenAt: 0, missing: !!missing })),
    });

  /** A session over a library of its own in memory, outside the shell. */
  async function librarySession(items: LibraryItem[], blobs: string[] = []) {
    const cache = createMemoryCache();
    for (const i of items) await cache.putItem(i);
    for (const id of blobs) await cache.putBlob(id, new Blob([new Uint8Array(48)]));
    const b = recordingBackend();
    const d = decoder();
    const jobs = createJobsRegistry();
    let n = 0;
    const session = createSession(
      { deckCount: 2, syncScope: 'beats', curve: 'constantPower', bands: 3, io: defaultIoSettings() },
      {
        backend: b.backend,
        decodeContext: () => d.context,
        jobs,
        uuid: () => `track-${++n}`,
        library: { cache: () => cache, roots: () => [], desktop: false },
        bpmRange: () => [60, 180],
      },
    );
    await vi.waitFor(() => expect(session.catalog!.allRows()).toHaveLength(items.length));
    return { session, d, jobs, cache };
  }

  /** Answers the next analysis: 190 BPM with the first downbeat on beat 2, then its structure. */
  async function analyse() {
    await vi.waitFor(() => expect(workers.length).toBeGreaterThan(0));
    const w = workers.shift()!;
    w.send({ ready: true });
    const beatGrid = Array.from({ length: 16 }, (_, k) => (k * 60) / 190);
    w.send(fullFor(w, { bpm: 190, duration: 5, beatGrid, downbeats: beatGrid.filter((_, k) => k % 4 === 2) }));
    // The structure comes a while after the full analysis, as the worker sends it.
    await new Promise((r) => setTimeout(r, 20));
    w.send({ kind: 'structure', sections: [{ startBeats: 0, endBeats: 16, kind: 'intro', confidence: 1 }], phraseStarts: Float32Array.from([0]) });
  }

  it('re-analyses an item from its stored file: folded tempo and structure cached, the item gets its duration', async () => {
    const { session, d, jobs, cache } = await librarySession([item('a')], ['a']);
    const running = session.reanalyzeEntry('a');
    // A second request while the first runs answers at once and starts nothing.
    expect(await session.reanalyzeEntry('a')).toBe('done');
    expect(jobs.running()).toMatchObject([{ label: 'a.mp3', note: 're-analyzing — decoding', entryId: 'a' }]);
    await d.answer();
    await analyse();
    expect(await running).toBe('done');
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'done', summary: '95.0 BPM · 8A' });
    const cached = (await cache.getAnalysis('a')) as unknown as { bpm: number; sections: unknown[]; downbeats: number[] };
    expect(cached.bpm).toBe(95);
    expect(cached.sections).toHaveLength(1);
    expect(cached.downbeats[0]).toBeCloseTo((2 * 60) / 190, 9);
    await session.library!.flush();
    expect((await cache.getItem('a'))!.duration).toBe(5);
  });

  it('gives the new analysis to a deck whose track is that item', async () => {
    const { session, d } = await librarySession([]);
    const loading = session.drop('deck-1', [file('loaded.mp3')]);
    await d.answer();
    await analyse();
    await loading;
    await vi.waitFor(() => expect(session.catalog!.allRows()).toHaveLength(1));
    const id = session.catalog!.allRows()[0]!.item.id;
    const running = session.reanalyzeEntry(id);
    await d.answer();
    await analyse();
    expect(await running).toBe('done');
    expect(session.engine.getDeck('deck-1').analysis?.sections).toHaveLength(1);
    expect(session.engine.getDeck('deck-1').analysis).toBe(session.engine.getDeck('deck-1').track!.analysis);
  });

  it('answers error for an unknown item and for one without a readable file, and cancelled when its job is cancelled', async () => {
    const { session, d, jobs } = await librarySession([item('lost'), item('b')], ['b']);
    expect(await session.reanalyzeEntry('nobody')).toBe('error');
    expect(await session.reanalyzeEntry('lost')).toBe('error');
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'error', summary: 'no readable location (missing file / dead root?)' });
    const running = session.reanalyzeEntry('b');
    await vi.waitFor(() => expect(jobs.running()).toHaveLength(1));
    jobs.cancelJob(jobs.running()[0]!.id);
    await d.answer();
    expect(await running).toBe('cancelled');
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'cancelled', summary: 'cancelled' });
    expect(workers).toHaveLength(0);
  });

  it('re-analyses the items of a folder one after another, and only those', async () => {
    const items = [
      item('x', [['r1', 'a/x.mp3']]),
      item('y', [['r1', 'a/b/y.mp3']]),
      item('z', [['r1', 'ab/z.mp3']]),
      item('w', [['r2', 'a/w.mp3']]),
      item('gone', [['r1', 'a/gone.mp3', true]]),
    ];
    const { session, jobs } = await librarySession(items);
    await session.reanalyzeFolder('r1', 'a//');
    expect(jobs.finished().map((j) => j.label).reverse()).toEqual(['x.mp3', 'y.mp3']);
    await session.reanalyzeFolder('r1', '');
    expect(jobs.finished().map((j) => j.label).slice(0, 3).reverse()).toEqual(['x.mp3', 'y.mp3', 'z.mp3']);
  });

  it('registers a file at its place and analyses it as a new item', async () => {
    const { session, d, jobs } = await librarySession([]);
    const analysing = session.analyzeFile({ file: file('new.mp3'), rootId: 'r1', relPath: 'new.mp3' });
    await d.answer();
    await analyse();
    await analysing;
    expect(jobs.finished()[0]).toMatchObject({ label: 'new.mp3', outcome: 'done', summary: '95.0 BPM · 8A' });
    await vi.waitFor(() => expect(session.catalog!.allRows()).toHaveLength(1));
    expect(session.catalog!.allRows()[0]!.item.locations).toMatchObject([{ rootId: 'r1', relPath: 'new.mp3' }]);
  });
});

/** Frames the test draws by hand: `draw()` runs the callbacks asked for so far. */
function manualFrames() {
  let waiting: (() => void)[] = [];
  const frame: FrameScheduler = (callback) => {
    waiting.push(callback);
    return () => (waiting = waiting.filter((c) => c !== callback));
  };
  const draw = () => {
    const now = waiting;
    waiting = [];
    for (const c of now) c();
  };
  return { frame, draw, asked: () => waiting.length };
}

describe('views follow the engine once per frame', () => {
  it('a burst of changes asks for one frame; the views see the newest at that frame, other readers at once', () => {
    const frames = manualFrames();
    const { session } = make(2, emptyCatalog, frames.frame);
    createRoot((dispose) => {
      const seen: number[] = [];
      createMemo(() => seen.push(session.snapshot().crossfade.position));
      // A controller's crossfader at a thousand messages a second: a hundred changes in a frame.
      for (let i = 1; i <= 100; i++) session.setCrossfadePosition(i / 100);
      expect(frames.asked()).toBe(1);
      expect(seen).toEqual([0.5]);
      expect(session.crossfadePosition()).toBe(0.5);
      // The controller's executor and the unload guard read outside the views.
      expect(session.snapshot().crossfade.position).toBe(1);
      frames.draw();
      expect(seen).toEqual([0.5, 1]);
      expect(session.crossfadePosition()).toBe(1);
      // Nothing changed since: no frame is asked for.
      frames.draw();
      expect(frames.asked()).toBe(0);
      expect(seen).toEqual([0.5, 1]);
      dispose();
    });
  });

  it('a frame asked for before the session is disposed of never runs', async () => {
    const frames = manualFrames();
    const { session } = make(2, emptyCatalog, frames.frame);
    session.setCrossfadePosition(0.25);
    expect(frames.asked()).toBe(1);
    await session.dispose();
    expect(frames.asked()).toBe(0);
  });
});

describe('session lifecycle', () => {
  it('closes the back end before it resolves its disposal, and carries a loaded deck to the next session', async () => {
    const first = make();
    let closed: () => void = () => {};
    first.b.backend.close = () => new Promise<void>((r) => (closed = r));
    const loading = first.session.drop('deck-1', [file('a.mp3')]);
    await first.d.answer();
    await vi.waitFor(() => expect(workers).toHaveLength(1));
    workers[0]!.send({ ready: true });
    workers[0]!.send(fullFor(workers[0]!));
    await loading;
    first.session.engine.play('deck-1');
    first.session.setFxEffect(0, 'echo');
    first.session.setFxLevel(0, 0.7);
    first.session.setFxParam(0, 1, 0.9);
    first.session.setFxDeck(0, 1, true);
    rememberDeckStates(first.session);
    let disposed = false;
    void first.session.dispose().then(() => (disposed = true));
    await Promise.resolve();
    expect(disposed).toBe(false);
    closed();
    await vi.waitFor(() => expect(disposed).toBe(true));

    const second = make(4);
    const deck = second.session.engine.getDeck('deck-1');
    expect(deck.track?.name).toBe('a.mp3');
    expect(deck.state).toBe('playing');
    expect(second.session.engine.getDeck('deck-3').track).toBeNull();
    // The effect unit comes over with its settings, its own knob lists and its sending deck.
    expect(second.session.fx(0)).toMatchObject({ effect: 'echo', level: 0.7, decks: ['deck-1'] });
    expect(second.session.fx(0)!.params.echo[1]).toBeCloseTo(0.9, 9);
    first.session.engine.fx[0]!.params.echo[1] = 0.1;
    expect(second.session.engine.fx[0]!.params.echo[1]).toBeCloseTo(0.9, 9);
  });

  it('widens the effective tempo range to the smallest step that covers the rate', () => {
    const { session } = make();
    session.engine.loadTrack('deck-1', makeTrack(60, 120));
    session.setTempoRange('deck-1', 16);
    session.engine.getDeck('deck-1').setRate(1.12);
    expect(session.effectiveTempoRange('deck-1')).toBe(16);
    session.setTempoRange('deck-1', 4);
    expect(session.effectiveTempoRange('deck-1')).toBe(16);
  });
});

describe('deck actions', () => {
  it('write hot cues back to the library: the cleared cue by its old time, labels deferred while typing', () => {
    const { catalog, writes } = mirrorCatalog();
    const { session } = make(2, catalog);
    session.engine.loadTrack('deck-1', makeTrack(60, 120));
    const a = session.decks[0]!.actions;
    a.setHotCue(2, 10);
    a.setHotCueLabel(2, 'drop', false);
    a.setHotCueLabel(2, 'drop!');
    a.setHotCue(2, null);
    a.clearHotCue(2);
    a.setHotCueColor(3, 5);
    a.setCueAtPlayhead();
    expect(writes).toEqual([
      ['set', 'deck-1', 2, true],
      ['set', 'deck-1', 2, false],
      ['set', 'deck-1', 2, true],
      ['clear', 'deck-1', 2, 10],
      ['deck', 'deck-1'],
    ]);
  });

  it('step the tempo range only along the steps and only to a range that covers the rate', () => {
    const { session } = make();
    session.engine.loadTrack('deck-2', makeTrack(60, 120));
    const a = session.decks[1]!.actions;
    const steps: [direction: 1 | -1, rate: number, from: number, to: number][] = [
      [1, 1, 8, 16],
      [-1, 1, 8, 4],
      [-1, 1.12, 16, 16],
      [1, 1, 100, 100],
      [-1, 1, 4, 4],
      [1, 1, 12, 12],
    ];
    for (const [direction, rate, from, to] of steps) {
      session.setTempoRange('deck-2', from);
      session.engine.getDeck('deck-2').setRate(rate);
      a.stepTempoRange(direction);
      expect([direction, rate, from, session.tempoRange('deck-2')]).toEqual([direction, rate, from, to]);
    }
  });

  it('let the views follow a tempo range change and write a chosen source into the I/O settings', () => {
    const { session } = make();
    session.setTempoRange('deck-1', 8);
    createRoot((dispose) => {
      const range = createMemo(() => session.tempoRange('deck-1'));
      expect(range()).toBe(8);
      session.decks[0]!.actions.setTempoRange(50);
      expect(range()).toBe(50);
      dispose();
    });
    session.decks[0]!.actions.setSource('input');
    expect(session.snapshot().decks[0]!.source).toBe('input');
    expect(settings().io().deckSources['deck-1']).toBe('input');
    session.decks[0]!.actions.setSource('file');
  });
});
