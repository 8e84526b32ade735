// Main-thread cost per telemetry snapshot with the whole frame on screen: four playing decks, the
// mixer, the effect row and the master row over a real Session and the recording fake shell
// (installed before this script). Every 16 ms the native golden telemetry event is replayed with
// moving positions; a snapshot's cost is its synchronous handling (engine, reactive updates, DOM)
// plus every animation-frame callback of the frame that follows it. `window.result` holds the
// costs in ms once `seconds` (query) have passed, with the part of each spent in the frames of
// the zoomed waveforms (`wave`) and of the overviews (`overview`).

import '../../src/shell-names';
import { render } from 'solid-js/web';
import { createSession, emptyCatalog } from '../../src/engine/session';
import { settings } from '../../src/engine/settings';
import { defaultIoSettings } from '../../src/engine/settings-io';
import type { LoadedTrack } from '../../src/engine/types';
import { createJobsRegistry } from '../../src/library/jobs';
import { AppLayout } from '../../src/ui/app/AppLayout';
import { ThemeProvider } from '../../src/ui/theme/ThemeProvider';
import '../../src/ui/theme/base.css';
import '../../src/ui/theme/layout.css';

declare global {
  interface Window {
    fakeShell: { telemetry(positions?: Record<string, number>): void };
    result?: { costs: number[]; wave: number[]; overview: number[] } | { error: string };
  }
}

// Every animation-frame callback is timed; the sum per frame is charged to the last snapshot. A
// callback that draws on a waveform view's canvas (every canvas frame starts by setting its
// transform) is charged to that view as well, so the cost is also told without those draws.
const VIEWS = { wave: '.dj-deck__wave', overview: '.dj-deck__overview' } as const;
type View = keyof typeof VIEWS;
let frameCost = 0;
const viewCost: Record<View, number> = { wave: 0, overview: 0 };
let drawn = new Set<View>();
// A canvas stays in its view, so the document is asked once per canvas: the probe's own cost
// would otherwise be charged to every canvas frame of the page.
const viewOf = new WeakMap<HTMLCanvasElement, View | null>();
const setTransform = CanvasRenderingContext2D.prototype.setTransform as (...args: unknown[]) => void;
CanvasRenderingContext2D.prototype.setTransform = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
  let view = viewOf.get(this.canvas);
  if (view === undefined) {
    view = (Object.keys(VIEWS) as View[]).find((v) => this.canvas.closest(VIEWS[v])) ?? null;
    if (this.canvas.isConnected) viewOf.set(this.canvas, view);
  }
  if (view) drawn.add(view);
  setTransform.apply(this, args);
} as typeof CanvasRenderingContext2D.prototype.setTransform;
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (cb) =>
  raf((t) => {
    drawn = new Set();
    const t0 = performance.now();
    try {
      cb(t);
    } finally {
      const spent = performance.now() - t0;
      frameCost += spent;
      for (const view of drawn) viewCost[view] += spent;
    }
  });

function track(n: number): LoadedTrack {
  const duration = 300;
  const rate = 8000;
  const beatGrid = Array.from({ length: Math.floor((duration * 124) / 60) }, (_, k) => (k * 60) / 124);
  const peaks = new Float32Array(2 * 4000).map((_, i) => (i % 2 ? 0.5 : -0.5) * Math.abs(Math.sin(i / 37)));
  return {
    name: `bench ${n}.wav`,
    audio: { sampleRate: rate, channels: [new Float32Array(duration * rate), new Float32Array(duration * rate)], duration },
    analysis: {
      bpm: 124,
      bpmConfidence: 1,
      key: 'A min',
      keyConfidence: 0.8,
      duration,
      peaks,
      beatGrid,
      downbeats: beatGrid.filter((_, i) => i % 4 === 0),
      bpmDetected: 124,
    },
  };
}

async function run() {
  const seconds = Number(new URL(location.href).searchParams.get('seconds') ?? 10);
  const store = settings();
  store.mixerVisible.set(true);
  store.fxVisible.set(true);
  store.masterVisible.set(true);
  const session = createSession(
    { deckCount: 4, syncScope: 'beats', curve: 'constantPower', bands: 3, io: defaultIoSettings() },
    { catalog: emptyCatalog, jobs: createJobsRegistry() },
  );
  for (const d of session.decks) session.engine.loadTrack(d.id, track(d.index));
  render(
    () => (
      <ThemeProvider initialTheme="mocha">
        <div class="dj-root app">
          <AppLayout session={session} dragDeck={null} mobilePage="t1" setMobilePage={() => {}} onOpenFile={() => {}} />
        </div>
      </ThemeProvider>
    ),
    document.getElementById('root') as HTMLElement,
  );
  for (const d of session.decks) d.actions.play();
  await new Promise((r) => setTimeout(r, 1000));

  const costs: number[] = [];
  const views: Record<View, number[]> = { wave: [], overview: [] };
  const start = performance.now();
  let pending: number | null = null;
  await new Promise<void>((done) => {
    const tick = () => {
      if (pending !== null) {
        costs.push(pending + frameCost);
        views.wave.push(viewCost.wave);
        views.overview.push(viewCost.overview);
      }
      frameCost = 0;
      viewCost.wave = 0;
      viewCost.overview = 0;
      const at = (performance.now() - start) / 1000;
      const t0 = performance.now();
      window.fakeShell.telemetry(Object.fromEntries(session.decks.map((d) => [`${d.id}:source`, 10 + at + d.index])));
      pending = performance.now() - t0;
      if (performance.now() - start < seconds * 1000) setTimeout(tick, 16);
      else done();
    };
    tick();
  });
  window.result = { costs, ...views };
}

run().catch((e) => (window.result = { error: String(e) }));
