// Output buses in a browser: the main mix (and the monitor, where media elements can choose their
// device) plays through an audio element fed by a media stream; every other bus is silent.
// Main thread only.

import type { OutputSpec } from '../engine/wire';

export interface OutputSink {
  id: string;
  device: string;
  node: AudioNode;
  el: HTMLAudioElement | null;
  streamDest: MediaStreamAudioDestinationNode | null;
}

export type SinkWarning = 'warnedMonitorUnsupported' | 'warnedDesktopOnlyBus';

export interface SinkEnv {
  ctx: AudioContext;
  warnOnce(flag: SinkWarning, ...message: unknown[]): void;
}

function canChooseDevice(): boolean {
  return typeof HTMLMediaElement !== 'undefined' && 'setSinkId' in HTMLMediaElement.prototype;
}

function silentSink(ctx: AudioContext, spec: Pick<OutputSpec, 'id' | 'device'>): OutputSink {
  const node = ctx.createGain();
  node.gain.value = 0;
  return { id: spec.id, device: spec.device, node, el: null, streamDest: null };
}

function streamSink(ctx: AudioContext, spec: Pick<OutputSpec, 'id' | 'device'>): OutputSink {
  const streamDest = ctx.createMediaStreamDestination();
  const el = document.createElement('audio');
  el.srcObject = streamDest.stream;
  return { id: spec.id, device: spec.device, node: streamDest, el, streamDest };
}

/** The sink of one bus, or null for a monitor that this browser cannot send to a device. */
export function createOutputSink(env: SinkEnv, spec: Pick<OutputSpec, 'id' | 'device'>): OutputSink | null {
  let sink: OutputSink | null;
  if (spec.id === 'mix:out') {
    sink = spec.device === 'none' ? silentSink(env.ctx, spec) : streamSink(env.ctx, spec);
  } else if (spec.id === 'monitor') {
    if (spec.device === 'none') sink = silentSink(env.ctx, spec);
    else if (canChooseDevice()) sink = streamSink(env.ctx, spec);
    else {
      env.warnOnce(
        'warnedMonitorUnsupported',
        `[morva] the monitor bus "${spec.id}" needs HTMLMediaElement.setSinkId (Chromium) to reach a device — it is SILENT in this browser (the mix keeps playing on the main bus)`,
      );
      sink = null;
    }
  } else {
    env.warnOnce('warnedDesktopOnlyBus', `[morva] the output bus "${spec.id}" (a deck-N:out send) is desktop-only — it is SILENT on web`);
    sink = silentSink(env.ctx, spec);
  }
  if (sink) applyOutputDevice(sink, null);
  return sink;
}

/** Points the element at the sink's device; "default" is sent only when coming back from another device. */
export function applyOutputDevice(sink: OutputSink, previous: string | null): void {
  const el = sink.el as (HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> }) | null;
  if (!el || sink.device === 'none') return;
  if (sink.device === 'default' && (previous === null || previous === 'default')) return;
  if (typeof el.setSinkId !== 'function') return;
  el.setSinkId(sink.device).catch((err: unknown) => {
    console.warn(`[morva] output "${sink.id}": setSinkId("${sink.device}") failed:`, err);
  });
}

export function destroyOutputSink(sink: OutputSink): void {
  if (sink.el) {
    sink.el.pause();
    sink.el.srcObject = null;
    sink.el.remove();
  }
  try {
    sink.streamDest?.stream.getTracks().forEach((t) => t.stop());
    sink.node.disconnect();
  } catch {
    /* already released */
  }
}

export function playOutputElements(sinks: Iterable<OutputSink>): void {
  for (const s of sinks) s.el?.play().catch(() => {});
}
