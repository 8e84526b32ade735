// The panel page: one real Session (DjEngine over NativeBackend) over the recording fake shell
// that fake-shell.mjs installed before this script, and one panel mounted at a time. Each file
// in mounts/ registers one panel under its file name (mounts/deck.tsx is "deck"):
//
//   export default function mount(ctx: MountContext): JSX.Element
//
// `ctx.props` is a store the test patches with `harness.props({...})`, for the properties that
// do not come from the session (display modes, drag state, the window's settings). Tests drive it
// through `window.harness` (see panel-page.mjs) and read the shell's calls from `window.fakeShell`.

import '../../src/shell-names';
import type { JSX } from 'solid-js';
import { createStore, type SetStoreFunction } from 'solid-js/store';
import { render } from 'solid-js/web';
import { createSession, emptyCatalog, type DeckRecord, type FrameScheduler, type Session } from '../../src/engine/session';
import { defaultIoSettings } from '../../src/engine/settings-io';
import type { LoadedTrack, TrackAnalysis, TrackSection } from '../../src/engine/types';
import { createJobsRegistry } from '../../src/library/jobs';
import '../../src/ui/theme/base.css';
import '../../src/ui/theme/layout.css';
import { ThemeProvider } from '../../src/ui/theme/ThemeProvider';

const endOfTask: FrameScheduler = (callback) => {
  let live = true;
  queueMicrotask(() => live && callback());
  return () => (live = false);
};

export interface MountContext {
  session: Session;
  props: Record<string, unknown>;
  /** Records a callback property's call for `harness.events()` (onOpenFile, onFiles, …). */
  note: (name: string, ...args: unknown[]) => void;
}

type Mount = (ctx: MountContext) => JSX.Element;

const mounts = Object.fromEntries(
  Object.entries(import.meta.glob<{ default: Mount }>('./mounts/*.tsx', { eager: true })).map(([path, m]) => [
    path.replace(/^.*\/(.*)\.tsx$/, '$1'),
    m.default,
  ]),
);

/** A synthetic track: the analysis the test describes over silent audio. */
export interface TrackSpec {
  name?: string;
  duration?: number;
  /** 0 gives a track without tempo (no grid). */
  bpm?: number;
  firstBeat?: number;
  key?: string;
  keyConfidence?: number;
  sections?: TrackSection[];
  /** Phrase starts; true makes one every 8 bars. */
  phrases?: number[] | boolean;
  sampleRate?: number;
  /** A deck with a track but no analysis at all. */
  noAnalysis?: boolean;
}

function makeTrack(spec: TrackSpec): LoadedTrack {
  const duration = spec.duration ?? 60;
  const bpm = spec.bpm ?? 120;
  const sampleRate = spec.sampleRate ?? 1000;
  const first = spec.firstBeat ?? 0;
  const beatGrid: number[] = [];
  if (bpm > 0) for (let k = 0; first + (k * 60) / bpm < duration; k++) beatGrid.push(first + (k * 60) / bpm);
  const downbeats = beatGrid.filter((_, i) => i % 4 === 0);
  const peaks = new Float32Array(2 * 600);
  for (let j = 0; j < 600; j++) [peaks[2 * j], peaks[2 * j + 1]] = [-0.3, 0.3];
  const analysis: TrackAnalysis = {
    bpm,
    bpmConfidence: 1,
    key: spec.key ?? 'A min',
    keyConfidence: spec.keyConfidence ?? 0.8,
    duration,
    peaks,
    beatGrid,
    downbeats,
    bpmDetected: bpm,
  };
  if (spec.sections) analysis.sections = spec.sections;
  if (spec.phrases === true) analysis.phrases = downbeats.filter((_, i) => i % 8 === 0);
  else if (Array.isArray(spec.phrases)) analysis.phrases = spec.phrases;
  const n = Math.round(duration * sampleRate);
  return {
    name: spec.name ?? 'fixture.wav',
    audio: { sampleRate, channels: [new Float32Array(n), new Float32Array(n)], duration },
    analysis: spec.noAnalysis ? null : analysis,
  };
}

/** A deck snapshot the test can read: no samples, the analysis by its tempo and key only. */
function plainDeck(d: DeckRecord) {
  const s = d.snapshot();
  const a = s.track?.analysis;
  return {
    ...s,
    track: s.track ? { name: s.track.name, bpm: a?.bpm ?? null, key: a?.key ?? null, firstBeat: a?.beatGrid[0] ?? null } : null,
    status: d.status(),
  };
}

let session: Session | null = null;
let dispose: (() => void) | null = null;
let setProps: SetStoreFunction<Record<string, unknown>> | null = null;
const events: [string, ...unknown[]][] = [];
const root = document.getElementById('root') as HTMLElement;

const deckOf = (n: number) => {
  const d = session?.decks[n - 1];
  if (!d) throw new Error(`no deck ${n}`);
  return d;
};

const harness = {
  panels: () => Object.keys(mounts),
  /** A fresh session (the previous one unmounted and disposed). */
  async start(options: { deckCount?: 2 | 4; bands?: 3 | 4 } = {}) {
    dispose?.();
    dispose = null;
    await session?.dispose();
    session = createSession(
      { deckCount: options.deckCount ?? 2, syncScope: 'beats', curve: 'constantPower', bands: options.bands ?? 3, io: defaultIoSettings() },
      // The views follow the engine at the end of each task rather than at the next animation
      // frame (still once for all the changes of a task), so a test reads what it just changed.
      { catalog: emptyCatalog, jobs: createJobsRegistry(), uuid: () => crypto.randomUUID(), frame: endOfTask },
    );
    events.length = 0;
  },
  /** Mounts the named panel over the session, inside the theme, with the given properties. */
  mount(name: string, props: Record<string, unknown> = {}) {
    const mount = mounts[name];
    if (!mount) throw new Error(`no panel "${name}" (have ${Object.keys(mounts).join(', ')})`);
    if (!session) throw new Error('harness.start() first');
    dispose?.();
    const s = session;
    const [store, set] = createStore<Record<string, unknown>>({ ...props });
    setProps = set;
    const note = (n: string, ...args: unknown[]) => void events.push([n, ...args]);
    dispose = render(() => <ThemeProvider initialTheme="mocha">{mount({ session: s, props: store, note })}</ThemeProvider>, root);
  },
  /** Changes properties of the mounted panel. */
  props(patch: Record<string, unknown>) {
    setProps?.(patch);
  },
  /** Callback properties the panel called, in order. */
  events: () => events.slice(),
  loadTrack(deck: number, spec: TrackSpec = {}) {
    session!.engine.loadTrack(deckOf(deck).id, makeTrack(spec));
  },
  /** Calls a deck action as the panel would. */
  act(deck: number, action: string, ...args: unknown[]) {
    const fn = (deckOf(deck).actions as unknown as Record<string, (...a: unknown[]) => unknown>)[action];
    if (!fn) throw new Error(`no deck action ${action}`);
    return fn(...args);
  },
  deck: (n: number) => plainDeck(deckOf(n)),
  session: () => session,
};

declare global {
  interface Window {
    harness: typeof harness;
  }
}

window.harness = harness;
