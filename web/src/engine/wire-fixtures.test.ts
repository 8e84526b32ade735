// Graph specifications as the interface's models describe them, kept as JSON fixtures under
// tests/fixtures/web/ so that the native graph reader is tested on exactly what the page sends.
// Set MORVA_UPDATE_FIXTURES=1 to rewrite them after an intended change.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DjEngine } from './engine';
import { installFakeShell, settle, type FakeShell } from './fake-shell';
import { NativeBackend } from './native-backend';
import { makeTrack } from './test-fixtures';
import { findNonFinite, type WireGraphSpec } from './wire';

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), '../../../tests/fixtures/web');

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.answer('audio_start', () => ({ clock: 0, sampleRate: 48000 }));
  shell.answer('audio_latency', () => ({ bufferMs: 5.3 }));
  shell.answer('audio_apply', () => ({ failedBuffers: [], warmBuffers: [] }));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

/** A started engine on the native back end, as a session builds it. */
function makeEngine(deckCount: number): DjEngine {
  const engine = new DjEngine({ backend: new NativeBackend(), deckCount });
  engine.start();
  return engine;
}

/** The graph of the last `audio_apply` the back end sent. */
async function sentGraph(): Promise<WireGraphSpec> {
  await settle();
  const applies = shell.calls.filter((c) => c.cmd === 'audio_apply');
  return applies[applies.length - 1]!.args.spec as WireGraphSpec;
}

/** Compares with the stored fixture, or writes it when asked to. */
function checkFixture(name: string, spec: WireGraphSpec) {
  const text = `${JSON.stringify(spec, null, 2)}\n`;
  const file = join(FIXTURES, name);
  if (process.env.MORVA_UPDATE_FIXTURES === '1' || !existsSync(file)) {
    mkdirSync(FIXTURES, { recursive: true });
    writeFileSync(file, text);
  }
  expect(readFileSync(file, 'utf8')).toBe(text);
}

describe('graph fixtures', () => {
  it('two decks with default routes: 17 nodes, 19 edges, 7 outputs', async () => {
    makeEngine(2);
    const spec = await sentGraph();
    expect([spec.nodes.length, spec.edges.length, spec.outputs.length, spec.inputs.length]).toEqual([17, 19, 7, 0]);
    checkFixture('graph_two_decks_default.json', spec);
  });

  it('four decks with default routes: 29 nodes, 31 edges, 9 outputs', async () => {
    makeEngine(4);
    const spec = await sentGraph();
    expect([spec.nodes.length, spec.edges.length, spec.outputs.length]).toEqual([29, 31, 9]);
    checkFixture('graph_four_decks_default.json', spec);
  });

  it('a playing mix with every node kind in use', async () => {
    const e = makeEngine(2);
    e.loadTrack('deck-1', { ...makeTrack(240, 124), path: '/music/Set One.flac' });
    const a = e.getDeck('deck-1');
    a.setRate(1.04);
    e.setKeyShift('deck-1', -2);
    a.setEqBands(4);
    a.setEq('loMid', -6.5);
    a.setFilter({ dj: 0.3 });
    e.seek('deck-1', 32.25);
    e.armLoop('deck-1', 8);
    e.play('deck-1');
    e.setMonitor('deck-1', true);
    const samples = { sampleRate: 44100, channels: [new Float32Array(64), new Float32Array(64)], duration: 180 };
    e.loadTrack('deck-2', { ...makeTrack(180, 0), audio: samples });
    const b = e.getDeck('deck-2');
    e.setKeylock('deck-2', false);
    b.setRate(0.92);
    b.setFilter({ mode: 'highpass', frequency: 250 });
    e.setMasterGain(1.25);
    e.setMonitorCueMix(0.75);
    e.setIORoute('monitor', { device: 'usb-card', channels: { left: 2, right: 3 } });
    e.setIORoute('fx1:out', { device: 'usb-card', channels: { left: 4, right: 5 } });
    e.setFxEffect('fx1', 'echo');
    e.setFxDeck('fx1', 'deck-1', true);
    e.setFxPre('fx1', true);
    e.setFxCue('fx1', true);
    e.fxButton('fx1', 'invert');
    e.setFxEffect('fx2', 'chorus');
    e.fxButton('fx2', 'sync');
    e.setFxDeck('fx2', 'deck-2', true);
    const spec = await sentGraph();
    expect(findNonFinite(spec)).toBeNull();
    checkFixture('graph_two_decks_playing.json', spec);
  });

  it('an external mixer with a deck on its live input', async () => {
    const e = makeEngine(2);
    e.setDeckSource('deck-2', 'input');
    e.setIORoute('mix:in', { device: 'default', channels: { left: 0, right: 1 } });
    e.setIORoute('deck-1:out', { device: 'default', channels: { left: 2, right: 3 } });
    e.setFxEffect('fx1', 'stutter');
    e.setFxEffect('fx2', null);
    const spec = await sentGraph();
    expect(spec.inputs.map((i) => i.id)).toEqual(['deck-2:in', 'mix:in']);
    expect(spec.edges.filter(([, to]) => to === 'master').map(([from]) => from)).toEqual(['fx1', 'fx2', 'mix:in']);
    checkFixture('graph_external_mixer.json', spec);
  });
});
