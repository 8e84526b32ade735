// @vitest-environment node
// One implementation for both back ends: the worklets' WebAssembly vocoders render what the
// native streams render (tests/fixtures/dsp, written by the native WorkletFixtures tests) from
// the same signal, bit for bit: two triangle waves and clicks.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { KeylockProcessor } from './keylock-processor';
import { WholeTrackReader } from './track-readers';
import { MonoVoice, VocoderInstance } from './vocoder-module';
import { render, vocoderModule } from './test-scope';

const FRAMES = 24000;

/** The native test's signal, bit for bit: two triangle waves and clicks. */
function channel(p1: number, p2: number, click: number): Float32Array {
  const triangle = (i: number, period: number) => 4 * Math.abs((i % period) / period - 0.5) - 1;
  return Float32Array.from({ length: FRAMES }, (_, i) => {
    let v = 0.4 * triangle(i, p1) + 0.2 * triangle(i, p2);
    if (i % 4800 === 100) v += click;
    return v;
  });
}

function stored(name: string): Float32Array {
  const bytes = readFileSync(fileURLToPath(new URL(`../../../tests/fixtures/dsp/${name}`, import.meta.url)));
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
}

/** The first sample where the two renders part (-1 when they agree bit for bit), with the error there. */
function firstDifference(actual: Float32Array, expected: Float32Array): { at: number; error: number } {
  for (let i = 0; i < expected.length; i++) if (!Object.is(actual[i], expected[i])) return { at: i, error: actual[i]! - expected[i]! };
  return { at: -1, error: 0 };
}

describe('the WebAssembly vocoders against the native renders', { timeout: 60_000 }, () => {
  it('key lock at rate 1.25, pitch 1.125, through the key-lock processor', () => {
    const native = stored('keylock_125_pitch_1125.f32');
    const frames = native.length / 2;
    const p = new KeylockProcessor({ processorOptions: { sampleRate: 48000, ratio: 1 / 1.25, pitch: 1.125, playing: true } });
    p.handle({ type: 'wasm', module: vocoderModule });
    p.handle({ type: 'load', channels: [channel(218, 35, 0.5), channel(145, 44, -0.5)] });
    const [l, r] = render(p, Math.ceil(frames / 128));
    expect(firstDifference(l.subarray(0, frames), native.subarray(0, frames))).toEqual({ at: -1, error: 0 });
    expect(firstDifference(r.subarray(0, frames), native.subarray(frames))).toEqual({ at: -1, error: 0 });
  });

  it("the shimmer's octave", () => {
    const native = stored('shimmer_octave.f32');
    const voice = new MonoVoice(new VocoderInstance(vocoderModule), 1.0, 2048);
    voice.setPitch(2);
    const reader = new WholeTrackReader(channel(218, 35, 0.5), null);
    const out = new Float32Array(native.length);
    for (let at = 0; at < out.length; at += 128) voice.render(reader, out.subarray(at, Math.min(at + 128, out.length)));
    expect(firstDifference(out, native)).toEqual({ at: -1, error: 0 });
  });
});
