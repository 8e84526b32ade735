// The page of the sync benchmark (bench/sync), embedded in a build of the real program: the
// engine controller over the native back end with two click tracks that the engine decodes from
// their paths, driven by the benchmark through WebKit's remote inspector. `window.syncBench`
// starts a session with the back end's own moves, or with its optional moves hidden so that the
// controller takes its page-side fallbacks (seeks to where it predicts the decks will be), and
// makes one move at a time.

import '../../src/shell-names';
import type { AudioBackend } from '../../src/engine/backend';
import { DjEngine } from '../../src/engine/engine';
import { NativeBackend } from '../../src/engine/native-backend';
import { defaultIoSettings, toMixerRoute } from '../../src/engine/settings-io';
import type { TrackAnalysis } from '../../src/engine/types';

interface Track {
  path: string;
  bpm: number;
  seconds: number;
}

const OPTIONAL_MOVES = ['seekRelative', 'phaseAlignTo', 'alignGrid', 'seekAtBeat'] as const satisfies readonly (keyof AudioBackend)[];
const LEAD = 'deck-1';
const FOLLOWER = 'deck-2';

/** A click on every beat from 0 s: bars of four beats, phrases of eight bars. */
function clickAnalysis(t: Track): TrackAnalysis {
  const beat = 60 / t.bpm;
  const beatGrid: number[] = [];
  for (let x = 0; x < t.seconds - 0.01; x += beat) beatGrid.push(x);
  return {
    bpm: t.bpm,
    key: '?',
    duration: t.seconds,
    beatGrid,
    downbeats: beatGrid.filter((_, i) => i % 4 === 0),
    phrases: beatGrid.filter((_, i) => i % 32 === 0),
  };
}

let engine: DjEngine | null = null;
let backend: NativeBackend | null = null;

function the(): DjEngine {
  if (!engine) throw new Error('no session');
  return engine;
}

const playing = (id: string, since: number) => {
  const d = the().getDeck(id);
  return d.positionAt !== null && d.position > since;
};

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function start(fallback: boolean, tracks: Track[]): Promise<string> {
  if (backend) await backend.close();
  backend = new NativeBackend();
  if (fallback) for (const m of OPTIONAL_MOVES) Object.defineProperty(backend, m, { value: undefined });
  engine = new DjEngine({ backend, deckCount: 2 });
  const io = defaultIoSettings();
  for (const [anchor, route] of Object.entries(io.routes)) engine.setIORoute(anchor, toMixerRoute(route));
  engine.start();
  [LEAD, FOLLOWER].forEach((id, k) => {
    const t = tracks[k] as Track;
    const name = t.path.split('/').pop() as string;
    engine?.loadTrack(id, { name, path: t.path, audio: { sampleRate: 44100, channels: [], duration: t.seconds }, analysis: clickAnalysis(t) });
  });
  engine.setMaster(LEAD);
  engine.play(LEAD);
  engine.play(FOLLOWER);
  for (let i = 0; i < 1200 && !(playing(LEAD, 0.5) && playing(FOLLOWER, 0.5)); i++) await wait(50);
  if (!playing(LEAD, 0.5) || !playing(FOLLOWER, 0.5)) return `error: the decks did not play: ${state()}`;
  engine.toggleSync(FOLLOWER);
  return 'ok';
}

let direction = 1;
let fast = false;

const moves: Record<string, () => void> = {
  // Off the beat by a random part of it, then synced again.
  sync: () => {
    const e = the();
    const d = e.getDeck(FOLLOWER);
    e.toggleSync(FOLLOWER);
    e.seek(FOLLOWER, e.predicted(d) + (0.1 + 0.3 * Math.random()) * (60 / 124));
    setTimeout(() => e.toggleSync(FOLLOWER), 400);
  },
  // The follower to the next (or previous) phrase, waiting for its next beat.
  jump: () => {
    the().jumpToPhrase(FOLLOWER, direction);
    direction = -direction;
  },
  // The lead two percent faster or back; the follower follows.
  tempo: () => {
    fast = !fast;
    the().getDeck(LEAD).setRate(fast ? 1.02 : 1);
  },
};

/** Past the middle of the tracks, both decks go back near their starts and sync again. */
function rewind(): string {
  const e = the();
  if (e.getDeck(LEAD).position < 100) return 'no';
  e.toggleSync(FOLLOWER);
  e.seek(LEAD, 1);
  e.seek(FOLLOWER, 1);
  setTimeout(() => e.toggleSync(FOLLOWER), 400);
  return 'yes';
}

function move(name: string): string {
  const m = moves[name];
  if (!m) return `error: no move ${name}`;
  m();
  return 'ok';
}

declare global {
  interface Window {
    syncBench: { start: typeof start; move: typeof move; rewind: typeof rewind; state: () => string };
  }
}

function state(): string {
  return JSON.stringify(
    the().decks.map((d) => ({ id: d.id, state: d.state, position: d.position, at: d.positionAt, rate: d.rate, synced: d.synced })),
  );
}

window.syncBench = { start, move, rewind, state };
