// @vitest-environment node
// The key-lock processor's transport and delivery logic, with the real vocoder module, outside a
// worklet: messages in, blocks rendered by calling process().
import { describe, expect, it, vi } from 'vitest';
import { KeylockProcessor, type KeylockMessage } from './keylock-processor';
import { ChunkedTrackReader, WholeTrackReader, type TrackReader } from './track-readers';
import { peak, recordPort, render, sine, vocoderModule } from './test-scope';
import { KeylockVoice, VocoderInstance } from './vocoder-module';

const SR = 48000;

function processor(track: Float32Array[] | null, options: Record<string, unknown> = {}) {
  const p = new KeylockProcessor({ processorOptions: { sampleRate: SR, ...options } });
  const posted = recordPort(p);
  p.handle({ type: 'wasm', module: vocoderModule });
  if (track) p.handle({ type: 'load', channels: track });
  return { p, posted, send: (m: KeylockMessage) => p.handle(m) };
}

const tone = () => [sine(10 * SR, 440 / SR)];
const pos = (p: KeylockProcessor) => (p as unknown as { voice: { contentPos(): number } }).voice.contentPos();

describe('resume and pause', { timeout: 60_000 }, () => {
  it('resumes seamlessly at the paused position and re-anchors with a fade-in after a ratio change', () => {
    const { p, send } = processor(tone());
    send({ type: 'play', pos: 0, ratio: 0.8, pitch: 1 });
    const [first] = render(p, 40);
    // The first start fades in over 256 samples.
    expect(Math.abs(first[10]!)).toBeLessThan(0.1 * peak(first, 2048, 5120));
    send({ type: 'stop' });
    render(p, 4); // the 256-sample fade-out
    const at = pos(p);
    send({ type: 'play', pos: at, ratio: 0.8, pitch: 1 });
    const [resumed] = render(p, 1);
    expect(peak(resumed, 0, 8)).toBeGreaterThan(0.2); // no fade: full level at once
    send({ type: 'stop' });
    render(p, 4);
    send({ type: 'play', pos: pos(p), ratio: 0.81, pitch: 1 });
    const [anchored] = render(p, 3);
    // re-anchored and fading in over 256 samples: gain i/256 at sample i
    expect(Math.abs(anchored[0]!)).toBe(0);
    for (let i = 1; i < 256; i++) expect(Math.abs(anchored[i]!)).toBeLessThanOrEqual((0.5 * i) / 256 + 1e-3);
  });

  it('stops at once during a fade-in, finishes a fade-out, and a play during a pause fade-out keeps full level', () => {
    const { p, send } = processor(tone());
    send({ type: 'play', pos: 0, ratio: 1.0, pitch: 1 });
    render(p, 1);
    send({ type: 'stop' }); // during the fade-in
    const [stopped] = render(p, 2);
    expect(peak(stopped)).toBe(0);

    send({ type: 'play', pos: pos(p), ratio: 1.0, pitch: 1 });
    render(p, 40);
    send({ type: 'stop' });
    const [fading] = render(p, 1);
    expect(peak(fading)).toBeGreaterThan(0);
    send({ type: 'play', pos: pos(p), ratio: 1.0, pitch: 1 });
    const [back] = render(p, 4);
    expect(peak(back, 384, 512)).toBeGreaterThan(0.45); // the fade-out was cancelled, no fade-in
  });
});

describe('jumps', { timeout: 60_000 }, () => {
  it.each([
    [0.5, 'nothing'],
    [1500, 'soft seek'],
    [100_000, 'deferred cut'],
  ])('a seek of %d samples: %s', (distance, kind) => {
    const { p, send } = processor(tone());
    send({ type: 'play', pos: 0, ratio: 0.8, pitch: 1 });
    render(p, 40);
    const before = pos(p);
    send({ type: 'seek', pos: before + distance });
    if (kind === 'nothing') {
      expect(pos(p)).toBe(before);
    } else if (kind === 'soft seek') {
      expect(pos(p)).toBeCloseTo(before + distance, 3);
    } else {
      expect(pos(p)).toBe(before); // the cut waits for a 128-sample fade-out
      render(p, 1);
      // lands at the target plus the content the fade-out played (128 / ratio)
      expect(pos(p)).toBeCloseTo(before + distance + 128 / Math.fround(0.8), 3);
      const [fadeIn] = render(p, 2);
      expect(Math.abs(fadeIn[0]!)).toBeLessThan(0.01);
    }
  });

  it('two large seeks within one fade-out land on the second', () => {
    const { p, send } = processor(tone());
    send({ type: 'play', pos: 0, ratio: 1, pitch: 1 });
    render(p, 40);
    send({ type: 'seek', pos: 100_000 });
    send({ type: 'seek', pos: 200_000 });
    render(p, 1);
    expect(pos(p)).toBeCloseTo(200_128, 3);
  });

  it('a large seek while stopped moves at once', () => {
    const { p, send } = processor(tone());
    send({ type: 'seek', pos: 100_000 });
    expect(pos(p)).toBe(100_000);
  });
});

describe('readers', { timeout: 60_000 }, () => {
  const track = Float32Array.from({ length: 5000 }, (_, i) => i);
  it.each([
    [2999, 2999],
    [3000, 1000],
    [3500, 1500],
    [500, 500],
  ])('a loop 1000–3000 reads index %d as sample %d, whole or chunked', (i, expected) => {
    const loop = { start: 1000, end: 3000 };
    expect(new WholeTrackReader(track, loop).at(i)).toBe(expected);
    const chunks = [track.slice(0, 1024), track.slice(1024, 2048), track.slice(2048, 3072), track.slice(3072)];
    expect(new ChunkedTrackReader(chunks, 10, loop).at(i)).toBe(expected);
    const window = new Float32Array(4);
    new ChunkedTrackReader(chunks, 10, loop).copy(window, i - 1, 4);
    expect([...window]).toEqual([i - 1, i, i + 1, i + 2].map((j) => new WholeTrackReader(track, loop).at(j)));
  });

  it('copies runs across loop wraps, chunk seams, missing chunks and both ends', () => {
    const loop = { start: 1000, end: 3000 };
    const chunks = [track.slice(0, 1024), track.slice(1024, 2048)]; // the rest has not arrived
    const whole = new WholeTrackReader(track, loop);
    const chunked = new ChunkedTrackReader(chunks, 10, null);
    const a = new Float32Array(6000), b = new Float32Array(4000);
    whole.copy(a, -100, a.length);
    chunked.copy(b, -100, b.length);
    a.forEach((x, k) => expect(x).toBe(whole.at(k - 100)));
    b.forEach((x, k) => expect(x).toBe(chunked.at(k - 100)));
    expect(chunked.at(2100)).toBe(0);
  });

  it('the staged windows keep content only while the readers stay: another track, an arrived chunk, a new loop', () => {
    // One voice keeps its windows from block to block, the other stages every span whole; both
    // must render the same bits, including after each change of what the readers give.
    const music = [sine(4 * SR, 440 / SR), sine(4 * SR, 660 / SR, 0.3)];
    const chunks = (arrived: number, loop: { start: number; end: number } | null) =>
      music.map((c) => new ChunkedTrackReader(Array.from({ length: arrived }, (_, k) => c.slice(k << 12, (k + 1) << 12)), 12, loop));
    const other = [sine(4 * SR, 550 / SR), sine(4 * SR, 330 / SR)].map((c) => new WholeTrackReader(c, null));
    // Content positions run about 160 samples a block; the spans reach some 8,000 beyond.
    const steps: [TrackReader[], number][] = [
      [other, 50],
      [chunks(3, null), 30], // the spans read past the three arrived chunks: zeros are staged
      [chunks(6, null), 40], // ... which now hold content
      [chunks(50, { start: 15_000, end: 20_000 }), 60],
      [chunks(50, null), 30],
    ];
    const kept = new KeylockVoice(new VocoderInstance(vocoderModule), SR, 0.8, 1.12, 0);
    const restaged = new KeylockVoice(new VocoderInstance(vocoderModule), SR, 0.8, 1.12, 0);
    const a = [new Float32Array(128), new Float32Array(128)], b = [new Float32Array(128), new Float32Array(128)];
    for (const [[left, right], blocks] of steps) {
      let loudest = 0;
      for (let block = 0; block < blocks; block++) {
        kept.render(left!, right!, a[0]!, a[1]!);
        restaged.unstage();
        restaged.render(left!, right!, b[0]!, b[1]!);
        expect(a).toEqual(b);
        loudest = Math.max(loudest, peak(a[0]!));
      }
      expect(loudest).toBeGreaterThan(0.1);
    }
  });

  it('a loop whose end is not after its start is no loop', () => {
    const { p, send } = processor([track], { loop: { start: 3000, end: 3000 } });
    send({ type: 'loop', region: { start: 3000, end: 1000 } });
    expect((p as unknown as { loop: unknown }).loop).toBeNull();
  });
});

describe('delivery', { timeout: 60_000 }, () => {
  const chunk = (k: number, final: boolean): KeylockMessage => ({
    type: 'load',
    offset: k * 1024,
    length: 3 * 1024,
    chunk: 1024,
    channels: [sine(1024, 440 / SR, 0.5, k * 1024)],
    final,
  });

  it('a play sent after the first of 3 chunks waits for the last, then reports "started"', () => {
    const { p, posted, send } = processor(null);
    send(chunk(0, false));
    send({ type: 'play', pos: 0, ratio: 1, pitch: 1 });
    expect(peak(render(p, 8)[0])).toBe(0);
    send(chunk(1, false));
    expect(peak(render(p, 8)[0])).toBe(0);
    expect(posted).toEqual([]);
    send(chunk(2, true));
    expect(posted).toMatchObject([{ type: 'started', pos: 0 }]);
    expect(peak(render(p, 16)[0])).toBeGreaterThan(0.3);
  });

  it('refuses a chunk size that is not a power of two and keeps the previous track', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { p, send } = processor(tone());
    send({ type: 'load', offset: 0, length: 3000, chunk: 1000, channels: [new Float32Array(1000)], final: false });
    expect(warn).toHaveBeenCalledOnce();
    send({ type: 'play', pos: 0, ratio: 1, pitch: 1 });
    expect(peak(render(p, 40)[0])).toBeGreaterThan(0.3); // still the tone, and not held back
    warn.mockRestore();
  });

  it('reports one natural end and fades out; a play at 0 restarts with a fade-in', () => {
    const { p, posted, send } = processor([sine(SR / 4, 440 / SR)]);
    send({ type: 'play', pos: 0, ratio: 1, pitch: 1 });
    const [out] = render(p, 200);
    expect(posted).toEqual([{ type: 'ended' }]);
    expect(peak(out, out.length - 1280)).toBe(0);
    send({ type: 'play', pos: 0, ratio: 1, pitch: 1 });
    const [again] = render(p, 40);
    expect(Math.abs(again[0]!)).toBe(0);
    expect(peak(again, 0, 8)).toBeLessThan(0.02);
    expect(peak(again, 2560)).toBeGreaterThan(0.3);
    expect(posted).toEqual([{ type: 'ended' }]);
  });

  it('a one-channel track plays the same on both outputs', () => {
    const { p, send } = processor(tone());
    send({ type: 'play', pos: 0, ratio: 0.8, pitch: 1.12 });
    const [l, r] = render(p, 40);
    expect(r).toEqual(l);
  });
});
