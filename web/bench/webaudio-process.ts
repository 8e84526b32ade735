// The audio thread's view of the same mix: the four key-lock processors, the shimmer and the
// stutter called quantum by quantum under performance.now in Node (worklets have no clock), and
// the p99 over windows of 4 quanta (one 512-frame device callback) against that window's budget.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { KeylockProcessor } from '../src/audio-browser/keylock-processor';
import { ShimmerProcessor } from '../src/audio-browser/shimmer-processor';
import { StutterProcessor } from '../src/audio-browser/stutter-processor';

const SR = 48000;
const SECONDS = Number(process.env.SECONDS ?? 60);
const module = new WebAssembly.Module(readFileSync(fileURLToPath(new URL('../../build/wasm/sonalith-vocoder.wasm', import.meta.url))));

const decks = [1, 2, 3, 4].map((d) => {
  const p = new KeylockProcessor({ processorOptions: { sampleRate: SR, ratio: 1 / 1.25, pitch: 2 ** (2 / 12), playing: true } });
  p.handle({ type: 'wasm', module });
  const frames = Math.ceil(SECONDS * 1.25 + 2) * SR;
  const channels = [0, 1].map((c) => Float32Array.from({ length: frames }, (_, k) => 0.3 * Math.sin((2 * Math.PI * 110 * d * k) / SR) + 0.2 * Math.sin((2 * Math.PI * 1375 * k) / SR + c)));
  p.handle({ type: 'load', channels });
  // The decks start a quarter of a vocoder hop apart (114 frames), as decks started by hand do
  // and as the native engine's figure has them.
  const lead = d * 114 - 114;
  if (lead > 0) p.process([], [[new Float32Array(lead), new Float32Array(lead)]]);
  return p;
});
const shimmer = new ShimmerProcessor({ processorOptions: { on: true } });
shimmer.handle({ type: 'wasm', module });
const stutter = new StutterProcessor({ processorOptions: { sampleRate: SR, sub: 0.25, time: 0.125, repeat: 3, level: 0.5 } });

const quanta = Math.floor((SECONDS * SR) / 128);
const WARM_UP = 200; // quanta before the measurement: past the shimmer's warm-up, as natively
const times = new Float64Array(quanta);
const outs = decks.map(() => [new Float32Array(128), new Float32Array(128)]);
const fxOut = [new Float32Array(128), new Float32Array(128)];
const sum = [new Float32Array(128), new Float32Array(128)];
for (let q = -WARM_UP; q < quanta; q++) {
  const start = performance.now();
  sum[0]!.fill(0);
  sum[1]!.fill(0);
  for (let i = 0; i < decks.length; i++) {
    decks[i]!.process([], [outs[i]!]);
    for (let c = 0; c < 2; c++) for (let k = 0; k < 128; k++) sum[c]![k]! += outs[i]![c]![k]!;
  }
  shimmer.process([sum], [fxOut]);
  stutter.process([sum], [fxOut]);
  if (q >= 0) times[q] = performance.now() - start;
}
const budget = (128 / SR) * 1000; // ms per quantum
const windows = Array.from({ length: Math.floor(quanta / 4) }, (_, w) => times[4 * w]! + times[4 * w + 1]! + times[4 * w + 2]! + times[4 * w + 3]!).sort((a, b) => a - b);
const mean = times.reduce((a, b) => a + b, 0) / quanta;
const p99 = windows[Math.floor(windows.length * 0.99)]!;
console.log(JSON.stringify({ meanUs: mean * 1000, meanOfBudget: mean / budget, p99WindowUs: p99 * 1000, p99OfBudget: p99 / (4 * budget) }));
