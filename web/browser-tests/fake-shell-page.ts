// The recording fake shell as a page script: fake-shell.mjs bundles it and installs it before
// any script of the page runs, so the interface finds a desktop shell from its first line. It
// answers the audio commands as the native host would, records every invocation, and replays the
// native golden `audio://event` fixture (what the C++ telemetry writes) with chosen positions.
// The tests reach it as `window.fakeShell`.

import { installFakeShell, type Invocation } from '../src/engine/fake-shell';
import { AUDIO_EVENT } from '../src/engine/wire';
import golden from '../../tests/fixtures/audio/telemetry_scope.json';

/** An invocation as the test reads it: the raw body only by its size. */
export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
  bytes?: number;
  headers?: Record<string, string>;
}

const shell = installFakeShell();

// What the native host answers on a machine with one output device and no errors.
const ANSWERS: Record<string, unknown> = {
  audio_start: { sampleRate: 48000, clock: 10 },
  audio_apply: { failedBuffers: [], warmBuffers: [] },
  audio_latency: { bufferFrames: 256, bufferMs: 5.33, sampleRate: 48000, rangeMin: 16, rangeMax: 4096, deviceLatencyMs: null },
  audio_list_outputs: [{ id: 'system', name: 'system', isDefault: true, outChannels: 2 }],
  audio_list_inputs: [{ id: 'system', name: 'system', isDefault: true, inChannels: 2 }],
  audio_mic_permission_status: { supported: false, granted: null },
};
for (const [cmd, value] of Object.entries(ANSWERS)) shell.answer(cmd, () => structuredClone(value));

const record = (c: Invocation): RecordedCall => {
  const r: RecordedCall = { cmd: c.cmd, args: c.args };
  if (c.body) r.bytes = c.body.byteLength;
  if (c.headers) r.headers = c.headers;
  return r;
};

let hostClock = golden.hostClock;

const fakeShell = {
  /** Recorded invocations from index `since` on, of the named commands (all when none given). */
  calls(since = 0, ...cmds: string[]): RecordedCall[] {
    return shell.calls.slice(since).filter((c) => cmds.length === 0 || cmds.includes(c.cmd)).map(record);
  },
  /** The number of invocations so far: pass it to `calls` to read what came after. */
  mark: () => shell.calls.length,
  /** Answers a command with a fixed value from now on. */
  answer(cmd: string, value: unknown) {
    shell.answer(cmd, () => structuredClone(value));
  },
  /** Makes a command reject with the native error string. */
  fail(cmd: string, message: string) {
    shell.answer(cmd, () => Promise.reject(message));
  },
  emit: (event: string, payload: unknown) => shell.emit(event, payload),
  listenerCount: (event: string) => shell.listenerCount(event),
  /**
   * Replays the golden telemetry event; `positions` (source id → seconds) replaces its entries,
   * and the host clock moves on by one 16 ms tick each time, or by `advance` seconds (the engine
   * clock follows it: a test's clock).
   */
  telemetry(positions?: Record<string, number>, advance = 0.016) {
    hostClock += advance;
    const entries = positions
      ? Object.entries(positions).map(([sourceId, position]) => ({ ...golden.entries[0], sourceId, position }))
      : golden.entries;
    shell.emit(AUDIO_EVENT, { ...golden, entries, hostClock, blockClock: hostClock - 0.004 });
  },
  /** Replays "source-ended" for a source. */
  sourceEnded(sourceId: string) {
    shell.emit(AUDIO_EVENT, { type: 'source-ended', sourceId });
  },
};

declare global {
  interface Window {
    fakeShell: typeof fakeShell;
  }
}

window.fakeShell = fakeShell;
