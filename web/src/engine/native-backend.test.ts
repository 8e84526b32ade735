import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BackendEvent, GraphSpec } from './backend';
import { hasAudioExtension, isAudioFile } from './audio-files';
import { installFakeShell, settle, type FakeShell } from './fake-shell';
import { CLOSE_WAIT_MS, NativeBackend, packPlanarPcm } from './native-backend';
import type { TrackAudio } from './types';
import { AUDIO_EVENT } from './wire';

const audio = (n = 4, c = 2): TrackAudio => ({
  sampleRate: 44100,
  channels: Array.from({ length: c }, (_, k) => Float32Array.from({ length: n }, (_, i) => k * 10 + i)),
  duration: n / 44100,
});

function spec(buffers: GraphSpec['buffers']): GraphSpec {
  return { buffers, nodes: [], edges: [], master: { kind: 'gain', id: 'master', gain: 1 }, outputs: [], inputs: [] };
}

function telemetry(fields: Record<string, unknown> = {}) {
  return {
    type: 'telemetry',
    entries: [],
    masterLevel: 0,
    masterLevelL: 0,
    masterLevelR: 0,
    scope: { time_l: [], time_r: [], spectrum: [] },
    hostClock: null,
    deckSpectra: [],
    ...fields,
  };
}

let shell: FakeShell;
let pageMs = 1000;
const make = (opts: ConstructorParameters<typeof NativeBackend>[0] = {}) =>
  new NativeBackend({ pageClock: () => pageMs, ...opts });

beforeEach(() => {
  shell = installFakeShell();
  pageMs = 1000;
  shell.answer('audio_start', () => ({ clock: 100, sampleRate: 48000 }));
  shell.answer('audio_apply', () => ({ failedBuffers: [], warmBuffers: [] }));
  shell.answer('audio_latency', () => ({ bufferMs: 10 }));
});
afterEach(() => {
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('NativeBackend commands', () => {
  it('numbers every ordered command and uploads after the apply has answered', async () => {
    let answerApply: (v: unknown) => void = () => {};
    shell.answer('audio_apply', () => new Promise((r) => (answerApply = r)));
    const b = make();
    const a = audio();
    b.apply(spec([{ id: 'deck-1:buffer', audio: a }]));
    b.setPlaying('deck-1:source', true);
    b.seekAtBeat('deck-1:source', 4, 2, 0.5);
    await settle();
    expect(shell.names()).toEqual(['audio_start', 'audio_apply', 'audio_set_playing', 'audio_seek_at_beat', 'audio_latency']);
    expect(shell.calls.map((c) => c.args.seq)).toEqual([1, 2, 3, 4, 5]);
    expect(shell.calls[1]!.args.spec).toMatchObject({ buffers: [{ id: 'deck-1:buffer', path: null, upload: true }] });
    expect(shell.calls[2]!.args).toEqual({ seq: 3, sourceId: 'deck-1:source', playing: true });
    expect('loopEnd' in shell.calls[3]!.args).toBe(false);
    answerApply({ failedBuffers: [], warmBuffers: [] });
    await settle();
    const up = shell.calls[5]!;
    expect(up.cmd).toBe('audio_upload_pcm');
    expect(up.headers).toEqual({
      'x-morva-buffer-id': 'deck-1:buffer',
      'x-morva-sample-rate': '44100',
      'x-morva-channels': '2',
      'x-morva-seq': '6',
    });
    expect(Array.from(new Float32Array(up.body!.slice().buffer))).toEqual([0, 1, 2, 3, 10, 11, 12, 13]);
  });

  it('leaves a buffer with a path to the engine: not marked for upload, not copied, never sent', async () => {
    shell.answer('audio_apply', () => ({ failedBuffers: [], warmBuffers: ['deck-1:buffer'] }));
    const b = make();
    const a = audio();
    b.apply(spec([{ id: 'deck-1:buffer', audio: a, ref: { path: '/m/a.mp3' } }]));
    await settle();
    b.apply(spec([{ id: 'deck-1:buffer', audio: a, ref: { path: '/m/a.mp3' } }]));
    await settle();
    const applies = shell.calls.filter((c) => c.cmd === 'audio_apply');
    for (const apply of applies) expect(apply.args.spec).toMatchObject({ buffers: [{ id: 'deck-1:buffer', path: '/m/a.mp3', upload: false }] });
    expect(shell.names()).not.toContain('audio_upload_pcm');
  });

  it.each([
    ['/m/plain.mp3', '%2Fm%2Fplain.mp3'],
    ['/m/é.mp3', '%2Fm%2F%C3%A9.mp3'],
    ['/m/日本.flac', '%2Fm%2F%E6%97%A5%E6%9C%AC.flac'],
    ['/m/100%41.mp3', '%2Fm%2F100%2541.mp3'],
  ])('sends the path %s as Latin-1 header text %s', async (path, header) => {
    // The page's samples go for a path only when the engine could not decode it.
    shell.answer('audio_apply', () => ({ failedBuffers: ['deck-1:buffer'], warmBuffers: [] }));
    const b = make();
    b.apply(spec([{ id: 'deck-1:buffer', audio: audio(), ref: { path } }]));
    await settle();
    const up = shell.calls.find((c) => c.cmd === 'audio_upload_pcm')!;
    expect(up.headers!['x-morva-path']).toBe(header);
    expect(decodeURIComponent(header)).toBe(path);
  });

  it('sends a buffer once per audio object: warm buffers never, a new object again', async () => {
    shell.answer('audio_apply', (inv) => {
      const ids = (inv.args.spec as { buffers: { id: string }[] }).buffers.map((x) => x.id);
      return { failedBuffers: [], warmBuffers: ids.filter((id) => id === 'deck-2:buffer') };
    });
    const b = make();
    const one = audio();
    const two = audio();
    const g = spec([
      { id: 'deck-1:buffer', audio: one },
      { id: 'deck-2:buffer', audio: two, ref: { path: '/warm.flac' } },
    ]);
    b.apply(g);
    await settle();
    b.apply(g);
    await settle();
    const uploads = () => shell.calls.filter((c) => c.cmd === 'audio_upload_pcm').map((c) => c.headers!['x-morva-buffer-id']);
    expect(uploads()).toEqual(['deck-1:buffer']);
    // The page's samples stay marked; the engine's own decode does not.
    expect((shell.calls.filter((c) => c.cmd === 'audio_apply')[1]!.args.spec as { buffers: unknown }).buffers).toEqual([
      { id: 'deck-1:buffer', path: null, upload: true },
      { id: 'deck-2:buffer', path: '/warm.flac', upload: false },
    ]);
    b.apply(spec([{ id: 'deck-1:buffer', audio: audio() }, { id: 'deck-2:buffer', audio: two }]));
    await settle();
    expect(uploads()).toEqual(['deck-1:buffer', 'deck-1:buffer']);
  });

  it('sends the samples of a path the engine could not decode, marked for upload while on their way and unmarked after a failed upload', async () => {
    let failUpload: (e: unknown) => void = () => {};
    shell.answer('audio_apply', () => ({ failedBuffers: ['deck-1:buffer'], warmBuffers: [] }));
    shell.answer('audio_upload_pcm', () => new Promise((_, reject) => (failUpload = reject)));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const b = make();
    const a = audio();
    const g = spec([{ id: 'deck-1:buffer', audio: a, ref: { path: '/m/a.mp3' } }]);
    b.apply(g);
    await settle();
    b.apply(g);
    await settle();
    const applies = () => shell.calls.filter((c) => c.cmd === 'audio_apply').map((c) => (c.args.spec as { buffers: unknown[] }).buffers[0]);
    expect(applies()[0]).toEqual({ id: 'deck-1:buffer', path: '/m/a.mp3', upload: false });
    expect(shell.calls.filter((c) => c.cmd === 'audio_upload_pcm')).toHaveLength(1);
    // Unmarked, the engine would decode the path again beside the samples on their way.
    expect(applies()[1]).toEqual({ id: 'deck-1:buffer', path: '/m/a.mp3', upload: true });
    shell.answer('audio_upload_pcm', () => Promise.reject('engine gone'));
    failUpload('engine gone');
    await settle();
    a.channels = []; // with the analysis worker: nothing to send again
    b.apply(g);
    await settle();
    expect(applies()[2]).toEqual({ id: 'deck-1:buffer', path: '/m/a.mp3', upload: false });
  });

  it('copies the samples inside apply, before the worker can take the channels away', async () => {
    const b = make();
    const a = audio();
    b.apply(spec([{ id: 'deck-1:buffer', audio: a }]));
    a.channels = [];
    await settle();
    expect(shell.calls.find((c) => c.cmd === 'audio_upload_pcm')!.body!.length).toBe(32);
  });

  it('packs a track into the buffer prepared for it, once, and into a fresh one otherwise', async () => {
    const made: ArrayBuffer[] = [];
    const b = make({ packBuffer: async (bytes) => (made.push(new ArrayBuffer(bytes)), made.at(-1)!) });
    const a = audio();
    const other = audio(3);
    await b.preparePack(a);
    await b.preparePack(other);
    other.channels = [other.channels[0]!]; // its buffer no longer fits: left unused
    b.apply(spec([{ id: 'deck-1:buffer', audio: a }, { id: 'deck-2:buffer', audio: other }]));
    await settle();
    expect(made.map((m) => m.byteLength)).toEqual([32, 24]);
    const bodies = () => shell.calls.filter((c) => c.cmd === 'audio_upload_pcm').map((c) => c.body!);
    expect(Array.from(new Float32Array(made[0]!))).toEqual([0, 1, 2, 3, 10, 11, 12, 13]);
    expect(Array.from(new Float32Array(made[1]!))).toEqual([0, 0, 0, 0, 0, 0]);
    expect(bodies().map((body) => Array.from(new Float32Array(body.slice().buffer)))).toEqual([
      [0, 1, 2, 3, 10, 11, 12, 13],
      [0, 1, 2],
    ]);
    // A new audio object of the same track packs into a buffer of its own.
    new Float32Array(made[0]!).fill(-1);
    b.apply(spec([{ id: 'deck-1:buffer', audio: { ...a } }]));
    await settle();
    expect(Array.from(new Float32Array(bodies().at(-1)!.slice().buffer))).toEqual([0, 1, 2, 3, 10, 11, 12, 13]);
    expect(Array.from(new Float32Array(made[0]!))).toEqual([-1, -1, -1, -1, -1, -1, -1, -1]);
  });

  it('packs into a fresh buffer when none could be prepared', async () => {
    const b = make({ packBuffer: async () => null });
    const a = audio();
    await b.preparePack(a);
    b.apply(spec([{ id: 'deck-1:buffer', audio: a }]));
    await settle();
    expect(Array.from(new Float32Array(shell.calls.find((c) => c.cmd === 'audio_upload_pcm')!.body!.slice().buffer))).toEqual([
      0, 1, 2, 3, 10, 11, 12, 13,
    ]);
  });

  it('retries a failed upload once with a fresh number, then reports the failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.answer('audio_upload_pcm', () => Promise.reject('engine gone'));
    const failed: [string, string][] = [];
    const b = make({ onUploadFailed: (id, e) => failed.push([id, e]) });
    b.apply(spec([{ id: 'deck-1:buffer', audio: audio() }]));
    await settle();
    await settle();
    const seqs = shell.calls.filter((c) => c.cmd === 'audio_upload_pcm').map((c) => c.headers!['x-morva-seq']);
    expect(seqs).toHaveLength(2);
    expect(new Set(seqs).size).toBe(2);
    expect(failed).toEqual([['deck-1:buffer', 'engine gone']]);
    expect(warn.mock.calls.at(-1)![0]).toBe('[morva] pcmio: PCM upload failed for buffer "deck-1:buffer" (source will be silent):');
  });

  it('warns once about detached channels and about buffers the engine could not decode', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.answer('audio_apply', () => ({ failedBuffers: ['deck-1:buffer'], warmBuffers: [] }));
    const b = make();
    const detached: TrackAudio = { sampleRate: 44100, channels: [], duration: 3 };
    const g = spec([{ id: 'deck-1:buffer', audio: detached, ref: { path: '/x.mp3' } }]);
    b.apply(g);
    b.apply(g);
    await settle();
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[morva] pcmio: no uploadable PCM for buffer "deck-1:buffer" (detached channels) — the host pre-warm decodes the path',
      '[morva] pcmio: host could not decode buffer "deck-1:buffer" and has no uploaded PCM — the source stays silent',
    ]);
  });

  it('sends only the last untimed value of each parameter of a task, numbered in order before the next command', async () => {
    const b = make();
    await settle();
    shell.calls.length = 0;
    // A burst of knob messages in one delivery, a timed change and a play between them.
    for (let i = 1; i <= 20; i++) b.setParam('deck-1:eq', 'low', i);
    b.setParam('master', 'gain', 0.5);
    b.setParam('deck-1:eq', 'low', 21);
    b.setPlaying('deck-1:source', true);
    b.setParam('master', 'gain', 0.7);
    b.setParam('master', 'gain', 0.8, 3);
    b.setParam('deck-1:eq', 'low', 22);
    b.setParam('deck-1:eq', 'low', 23);
    const n = shell.calls[0]!.args.seq as number;
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ['audio_set_param', { seq: n, nodeId: 'master', param: 'gain', value: 0.5 }],
      ['audio_set_param', { seq: n + 1, nodeId: 'deck-1:eq', param: 'low', value: 21 }],
      ['audio_set_playing', { seq: n + 2, sourceId: 'deck-1:source', playing: true }],
      ['audio_set_param', { seq: n + 3, nodeId: 'master', param: 'gain', value: 0.7 }],
      ['audio_set_param', { seq: n + 4, nodeId: 'master', param: 'gain', value: 0.8, when: 3 }],
    ]);
    // The rest goes at the end of the task.
    await Promise.resolve();
    expect(shell.calls.slice(5).map((c) => c.args)).toEqual([{ seq: n + 5, nodeId: 'deck-1:eq', param: 'low', value: 23 }]);
    await settle();
    expect(shell.calls).toHaveLength(6);
  });

  it('sends buffer sizes as whole frames and passes a failure on', async () => {
    const b = make();
    await b.setBufferSize(256.5);
    await b.setBufferSize(null);
    const sizes = shell.calls.filter((c) => c.cmd === 'audio_set_buffer_size').map((c) => c.args.frames);
    expect(sizes).toEqual([257, null]);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.answer('audio_set_buffer_size', () => Promise.reject('outside range'));
    await expect(b.setBufferSize(4)).rejects.toBe('outside range');
  });
});

describe('NativeBackend clock and telemetry', () => {
  it('anchors at audio_start, slews small errors by 1 ms and re-anchors beyond 20 ms', async () => {
    const b = make();
    expect(b.now()).toBe(0);
    await settle();
    expect(b.now()).toBeCloseTo(100, 9);
    pageMs += 1000;
    shell.emit(AUDIO_EVENT, telemetry({ hostClock: 101.015 }));
    expect(b.now()).toBeCloseTo(101.001, 9);
    shell.emit(AUDIO_EVENT, telemetry({ hostClock: 101.026 }));
    expect(b.now()).toBeCloseTo(101.026, 9);
  });

  it('estimates the command latency from a round trip and half the buffer, at most 0.25 s', async () => {
    let reply: (v: unknown) => void = () => {};
    shell.answer('audio_latency', () => new Promise((r) => (reply = r)));
    const b = make();
    expect(b.commandLatency()).toBe(0.015);
    await settle();
    pageMs += 8;
    reply({ bufferMs: 5.3 });
    await settle();
    expect(b.commandLatency()).toBeCloseTo(0.004 + 0.00265, 9);
    await b.setBufferSize(4096);
    pageMs += 10;
    reply({ bufferMs: 900 });
    await settle();
    expect(b.commandLatency()).toBe(0.25);
  });

  it('stamps positions with their render block, keeps nulls for the engine and reads null levels as 0', async () => {
    const b = make();
    const events: BackendEvent[] = [];
    b.subscribe((e) => events.push(e));
    await settle();
    shell.emit(
      AUDIO_EVENT,
      telemetry({
        hostClock: 100.02,
        blockClock: 100.0093,
        entries: [
          { sourceId: 'deck-1:source', position: 3.5, level: null, levelL: 0.25, levelR: null },
          { sourceId: 'deck-2:source', position: null, level: 0.5, levelL: null, levelR: null },
        ],
        masterLevel: null,
      }),
    );
    expect(events).toEqual([
      {
        type: 'telemetry',
        entries: [
          { sourceId: 'deck-1:source', position: 3.5, level: 0, levelL: 0.25, at: 100.0093 },
          { sourceId: 'deck-2:source', position: null, level: 0.5, at: 100.0093 },
        ],
        masterLevel: 0,
        masterLevelL: 0,
        masterLevelR: 0,
      },
    ]);
    shell.emit(AUDIO_EVENT, telemetry({ hostClock: 100.04, entries: [{ sourceId: 's', position: 1, level: 0 }] }));
    expect((events[1] as { entries: { at: number }[] }).entries[0]!.at).toBe(100.04);
    shell.emit(AUDIO_EVENT, { type: 'source-ended', sourceId: 'deck-1:source' });
    expect(events[2]).toEqual({ type: 'source-ended', sourceId: 'deck-1:source' });
  });

  it('keeps a scope frame of the wrong length out and hides a deck that stopped reporting', async () => {
    const b = make();
    await settle();
    const full = Array.from({ length: 512 }, (_, i) => i / 512);
    shell.emit(
      AUDIO_EVENT,
      telemetry({
        scope: { time_l: full, time_r: full, spectrum: new Array(256).fill(9) },
        deckSpectra: [{ deck: 'deck-1', bins: new Array(128).fill(7) }],
      }),
    );
    shell.emit(AUDIO_EVENT, telemetry({ scope: { time_l: full.slice(1), time_r: [], spectrum: [] }, deckSpectra: [] }));
    const mono = new Float32Array(512);
    b.masterAnalyserNode!.getFloatTimeDomainData(mono);
    expect(mono[256]).toBeCloseTo(0.5, 6);
    const bytes = new Uint8Array(300);
    b.masterAnalyserNode!.getByteFrequencyData(bytes);
    expect([bytes[255], bytes[256]]).toEqual([9, 0]);
    expect(b.deckSpectrumNode('deck-1')).toBeNull();
    shell.emit(AUDIO_EVENT, telemetry({ deckSpectra: [{ deck: 'deck-1', bins: [1] }] }));
    const bins = new Uint8Array(128);
    b.deckSpectrumNode('deck-1')!.getLogSpectrum(bins);
    expect(bins[0]).toBe(7);
  });

  it('reads a scope sample the engine could not write (null) as 0', async () => {
    const b = make();
    await settle();
    const left = Array.from({ length: 512 }, (_, i): number | null => (i === 3 ? null : 0.5));
    shell.emit(AUDIO_EVENT, telemetry({ scope: { time_l: left, time_r: left, spectrum: [] } }));
    const l = new Float32Array(512);
    const r = new Float32Array(512);
    b.masterAnalyserNode!.getFloatStereoTimeDomain!(l, r);
    expect([l[2], l[3], r[3], r[4]]).toEqual([0.5, 0, 0, 0.5]);
  });

  it('closes once the engine has answered, at most after 2 s, and delivers nothing afterwards', async () => {
    vi.useFakeTimers();
    shell.answer('audio_close', () => new Promise(() => {}));
    const b = make();
    const events: BackendEvent[] = [];
    b.subscribe((e) => events.push(e));
    await vi.advanceTimersByTimeAsync(0);
    let done = false;
    void b.close().then(() => (done = true));
    expect(b.close()).toBe(b.close());
    await vi.advanceTimersByTimeAsync(CLOSE_WAIT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    shell.emit(AUDIO_EVENT, telemetry());
    expect(events).toEqual([]);
    expect(shell.listenerCount(AUDIO_EVENT)).toBe(0);
    expect(shell.calls.filter((c) => c.cmd === 'audio_close')).toHaveLength(1);
  });
});

describe('packPlanarPcm and audio files', () => {
  it('packs planes one after another and nothing without samples', () => {
    expect(packPlanarPcm({ sampleRate: 1, channels: [], duration: 0 })).toBeNull();
    expect(packPlanarPcm({ sampleRate: 1, channels: [new Float32Array(0)], duration: 0 })).toBeNull();
    const p = packPlanarPcm(audio(2, 3))!;
    expect(p.channels).toBe(3);
    expect(Array.from(new Float32Array(p.bytes.buffer))).toEqual([0, 1, 10, 11, 20, 21]);
  });

  it.each([
    [{ name: 'SET.FLAC', type: '' }, true],
    [{ name: 'clip.bin', type: 'video/webm' }, true],
    [{ name: 'clip.mkv', type: 'video/x-matroska' }, false],
    [{ name: 'a', type: 'audio/x-whatever' }, true],
  ])('isAudioFile(%o) is %s', (file, expected) => {
    expect(isAudioFile(file)).toBe(expected);
  });

  it('knows every listed extension', () => {
    expect(['a.opus', 'b.AIF', 'c.mp4', 'd.oga'].map(hasAudioExtension)).toEqual([true, true, true, true]);
  });
});
