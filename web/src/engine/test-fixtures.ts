// Small fixtures for the engine's unit tests: tracks with regular beat grids and dispatchers
// that record what the models send.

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
