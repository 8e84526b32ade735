import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  analyzeTrack,
  COPY_PIECE_SAMPLES,
  decodeTrackFile,
  sectionsFromBeats,
  setAnalysisWorkerFactory,
  type AnalysisEvent,
  type FullMessage,
} from './analysis-client';
import { fileFromPath } from './desktop';
import { MinMaxPyramid, pyramidFor } from './pyramid';
import { FakeWorker } from './test-fixtures';
import type { TrackAudio } from './types';

let worker: FakeWorker;
beforeEach(() => {
  setAnalysisWorkerFactory(() => (worker = new FakeWorker()));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const audio = (): TrackAudio => ({ sampleRate: 48000, channels: [new Float32Array(480), new Float32Array(480)], duration: 60 });

function full(over: Partial<FullMessage> = {}): FullMessage {
  return {
    kind: 'full',
    bpm: 120,
    bpmConfidence: 0.9,
    key: 'A min',
    camelot: '8A',
    keyConfidence: 0.8,
    duration: 60,
    peaks: new Float32Array(4),
    bandInterval: 0.01,
    bands: new Float32Array(0),
    bandLevels: new Float32Array(0),
    beatGrid: Float32Array.from([0.5, 1, 1.5]),
    downbeats: Float32Array.from([0.5]),
    channels: worker.posted[0]!.channels,
    ...over,
  };
}

describe('sectionsFromBeats', () => {
  it('drops the empty section and closes the gaps: (0,32), (32,32), (30,64) at 120 BPM from 0.5 s', () => {
    const r = sectionsFromBeats(
      { duration: 60 },
      [
        { startBeats: 0, endBeats: 32, kind: 'intro', confidence: 0.5 },
        { startBeats: 32, endBeats: 32, kind: 'drop', confidence: 1 },
        { startBeats: 30, endBeats: 64, kind: 'verse', confidence: Number.NaN },
      ],
      [16, 16, 0, 200],
      120,
      0.5,
    )!;
    expect(r.sections.map((s) => [s.start, s.end, s.kind, s.confidence])).toEqual([
      [0, 16.5, 'intro', 0.5],
      [16.5, 60, 'verse', 0],
    ]);
    expect(r.phrases).toEqual([0.5, 8.5]);
  });

  it('starts the first section at 0 and gives nothing without a tempo or a grid', () => {
    const one = [{ startBeats: 16, endBeats: 40, kind: 'drop', confidence: 1 }];
    expect(sectionsFromBeats({ duration: 60 }, one, [], 120, 0)!.sections).toEqual([
      { start: 0, end: 60, kind: 'drop', confidence: 1 },
    ]);
    expect(sectionsFromBeats({ duration: 60 }, one, [], 0, 0)).toBeNull();
    expect(sectionsFromBeats({ duration: 60 }, one, [], 120, null)).toBeNull();
  });
});

describe('analyzeTrack', () => {
  it('hands over the channels, reports peaks, full and structure, and places sections at the analysed tempo', async () => {
    const a = audio();
    const events: AnalysisEvent[] = [];
    const done = analyzeTrack(a, (e) => {
      events.push(e);
      // The session folds the tempo before the structure arrives.
      if (e.type === 'full') e.analysis.bpm = 60;
    });
    worker.send({ ready: true });
    expect(a.channels[0]!.length).toBe(0);
    worker.send({ kind: 'peaks', peaks: new Float32Array(2), duration: 60 });
    worker.send(full());
    const analysis = await done;
    expect(analysis.beatGrid).toEqual([0.5, 1, 1.5]);
    worker.send({
      kind: 'structure',
      sections: [
        { startBeats: 0, endBeats: 32, kind: 'intro', confidence: 1 },
        { startBeats: 32, endBeats: 64, kind: 'solo', confidence: 1 },
      ],
      phraseStarts: Float32Array.from([0, 32]),
    });
    expect(events.map((e) => e.type)).toEqual(['peaks', 'full', 'structure']);
    expect(analysis.sections).toEqual([{ start: 0, end: 60, kind: 'intro', confidence: 1 }]);
    expect(analysis.phrases).toEqual([0.5, 16.5]);
    expect(worker.terminated).toBe(true);
  });

  it("leaves the waveform's pyramid to the worker and takes up the levels it sends with the channels", async () => {
    const a = audio();
    a.channels[0]!.forEach((_, i, ch) => (ch[i] = Math.sin(i)));
    const done = analyzeTrack(a, () => {});
    // Asked for before the channels leave, the pyramid is not built on the page.
    expect(pyramidFor(a.channels[0]!)).toBeNull();
    await new Promise((r) => setTimeout(r, 20));
    worker.send({ ready: true });
    const sent = worker.posted[0]!.channels;
    const levels = new MinMaxPyramid(sent[0]!);
    for (const _ of levels.build());
    worker.send(full({ pyramid: levels.built.map((l) => l.slice()) }));
    await done;
    expect(pyramidFor(sent[0]!)?.range(0, 480, { min: 0, max: 0 })).toEqual(levels.range(0, 480, { min: 0, max: 0 }));
  });

  it('builds the pyramid on the page when the channels never left', async () => {
    vi.useFakeTimers();
    const a = audio();
    const done = analyzeTrack(a, () => {});
    const check = expect(done).rejects.toThrow('no ready handshake');
    expect(pyramidFor(a.channels[0]!)).toBeNull();
    await vi.advanceTimersByTimeAsync(10_000);
    await check;
    expect(pyramidFor(a.channels[0]!)).toBeNull();
    await vi.advanceTimersByTimeAsync(10);
    expect(pyramidFor(a.channels[0]!)?.ready).toBe(true);
  });

  it('puts the channels back and fails when the module throws', async () => {
    const a = audio();
    const done = analyzeTrack(a, () => {});
    worker.send({ ready: true });
    worker.send(full({ error: 'no channels', bpm: 0 }));
    await expect(done).rejects.toThrow('Track analysis failed: no channels');
    expect(a.channels[0]!.length).toBe(480);
  });

  it.each([
    ['no handshake', false, 10_000, 'analysis worker did not start (no ready handshake in 10 s)'],
    ['a silent worker', true, 120_000, 'analysis timed out (worker silent for 120 s)'],
  ])('fails on %s', async (_, ready, ms, message) => {
    vi.useFakeTimers();
    const done = analyzeTrack(audio(), () => {});
    const check = expect(done).rejects.toThrow(message);
    if (ready) worker.send({ ready: true });
    await vi.advanceTimersByTimeAsync(ms);
    await check;
    expect(worker.terminated).toBe(true);
  });

  it('fails on a crashed worker and ignores what it sends afterwards', async () => {
    const events: AnalysisEvent[] = [];
    const done = analyzeTrack(audio(), (e) => events.push(e));
    worker.send({ ready: true });
    const w = worker;
    w.onerror?.(new Event('error'));
    await expect(done).rejects.toThrow('Worker error: unknown');
    w.send({ kind: 'peaks', peaks: new Float32Array(2), duration: 1 });
    expect(events).toEqual([]);
  });

  it('warns when the structure never arrives', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const done = analyzeTrack(audio(), () => {});
    worker.send({ ready: true });
    worker.send(full());
    await done;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(warn).toHaveBeenCalledWith('[morva] song structure never arrived (worker silent for 30 s after full)');
    expect(worker.terminated).toBe(true);
  });
});

describe('decodeTrackFile', () => {
  // A decoded buffer as the page's decoder gives it: arrays of its own that the page may take over,
  // arrays the decoder keeps (their buffers cannot be handed over), or views into one buffer.
  const decoded = (lengths: number[], arrays: 'own' | 'kept' | 'shared' = 'own') => {
    const total = lengths.reduce((a, b) => a + b, 0);
    const shared = new ArrayBuffer(4 * total);
    let offset = 0;
    const data = lengths.map((n, c) => {
      const ch =
        arrays === 'kept'
          ? new Float32Array(new SharedArrayBuffer(4 * n))
          : arrays === 'shared'
            ? new Float32Array(shared, 4 * offset, n)
            : new Float32Array(n);
      offset += n;
      for (let i = 0; i < n; i++) ch[i] = c * 10 + (i % 1000) / 1000;
      return ch;
    });
    const samples = data.map((ch) => Float32Array.from(ch));
    const buffer = {
      sampleRate: 44100,
      numberOfChannels: data.length,
      duration: (lengths[0] ?? 0) / 44100,
      getChannelData: (c: number) => data[c] as Float32Array,
    };
    return { data, samples, context: { decodeAudioData: async () => buffer } as unknown as BaseAudioContext };
  };
  // Element by element, the matcher takes seconds over a long track.
  const bytesOf = (a: Float32Array) => Buffer.from(a.buffer, a.byteOffset, a.byteLength);
  const sameSamples = (a: Float32Array[], b: Float32Array[]) =>
    a.length === b.length && a.every((ch, c) => bytesOf(ch).equals(bytesOf(b[c] as Float32Array)));

  it.each([
    ['a short track', [1000, 1000]],
    ['a long track, mono', [2 * COPY_PIECE_SAMPLES + 5]],
    ['no samples', [0, 0]],
  ])("takes the decoder's own arrays over without a copy: %s", async (_, lengths) => {
    const { data, samples, context } = decoded(lengths);
    const audio = await decodeTrackFile(new Blob([new Uint8Array(4)]), context);
    expect([audio.sampleRate, audio.duration]).toEqual([44100, (lengths[0] ?? 0) / 44100]);
    expect(sameSamples(audio.channels, samples)).toBe(true);
    // Handed over, not copied: the decoded buffer is left without its samples.
    for (const ch of data) expect(ch.buffer.byteLength).toBe(0);
  });

  it.each([
    ['kept by the decoder', 'kept', [1000, 1000]],
    ['kept, pieces and a remainder', 'kept', [2 * COPY_PIECE_SAMPLES + 5, 2 * COPY_PIECE_SAMPLES + 5]],
    ['kept, exact pieces, mono', 'kept', [2 * COPY_PIECE_SAMPLES]],
    ['views into one buffer', 'shared', [1000, 1000]],
  ] as const)('copies every sample into arrays of its own when the arrays are %s', async (_, arrays, lengths) => {
    const { data, samples, context } = decoded([...lengths], arrays);
    const audio = await decodeTrackFile(new Blob([new Uint8Array(4)]), context);
    expect(sameSamples(audio.channels, samples)).toBe(true);
    audio.channels.forEach((ch, c) => {
      expect(ch.buffer).not.toBe(data[c]?.buffer);
      expect(ch.buffer).toBeInstanceOf(ArrayBuffer);
      expect([ch.byteOffset, ch.byteLength]).toEqual([0, ch.buffer.byteLength]);
    });
    expect(sameSamples(data, samples)).toBe(true);
  });

  it('lets other tasks run between the pieces of a long track it copies', async () => {
    const { context } = decoded([3 * COPY_PIECE_SAMPLES, 3 * COPY_PIECE_SAMPLES], 'kept');
    let turns = 0;
    let copying = true;
    const count = () => {
      turns += 1;
      if (copying) setTimeout(count, 0);
    };
    setTimeout(count, 0);
    await decodeTrackFile(new Blob([new Uint8Array(4)]), context);
    copying = false;
    // Six pieces: the page got a turn before each of them.
    expect(turns).toBeGreaterThanOrEqual(5);
  });

  it("decodes a native file's read bytes without reading the file back, and the file itself the next time", async () => {
    // The page's decoder detaches what it is given, as the platform's does.
    const given: number[][] = [];
    const context = {
      decodeAudioData: async (bytes: ArrayBuffer) => {
        given.push([...new Uint8Array(bytes)]);
        structuredClone(bytes, { transfer: [bytes] });
        return { sampleRate: 48000, numberOfChannels: 1, duration: 0, getChannelData: () => new Float32Array(0) };
      },
    } as unknown as BaseAudioContext;
    const read = new Uint8Array([1, 2, 3, 4, 5]);
    const file = fileFromPath('/music/a.mp3', read);
    const readBack = vi.spyOn(file, 'arrayBuffer');
    await decodeTrackFile(file, context);
    expect(readBack).not.toHaveBeenCalled();
    expect(read.byteLength).toBe(0);
    // A second decode (after a crashed analysis took the channels) reads the file's own copy.
    await decodeTrackFile(file, context);
    expect(readBack).toHaveBeenCalledTimes(1);
    // A view into a larger reply hands over only its own bytes.
    const reply = new Uint8Array([9, 9, 6, 7, 9]);
    await decodeTrackFile(fileFromPath('/music/b.mp3', reply.subarray(2, 4)), context);
    expect(given).toEqual([[1, 2, 3, 4, 5], [1, 2, 3, 4, 5], [6, 7]]);
    expect(reply.byteLength).toBe(5);
  });
});
