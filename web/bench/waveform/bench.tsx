// One benchmark run in the page: four decks of one 6-minute track following moving playheads,
// either with our Waveform, WaveformOverview and PhaseBar (plus the master meters and scopes) or
// with peaks.js zoom and overview views driven by a custom player. The query names the library,
// the zoom span and the seconds to measure; `window.result` receives each frame's cost and the
// frames missed.
//
// A frame's main-thread cost runs from the start of the first animation-frame callback (the
// driver's, which registers before any view, and which moves the playheads: peaks.js draws its
// scrolled waveform inside the player's time update) to a message posted from it, which runs once
// the frame's rendering task, canvas rasterization included, is done. Both sides do the same job:
// peaks.js's zoom view keeps its playhead in the middle, as ours does, so it scrolls every frame
// the playhead moves a pixel (`lib=peaks-page` keeps its default, which scrolls a page at a time).

import Peaks from 'peaks.js';
import { For } from 'solid-js';
import { render } from 'solid-js/web';
import '../../src/ui/theme/base.css';
import { ThemeProvider } from '../../src/ui/theme/ThemeProvider';
import { PhaseBar } from '../../src/ui/widgets/PhaseBar';
import { pyramidFor } from '../../src/engine/pyramid';
import { Oscilloscope, Spectrogram, XyScope } from '../../src/ui/widgets/Scopes';
import { VuMeter } from '../../src/ui/widgets/VuMeter';
import { Waveform, type ViewOut } from '../../src/ui/widgets/Waveform';
import { WaveformOverview } from '../../src/ui/widgets/WaveformOverview';
import type { MasterAnalyser } from '../../src/ui/widgets/scope-frames';

const q = new URLSearchParams(location.search);
const LIB = q.get('lib') ?? 'morva';
const ZOOM = Number(q.get('zoom') ?? 7.5);
const SECONDS = Number(q.get('seconds') ?? 20);
const ONLY = q.get('only');
const shown = (part: string) => !ONLY || ONLY === part;
const SR = 44100;
const DURATION = 360;
const BPM = 128;
const PAIRS_PER_SECOND = 100;
const DECKS = 4;

/** A 6-minute track: a kick on every beat over a hat pattern and a slow swell. */
function track() {
  const n = DURATION * SR;
  const ch = new Float32Array(n);
  const beat = (60 / BPM) * SR;
  let seed = 1;
  for (let i = 0; i < n; i += 1) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    const inBeat = i % beat;
    const kick = Math.exp(-inBeat / 2500) * Math.sin(inBeat / 40);
    const hat = (seed / 2 ** 32 - 0.5) * 0.2 * Math.exp(-((i + beat / 2) % beat) / 800);
    ch[i] = 0.7 * kick + hat + 0.1 * Math.sin(i / 300) * Math.sin(i / SR / 7);
  }
  const pairs = DURATION * PAIRS_PER_SECOND;
  const per = n / pairs;
  const peaks = new Float32Array(2 * pairs);
  const bandLevels = new Float32Array(3 * pairs);
  for (let j = 0; j < pairs; j += 1) {
    let mn = 0;
    let mx = 0;
    for (let i = Math.floor(j * per); i < Math.floor((j + 1) * per); i += 1) {
      const v = ch[i] as number;
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    peaks[2 * j] = mn;
    peaks[2 * j + 1] = mx;
    bandLevels.set([mx * 0.9, mx * 0.5, Math.abs(mn) * 0.3], 3 * j);
  }
  const beatGrid = Array.from({ length: Math.floor((DURATION * BPM) / 60) }, (_, i) => (i * 60) / BPM);
  const downbeats = beatGrid.filter((_, i) => i % 4 === 0);
  const phrases = downbeats.filter((_, i) => i % 16 === 0);
  const kinds = ['intro', 'verse', 'buildup', 'drop', 'break', 'drop', 'outro'] as const;
  const sections = kinds.map((kind, i) => ({
    start: (i * DURATION) / kinds.length,
    end: ((i + 1) * DURATION) / kinds.length,
    kind,
    confidence: 0.8,
  }));
  return { ch, peaks, bandLevels, beatGrid, downbeats, phrases, sections };
}

const t = track();
const start = performance.now();
/** Deck k's playhead, in track seconds, advancing in real time. */
const positions = Array.from({ length: DECKS }, (_, k) => 30 + 67 * k);
const positionAt = (k: number, now: number) => (positions[k] as number) + (now - start) / 1000;

/** A master analyser fed from the track under deck 1's playhead. */
function masterAnalyser(): MasterAnalyser & { tick(now: number): void; level: number } {
  const size = 512;
  const left = new Float32Array(size);
  const spectrum = new Uint8Array(256);
  return {
    fftSize: size,
    frequencyBinCount: 256,
    context: { sampleRate: SR },
    level: 0,
    tick(now) {
      const i0 = Math.floor(positionAt(0, now) * SR) % (t.ch.length - size);
      let peak = 0;
      for (let i = 0; i < size; i += 1) {
        left[i] = t.ch[i0 + i] as number;
        peak = Math.max(peak, Math.abs(left[i] as number));
      }
      this.level = peak;
      for (let b = 0; b < 256; b += 1) spectrum[b] = Math.min(255, Math.round(peak * 255 * Math.exp(-b / 80)));
    },
    getByteFrequencyData: (out) => out.set(spectrum.subarray(0, out.length)),
    getFloatTimeDomainData: (out) => out.set(left.subarray(0, out.length)),
    getFloatStereoTimeDomain: (l, r) => {
      l.set(left.subarray(0, l.length));
      r.set(left.subarray(0, r.length));
    },
  };
}

interface Frames {
  costs: number[];
  stamps: number[];
}

function measure(onFrame: (now: number) => void): Promise<Frames> {
  const costs: number[] = [];
  const stamps: number[] = [];
  const channel = new MessageChannel();
  let begun = 0;
  channel.port1.onmessage = () => costs.push(performance.now() - begun);
  return new Promise((resolve) => {
    const warm = performance.now() + 1000;
    const step = (now: number) => {
      if (now - warm > SECONDS * 1000) return resolve({ costs, stamps });
      requestAnimationFrame(step);
      const at = performance.now();
      onFrame(now);
      if (now >= warm) {
        begun = at;
        stamps.push(now);
        channel.port2.postMessage(0);
      }
    };
    requestAnimationFrame(step);
  });
}

/** The frames' costs and the frames missed between them (gaps over 1.5 frame periods). */
function summary({ costs, stamps }: Frames) {
  let missed = 0;
  for (let i = 1; i < stamps.length; i += 1) {
    const gap = (stamps[i] as number) - (stamps[i - 1] as number);
    if (gap > 1.5 * (1000 / 60)) missed += Math.round(gap / (1000 / 60)) - 1;
  }
  return { costs, missed };
}

async function runMorva() {
  // The pyramid builds between frames; the measurement starts once it is there.
  while (!pyramidFor(t.ch)) await new Promise((r) => setTimeout(r, 20));
  const analyser = masterAnalyser();
  const root = document.getElementById('root') as HTMLElement;
  let now = performance.now();
  const frames = measure((n) => {
    now = n;
    analyser.tick(n);
  });
  render(
    () => (
      <ThemeProvider initialTheme="mocha">
        <div id="decks">
          <For each={Array.from({ length: DECKS }, (_, k) => k)}>
            {(k) => {
              const viewOut: ViewOut = { current: null };
              const position = () => positionAt(k, now);
              return (
                <div class="deck">
                  {shown('phase') && <PhaseBar position={position} beatGrid={t.beatGrid} bpm={BPM} downbeats={t.downbeats} master={k === 0 ? null : { position: positionAt(0, now), beatGrid: t.beatGrid, bpm: BPM, downbeats: t.downbeats, phrases: t.phrases }} />}
                  <div class="zoom">
                    {shown('wave') && <WaveformAtZoom k={k} position={position} viewOut={viewOut} />}
                  </div>
                  <div class="over">
                    {shown('over') && <WaveformOverview peaks={t.peaks} bandLevels={t.bandLevels} bandInterval={1 / PAIRS_PER_SECOND} style="bands" duration={DURATION} position={position} sections={t.sections} viewOut={viewOut} />}
                  </div>
                </div>
              );
            }}
          </For>
        </div>
        {shown('meters') && <div class="master">
          <div class="meters">
            <VuMeter level={() => analyser.level} horizontal stretch segments={32} />
            <VuMeter level={() => analyser.level * 0.9} horizontal stretch segments={32} />
          </div>
          <div class="dj-spectro">
            <Spectrogram analyser={analyser} />
          </div>
          <Oscilloscope analyser={analyser} />
          <XyScope analyser={analyser} />
        </div>}
      </ThemeProvider>
    ),
    root,
  );
  return summary(await frames);
}

/** The zoomed view with its span set to the benchmark's zoom through its own buttons. */
function WaveformAtZoom(props: { k: number; position: () => number; viewOut: ViewOut }) {
  const el = (
    <Waveform
      peaks={t.peaks}
      bandLevels={t.bandLevels}
      bandInterval={1 / PAIRS_PER_SECOND}
      style="bands"
      duration={DURATION}
      position={props.position}
      samples={{ channel: t.ch, sampleRate: SR }}
      beatGrid={t.beatGrid}
      downbeats={t.downbeats}
      phrases={t.phrases}
      sections={t.sections}
      hotCues={[40, 80, 120, null, 200]}
      loop={{ start: 100, end: 104 }}
      deckIndex={props.k + 1}
      viewOut={props.viewOut}
    />
  ) as HTMLElement;
  const out = el.querySelector('.dj-waveform__zoom--out') as HTMLButtonElement;
  for (let s = 7.5; s < ZOOM; s *= 2) out.click();
  return el;
}

function peaksJson() {
  const scale = 256;
  const length = Math.floor(t.ch.length / scale);
  const data = new Array<number>(2 * length);
  for (let j = 0; j < length; j += 1) {
    let mn = 0;
    let mx = 0;
    for (let i = j * scale; i < (j + 1) * scale; i += 1) {
      const v = t.ch[i] as number;
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    data[2 * j] = Math.max(-128, Math.round(mn * 127));
    data[2 * j + 1] = Math.min(127, Math.round(mx * 127));
  }
  return { version: 2, channels: 1, sample_rate: SR, samples_per_pixel: scale, bits: 8, length, data };
}

async function runPeaks(centred: boolean) {
  const root = document.getElementById('root') as HTMLElement;
  root.innerHTML = '<div id="decks"></div>';
  const json = peaksJson();
  const emitters: { emit: (e: 'player.timeupdate', t: number) => void }[] = [];
  const times = [...positions];
  for (let k = 0; k < DECKS; k += 1) {
    const deck = document.createElement('div');
    deck.className = 'deck';
    deck.innerHTML = '<div class="zoom"></div><div class="over"></div>';
    root.firstElementChild!.append(deck);
    const zoom = deck.querySelector('.zoom') as HTMLElement;
    await new Promise<void>((resolve, reject) => {
      Peaks.init(
        {
          zoomview: { container: zoom, ...(centred ? { autoScrollOffset: Math.floor(zoom.clientWidth / 2) } : {}) },
          overview: { container: deck.querySelector('.over') as HTMLElement },
          waveformData: { json },
          keyboard: false,
          player: {
            init: (emitter) => {
              emitters[k] = emitter as never;
              return Promise.resolve();
            },
            destroy: () => {},
            play: () => Promise.resolve(),
            pause: () => {},
            isPlaying: () => true,
            isSeeking: () => false,
            getCurrentTime: () => times[k] as number,
            getDuration: () => DURATION,
            seek: (time) => {
              times[k] = time;
            },
          },
        },
        (err, peaks) => {
          if (err || !peaks) return reject(err);
          peaks.views.getView('zoomview')?.setZoom({ seconds: ZOOM });
          resolve();
        },
      );
    });
  }
  return summary(
    await measure((now) => {
      for (let k = 0; k < DECKS; k += 1) {
        times[k] = positionAt(k, now);
        emitters[k]?.emit('player.timeupdate', times[k] as number);
      }
    }),
  );
}

declare global {
  interface Window {
    result?: unknown;
  }
}

(LIB === 'morva' ? runMorva() : runPeaks(LIB === 'peaks')).then(
  (r) => (window.result = r),
  (e) => (window.result = { error: String(e) }),
);
