// Track-analysis benchmark: accuracy and speed of our analysis (native and WebAssembly) beside
// aubio, bpm-tools and essentia.js, on tracks this script renders with known tempo, beats, key and
// sections (MIDI files it writes, played by fluidsynth with the FluidR3 GM sound font).
//
//   npm run bench:analysis            (after scripts/build-wasm.sh and the bench build of
//                                      analysis_cli: `make bench` runs both)
//
// Scores: tempo within 0.5 BPM (a double or half tempo counts as an octave error, reported apart),
// beat F-measure at ±70 ms, key score (exact 1, fifth 0.5, relative 0.3, parallel 0.2), section
// boundary F-measure at ±1 bar. Speed in seconds per audio minute; the WebAssembly build and
// essentia.js both run in this Node process.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { analyzeChannels, loadDspModule } from '../src/engine/dsp-module';

const RATE = 44100;
const SOUND_FONT = '/usr/share/sounds/sf2/FluidR3_GM.sf2';
const root = fileURLToPath(new URL('../../', import.meta.url));
const wasmPath = join(root, 'build/wasm/sonalith.wasm');
const cli = process.env.ANALYSIS_CLI ?? join(root, 'build-bench/bench/analysis_cli');
const ORIGINAL_WASM = { raw: 356_324, brotli: 109_153 };

// ---- the rendered set ---------------------------------------------------------------------------

interface Section {
  name: string;
  bars: number;
  parts: string; // k kick, s snare, h hat, b bass, c chords, p pad, l lead
}
interface TrackSpec {
  name: string;
  bpm: number;
  tonic: number; // pitch class, 0 = C
  minor: boolean;
  sections: Section[];
}

const FORM: Section[] = [
  { name: 'intro', bars: 8, parts: 'kh' },
  { name: 'verse', bars: 8, parts: 'kshbc' },
  { name: 'chorus', bars: 8, parts: 'kshbcl' },
  { name: 'breakdown', bars: 8, parts: 'p' },
  { name: 'chorus', bars: 8, parts: 'kshbcl' },
  { name: 'outro', bars: 8, parts: 'khb' },
];

const SET: TrackSpec[] = [
  { name: 'c-major-70', bpm: 70, tonic: 0, minor: false, sections: FORM },
  { name: 'a-minor-85', bpm: 85, tonic: 9, minor: true, sections: FORM },
  { name: 'g-major-100', bpm: 100, tonic: 7, minor: false, sections: FORM },
  { name: 'e-minor-118', bpm: 118, tonic: 4, minor: true, sections: FORM },
  { name: 'd-major-124', bpm: 124, tonic: 2, minor: false, sections: FORM },
  { name: 'f-minor-128', bpm: 128, tonic: 5, minor: true, sections: FORM },
  { name: 'bb-major-140', bpm: 140, tonic: 10, minor: false, sections: FORM },
  { name: 'cs-minor-174', bpm: 174, tonic: 1, minor: true, sections: FORM },
];
// Six minutes at 128 BPM (192 bars), for the speed figures.
const LONG: TrackSpec = {
  name: 'six-minutes-128',
  bpm: 128,
  tonic: 9,
  minor: true,
  sections: Array.from({ length: 4 }, () => FORM).flat(),
};

const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

/** A standard MIDI file (format 0, 480 ticks per quarter) of the spec's arrangement. */
function midiFile(spec: TrackSpec): Uint8Array {
  const PPQ = 480;
  const events: { tick: number; bytes: number[] }[] = [];
  const note = (tick: number, len: number, channel: number, key: number, velocity: number) => {
    events.push({ tick, bytes: [0x90 | channel, key, velocity] });
    events.push({ tick: tick + len, bytes: [0x80 | channel, key, 0] });
  };
  const usPerBeat = Math.round(60_000_000 / spec.bpm);
  events.push({ tick: 0, bytes: [0xff, 0x51, 3, usPerBeat >> 16, (usPerBeat >> 8) & 255, usPerBeat & 255] });
  // Programs: 0 piano chords, 1 bass, 2 pad, 3 lead; drums on channel 9.
  for (const [channel, program] of [[0, 0], [1, 33], [2, 48], [3, 80]] as const) {
    events.push({ tick: 0, bytes: [0xc0 | channel, program] });
  }
  const scale = spec.minor ? [0, 2, 3, 5, 7, 8, 10] : [0, 2, 4, 5, 7, 9, 11];
  const progression = spec.minor ? [0, 5, 2, 6] : [0, 4, 5, 3]; // i VI III VII / I V vi IV
  const base = 48 + spec.tonic; // the tonic in octave 3
  const degree = (d: number) => base + scale[d % 7]! + 12 * Math.floor(d / 7);
  let bar = 0;
  for (const section of spec.sections) {
    for (let b = 0; b < section.bars; b++, bar++) {
      const t0 = bar * 4 * PPQ;
      const chord = progression[bar % 4]!;
      const has = (p: string) => section.parts.includes(p);
      for (let beat = 0; beat < 4; beat++) {
        const t = t0 + beat * PPQ;
        if (has('k')) note(t, PPQ / 4, 9, 36, beat === 0 ? 120 : 105);
        if (has('s') && beat % 2 === 1) note(t, PPQ / 4, 9, 38, 100);
        if (has('h')) note(t + PPQ / 2, PPQ / 8, 9, 42, 70);
        if (has('b')) note(t, PPQ / 2, 1, degree(chord) - 12, 100);
        if (has('l') && beat % 2 === 0) note(t, PPQ, 3, degree(chord + 7 + ((bar + beat) % 3) * 2), 80);
      }
      const voicing = [chord, chord + 2, chord + 4].map(degree);
      if (has('c')) for (const k of voicing) note(t0, 4 * PPQ - 10, 0, k + 12, 75);
      if (has('p')) for (const k of voicing) note(t0, 4 * PPQ - 10, 2, k + 12, 90);
    }
  }
  events.sort((a, b) => a.tick - b.tick || (a.bytes[0]! & 0xf0) - (b.bytes[0]! & 0xf0));
  const track: number[] = [];
  const varLen = (v: number) => {
    const out = [v & 0x7f];
    while ((v >>= 7) > 0) out.unshift((v & 0x7f) | 0x80);
    return out;
  };
  let last = 0;
  for (const e of events) {
    track.push(...varLen(e.tick - last), ...e.bytes);
    last = e.tick;
  }
  track.push(0, 0xff, 0x2f, 0);
  const u32 = (v: number) => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
  return Uint8Array.from([
    ...[0x4d, 0x54, 0x68, 0x64], ...u32(6), 0, 0, 0, 1, PPQ >> 8, PPQ & 255,
    ...[0x4d, 0x54, 0x72, 0x6b], ...u32(track.length), ...track,
  ]);
}

interface Rendered {
  spec: TrackSpec;
  raw: string; // mono f32 file
  mono: Float32Array;
  minutes: number;
  beats: number[];
  boundaries: number[];
  barSeconds: number;
}

function render(spec: TrackSpec, dir: string): Rendered {
  const mid = join(dir, `${spec.name}.mid`);
  const wav = join(dir, `${spec.name}.wav`);
  const raw = join(dir, `${spec.name}.f32`);
  writeFileSync(mid, midiFile(spec));
  execFileSync('fluidsynth', ['-ni', '-g', '0.6', '-r', String(RATE), '-F', wav, SOUND_FONT, mid], { stdio: 'ignore' });
  execFileSync('sox', [wav, '-t', 'raw', '-r', String(RATE), '-e', 'floating-point', '-b', '32', '-c', '1', raw]);
  const bytes = readFileSync(raw);
  const mono = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4).slice();
  const beat = 60 / spec.bpm;
  const bars = spec.sections.reduce((n, s) => n + s.bars, 0);
  const beats = Array.from({ length: 4 * bars }, (_, k) => k * beat);
  const boundaries: number[] = [];
  let bar = 0;
  for (const s of spec.sections.slice(0, -1)) {
    bar += s.bars;
    boundaries.push(bar * 4 * beat);
  }
  return { spec, raw, mono, minutes: mono.length / RATE / 60, beats, boundaries, barSeconds: 4 * beat };
}

// ---- scores ---------------------------------------------------------------------------------------

function fMeasure(estimated: number[], truth: number[], tolerance: number): number {
  if (estimated.length === 0 || truth.length === 0) return 0;
  const used = new Array<boolean>(truth.length).fill(false);
  let hits = 0;
  for (const t of estimated) {
    let best = -1;
    for (let i = 0; i < truth.length; i++) {
      if (!used[i] && Math.abs(truth[i]! - t) <= tolerance && (best < 0 || Math.abs(truth[i]! - t) < Math.abs(truth[best]! - t))) best = i;
    }
    if (best >= 0) {
      used[best] = true;
      hits++;
    }
  }
  const p = hits / estimated.length;
  const r = hits / truth.length;
  return p + r === 0 ? 0 : (2 * p * r) / (p + r);
}

function tempoScore(estimate: number, truth: number): { exact: number; octave: number } {
  if (Math.abs(estimate - truth) <= 0.5) return { exact: 1, octave: 0 };
  if (Math.abs(estimate - 2 * truth) <= 1 || Math.abs(estimate - truth / 2) <= 0.25) return { exact: 0, octave: 1 };
  return { exact: 0, octave: 0 };
}

/** Key as (tonic pitch class, minor) from texts like "C# min", "Db minor", "A". */
function parseKey(name: string, scale?: string): { tonic: number; minor: boolean } | null {
  const m = /^([A-G])([#b]?)\s*(maj|min|major|minor)?/.exec(name.trim());
  if (!m) return null;
  let tonic = NOTE_NAMES.indexOf(m[1]!);
  if (m[2] === '#') tonic += 1;
  if (m[2] === 'b') tonic += 11;
  const mode = scale ?? m[3] ?? 'major';
  return { tonic: tonic % 12, minor: mode.startsWith('min') };
}

function keyScore(estimate: { tonic: number; minor: boolean } | null, spec: TrackSpec): number {
  if (!estimate) return 0;
  const { tonic, minor } = estimate;
  if (tonic === spec.tonic && minor === spec.minor) return 1;
  if (minor === spec.minor && ((tonic - spec.tonic + 12) % 12 === 7 || (spec.tonic - tonic + 12) % 12 === 7)) return 0.5;
  const relative = spec.minor ? (spec.tonic + 3) % 12 : (spec.tonic + 9) % 12;
  if (minor !== spec.minor && tonic === relative) return 0.3;
  if (minor !== spec.minor && tonic === spec.tonic) return 0.2;
  return 0;
}

// ---- the systems ------------------------------------------------------------------------------------

interface Result {
  bpm?: number;
  beats?: number[];
  key?: { tonic: number; minor: boolean } | null;
  sections?: number[];
  seconds?: number;
}
type System = (track: Rendered) => Result | Promise<Result>;

const run = (cmd: string, args: string[], input?: Buffer) =>
  execFileSync(cmd, args, { input, maxBuffer: 1 << 28 }).toString();

async function systems(): Promise<Record<string, System>> {
  const dsp = await loadDspModule(readFileSync(wasmPath));
  const require = createRequire(import.meta.url);
  const { Essentia, EssentiaWASM } = require('essentia.js') as {
    Essentia: new (wasm: unknown) => EssentiaApi;
    EssentiaWASM: unknown;
  };
  const essentia = new Essentia(EssentiaWASM);
  return {
    'ours (native)': (t) => {
      const r = JSON.parse(run(cli, [t.raw, String(RATE)])) as { seconds: number; bpm: number; key: string; beats: number[]; sections: number[] };
      return { bpm: r.bpm, beats: r.beats, key: parseKey(r.key), sections: r.sections, seconds: r.seconds };
    },
    'ours (wasm, Node)': (t) => {
      const start = performance.now();
      const r = analyzeChannels(dsp, [t.mono], RATE);
      const seconds = (performance.now() - start) / 1000;
      const sections = Array.from(r.structureSections.filter((_, i) => i % 3 === 0));
      return { bpm: r.bpm, beats: Array.from(r.beatGrid), key: parseKey(r.key), sections, seconds };
    },
    'aubio 0.4': (t) => {
      const wav = t.raw.replace(/\.f32$/, '.wav');
      const bpm = parseFloat(run('aubio', ['tempo', '-i', wav]));
      const beats = run('aubio', ['beat', '-i', wav]).split('\n').filter(Boolean).map(Number);
      return { bpm, beats };
    },
    'bpm-tools': (t) => ({ bpm: parseFloat(run('bpm', ['-m', '60', '-x', '190'], readFileSync(t.raw))) }),
    'essentia.js': (t) => {
      const start = performance.now();
      const signal = essentia.arrayToVector(t.mono);
      const rhythm = essentia.RhythmExtractor2013(signal, 208, 'multifeature', 40);
      const key = essentia.KeyExtractor(signal);
      const seconds = (performance.now() - start) / 1000;
      const beats = Array.from(essentia.vectorToArray(rhythm.ticks));
      return { bpm: rhythm.bpm, beats, key: parseKey(key.key, key.scale), seconds };
    },
  };
}

interface EssentiaApi {
  arrayToVector(a: Float32Array): unknown;
  vectorToArray(v: unknown): Float32Array;
  RhythmExtractor2013(s: unknown, maxTempo: number, method: string, minTempo: number): { bpm: number; ticks: unknown };
  KeyExtractor(s: unknown): { key: string; scale: string };
}

// ---- the run ------------------------------------------------------------------------------------------

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'morva-analysis-bench-'));
  try {
    const set = SET.map((s) => render(s, dir));
    const long = render(LONG, dir);
    const all = await systems();
    const rows: string[] = [];
    rows.push('| system | tempo (±0.5 BPM) | octave errors | beat F (±70 ms) | key score | boundary F (±1 bar) | s per audio minute | 6-min track (s) |');
    rows.push('|---|---|---|---|---|---|---|---|');
    for (const [name, system] of Object.entries(all)) {
      let exact = 0, octave = 0, beatF = 0, key = 0, boundary = 0, seconds = 0, minutes = 0;
      let hasBeats = false, hasKey = false, hasSections = false, hasTime = false;
      for (const t of set) {
        const r = await system(t);
        const s = tempoScore(r.bpm ?? 0, t.spec.bpm);
        exact += s.exact;
        octave += s.octave;
        if (r.beats) { hasBeats = true; beatF += fMeasure(r.beats, t.beats, 0.07); }
        if (r.key !== undefined) { hasKey = true; key += keyScore(r.key, t.spec); }
        if (r.sections) { hasSections = true; boundary += fMeasure(r.sections.filter((x) => x > 0), t.boundaries, t.barSeconds); }
        if (r.seconds !== undefined) { hasTime = true; seconds += r.seconds; minutes += t.minutes; }
      }
      const n = set.length;
      const longSeconds = hasTime ? (await system(long)).seconds : undefined;
      const pct = (v: number) => `${((100 * v) / n).toFixed(0)} %`;
      rows.push(
        `| ${name} | ${pct(exact)} | ${octave} | ${hasBeats ? (beatF / n).toFixed(3) : '–'} | ${hasKey ? (key / n).toFixed(3) : '–'} | ${hasSections ? (boundary / n).toFixed(3) : '–'} | ${hasTime ? (seconds / minutes).toFixed(3) : '–'} | ${longSeconds !== undefined ? longSeconds.toFixed(2) : '–'} |`,
      );
    }
    const wasm = readFileSync(wasmPath);
    const brotli = brotliCompressSync(wasm, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    console.log(`${set.length} rendered tracks, ${set.reduce((m, t) => m + t.minutes, 0).toFixed(1)} audio minutes (70–174 BPM, major and minor keys, six sections each)\n`);
    console.log(rows.join('\n'));
    console.log(`\n.wasm: ${wasm.length} bytes (${brotli} Brotli) beside the original's ${ORIGINAL_WASM.raw} (${ORIGINAL_WASM.brotli} Brotli): ${(wasm.length / ORIGINAL_WASM.raw).toFixed(2)}×`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

await main();
