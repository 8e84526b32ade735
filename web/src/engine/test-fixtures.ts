// Small fixtures for the engine's unit tests: tracks with regular beat grids and dispatchers
// that record what the models send.

import type { AnalysisWorker, StreamRequest, WorkerMessage } from './analysis-client';
import type { AudioBackend, BackendEvent, GraphSpec } from './backend';
import type { DeckDispatcher } from './deck';
import type { MixerDispatcher } from './mixer';
import type { LoadedTrack, TrackAnalysis } from './types';

/** A track of `duration` seconds at `bpm`, beats from `firstBeat`, downbeats every 4 beats. */
export function makeTrack(
  duration: number,
  bpm = 120,
  options: { firstBeat?: number; key?: string; phrases?: boolean } = {},
): LoadedTrack {
  const first = options.firstBeat ?? 0;
  const beatGrid: number[] = [];
  if (bpm > 0) for (let k = 0; first + (k * 60) / bpm < duration; k++) beatGrid.push(first + (k * 60) / bpm);
  const downbeats = beatGrid.filter((_, i) => i % 4 === 0);
  const analysis: TrackAnalysis = {
    bpm,
    key: options.key ?? 'A min',
    duration,
    beatGrid,
    downbeats,
  };
  if (options.phrases) analysis.phrases = downbeats.filter((_, i) => i % 8 === 0);
  return { name: 'fixture.wav', audio: { sampleRate: 48000, channels: [], duration }, analysis };
}

export type Call = [name: string, ...args: unknown[]];

/** A dispatcher that records every call in order. */
export function recordingDispatcher(): DeckDispatcher & MixerDispatcher & { calls: Call[]; take(): Call[] } {
  const calls: Call[] = [];
  const rec =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
    };
  return {
    calls,
    take() {
      return calls.splice(0, calls.length);
    },
    applyGraph: rec('applyGraph'),
    setPlaying: rec('setPlaying'),
    seek: rec('seek'),
    seekRelative: rec('seekRelative'),
    setLoop: rec('setLoop'),
    setGain: rec('setGain'),
    setVolume: rec('setVolume'),
    setEq: rec('setEq'),
    setFilter: rec('setFilter'),
    setRate: rec('setRate'),
    setPitch: rec('setPitch'),
    setMasterGain: rec('setMasterGain'),
    setMonitorVolume: rec('setMonitorVolume'),
    setMonitorCueMix: rec('setMonitorCueMix'),
    applyCrossfade: rec('applyCrossfade'),
  };
}


/** A back end that records every call; `native` false leaves out the four optional moves. */
export function recordingBackend(native = true) {
  const calls: Call[] = [];
  let clock = 10;
  let listener: ((e: BackendEvent) => void) | null = null;
  const rec =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
    };
  const graphs: GraphSpec[] = [];
  const backend: AudioBackend & { calls: Call[] } = {
    id: native ? 'pcmio' : 'webaudio',
    calls,
    now: () => clock,
    commandLatency: () => 0,
    subscribe(l) {
      listener = l;
      return () => (listener = null);
    },
    apply: (spec) => {
      graphs.push(spec);
      calls.push(['apply']);
    },
    setPlaying: rec('setPlaying'),
    seek: rec('seek'),
    setLoop: rec('setLoop'),
    setParam: rec('setParam'),
    setGrid: rec('setGrid'),
    resume: () => Promise.resolve(),
    close: () => Promise.resolve(),
    masterAnalyserNode: null,
    deckSpectrumNode: () => null,
  };
  if (native) {
    backend.seekRelative = rec('seekRelative');
    backend.phaseAlignTo = rec('phaseAlignTo');
    backend.alignGrid = rec('alignGrid');
    backend.seekAtBeat = rec('seekAtBeat');
  }
  return {
    backend,
    graphs,
    advance: (s: number) => (clock += s),
    send: (e: BackendEvent) => listener?.(e),
    named: (name: string) => calls.filter((c) => c[0] === name),
    clear: () => calls.splice(0),
  };
}


/** A worker stand-in that speaks the protocol: the test sends its messages. */
export class FakeWorker implements AnalysisWorker {
  onmessage: AnalysisWorker['onmessage'] = null;
  onerror: AnalysisWorker['onerror'] = null;
  posted: StreamRequest[] = [];
  terminated = false;
  postMessage(message: StreamRequest, transfer: Transferable[]): void {
    // Transfer detaches the page's copies, as structured cloning does.
    this.posted.push({ ...message, channels: message.channels.map((c) => c.slice()) });
    for (const b of transfer) structuredClone(b, { transfer: [b] });
  }
  terminate(): void {
    this.terminated = true;
  }
  send(m: WorkerMessage): void {
    this.onmessage?.({ data: m } as MessageEvent<WorkerMessage>);
  }
}

