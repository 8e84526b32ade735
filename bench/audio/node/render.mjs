// Reference renderer for graph_bench: the benchmark's 4-deck graph without key lock and without
// the shimmer, built from Web Audio nodes and rendered offline. Prints one JSON line with the
// wall time of startRendering().
//
//   node render.mjs <seconds> <sample-rate>
import { OfflineAudioContext } from 'node-web-audio-api';

const seconds = Number(process.argv[2] ?? 10);
const sampleRate = Number(process.argv[3] ?? 48000);
const length = Math.round(seconds * sampleRate);
const ctx = new OfflineAudioContext(2, length, sampleRate);

// The same test signal as graph_bench: sines and a little noise, 30 s per deck.
function deckBuffer(deck) {
  const frames = 30 * sampleRate;
  const buffer = ctx.createBuffer(2, frames, sampleRate);
  let seed = 12345 + deck;
  for (let c = 0; c < 2; c++) {
    const data = buffer.getChannelData(c);
    for (let k = 0; k < frames; k++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      const noise = (seed / 4294967296 - 0.5) * 0.05;
      const t = k / sampleRate;
      data[k] = 0.3 * Math.sin(2 * Math.PI * (110 * (deck + 1)) * t) + 0.2 * Math.sin(2 * Math.PI * 1375 * t + c) + noise;
    }
  }
  return buffer;
}

function biquad(type, frequency, q, gain) {
  const b = ctx.createBiquadFilter();
  b.type = type;
  b.frequency.value = frequency;
  b.Q.value = q;
  b.gain.value = gain;
  return b;
}
function gain(value) {
  const g = ctx.createGain();
  g.gain.value = value;
  return g;
}

const master = gain(0.8);
master.connect(ctx.destination);
const cue = gain(1);
const monitorVol = gain(0);  // the monitor bus: rendered, not heard
cue.connect(monitorVol);
monitorVol.connect(ctx.destination);

const fx1In = gain(1);
const fx2In = gain(1);

for (let d = 0; d < 4; d++) {
  const src = ctx.createBufferSource();
  src.buffer = deckBuffer(d);
  src.loop = true;
  const trim = gain(1);
  const low = biquad('lowshelf', 200, 1, -3);
  const mid = biquad('peaking', 1000, 1, 2);
  const high = biquad('highshelf', 8000, 1, 1);
  const filter = biquad('lowpass', 9000, 0.5, 0);
  const meter = ctx.createAnalyser();
  const volume = gain(0.8);
  src.connect(trim).connect(low).connect(mid).connect(high).connect(filter).connect(meter).connect(volume);
  volume.connect(master);
  volume.connect(fx1In);
  volume.connect(fx2In);
  meter.connect(cue);
  src.start();
}

// Reverb: eight stereo feedback combs with a low and a high shelf in each loop, then four
// allpasses per side, the same structure as the engine's.
{
  const L = [0.411, 0.512, 0.715, 0.522, 0.872, 0.686, 1.0, 0.813];
  const R = [0.408, 0.521, 0.707, 0.531, 0.863, 0.694, 0.991, 0.824];
  const time = 0.3;
  const tone = biquad('lowpass', 12000, 0.5, 0);
  fx1In.connect(tone);
  const split = ctx.createChannelSplitter(2);
  tone.connect(split);
  const merge = ctx.createChannelMerger(2);
  for (const [side, scales] of [[0, L], [1, R]]) {
    const sum = gain(0.125);
    for (const scale of scales) {
      const delay = ctx.createDelay(1);
      delay.delayTime.value = time * scale;
      const shelf = biquad('lowshelf', 100, 0.7071, -18);
      const damp = biquad('highshelf', 9000, 0.7071, -18);
      const fb = gain(0.7);
      split.connect(delay, side);
      delay.connect(shelf).connect(damp).connect(fb).connect(delay);
      delay.connect(sum);
    }
    let chain = sum;
    for (const f of side === 0 ? [100, 250, 630, 1400] : [90, 230, 700, 1300]) {
      const ap = biquad('allpass', f, 0.5, 0);
      chain.connect(ap);
      chain = ap;
    }
    chain.connect(merge, 0, side);
  }
  merge.connect(gain(0.5)).connect(master);
}

// Echo: a fractional delay line with feedback, then the tone filter.
{
  const delay = ctx.createDelay(1.5);
  delay.delayTime.value = 0.25;
  const fb = gain(0.5);
  fx2In.connect(delay);
  delay.connect(fb).connect(delay);
  const tone = biquad('lowpass', 12000, 0.5, 0);
  delay.connect(tone).connect(gain(0.5)).connect(master);
}

const start = process.hrtime.bigint();
await ctx.startRendering();
const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ seconds: elapsed, audio_seconds: seconds }));
