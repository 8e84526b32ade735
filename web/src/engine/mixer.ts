// The mixer section beside the decks: master gain, the monitor (cue) bus, the crossfader and the
// route of every output and input anchor. Changes the audio must hear go through the dispatcher.
//
// Thread: the page's event loop only. NaN inputs are ignored; other numbers are clamped.

import { deckInAnchor, deckOutAnchor, FX_OUT, MIX_IN, MIX_OUT, MONITOR_OUT } from './ids';
import { clamp, clamp01, finiteOr, GAIN_CEILING } from './laws';
import type { When } from './types';
import type { GainSpec, MasterSpec, RouteSpec } from './wire';

export type CrossfadeCurve = 'constantPower' | 'transition' | 'fastCut';
export const CROSSFADE_CURVES: readonly CrossfadeCurve[] = ['constantPower', 'transition', 'fastCut'];
export type CrossfadeSide = 'a' | 'b';

/** A device ("default", "none" or a device id) and a 0-based channel pair on it. */
export interface MixerRoute {
  device: string;
  channels: { left: number; right: number };
}

export type SetRouteResult = { ok: true; changed: boolean } | { ok: false; reason: 'unknown-anchor' };

export interface MixerDispatcher {
  setMasterGain(gain: number, when?: When): void;
  setMonitorVolume(volume: number, when?: When): void;
  setMonitorCueMix(mix: number, when?: When): void;
  applyCrossfade(when?: When): void;
}

export interface CrossfadeSnapshot {
  position: number;
  curve: CrossfadeCurve;
  sides: Record<string, CrossfadeSide>;
}

/** Smoothstep e²·(3 − 2e). */
function smoothstep(e: number): number {
  return e * e * (3 - 2 * e);
}

/** Gain of one side for x, the fader's travel towards that side. */
export function crossfadeCurveGain(curve: CrossfadeCurve, travel: number): number {
  const x = clamp01(travel);
  switch (curve) {
    case 'transition':
      return x >= 0.15 ? 1 : (x / 0.15) ** 2;
    case 'fastCut':
      return x >= 0.1 ? 1 : (x / 0.1) ** 2;
    default:
      return smoothstep(clamp(x / 0.7, 0, 1));
  }
}

/** Output anchors in graph order. */
export function outputAnchors(deckIds: readonly string[]): string[] {
  return [MIX_OUT, MONITOR_OUT, ...deckIds.map(deckOutAnchor), 'fx1:out', 'fx2:out', FX_OUT];
}

/** Input anchors in graph order. */
export function inputAnchors(deckIds: readonly string[]): string[] {
  return [...deckIds.map(deckInAnchor), MIX_IN];
}

/**
 * A device channel as the native reader takes it: a whole number 0–65535. A negative, fractional
 * or too large index (stored settings accept -1 and any integer) would make it refuse the whole
 * graph, and nothing would play.
 */
function deviceChannel(index: number, fallback: number): number {
  return clamp(Math.round(finiteOr(index, fallback)), 0, MAX_DEVICE_CHANNEL);
}

export const MAX_DEVICE_CHANNEL = 65535;

function copyRoute(r: MixerRoute): MixerRoute {
  return { device: r.device, channels: { left: r.channels.left, right: r.channels.right } };
}

export class MixerModel {
  readonly dispatch: MixerDispatcher;
  readonly deckIds: readonly string[];
  masterGain = 1;
  monitorVolume = 1;
  monitorCueMix = 0.5;
  crossfade = 0.5;
  crossfadeCurve: CrossfadeCurve = 'constantPower';
  readonly sides = new Map<string, CrossfadeSide>();
  readonly routes = new Map<string, MixerRoute>();

  constructor(dispatch: MixerDispatcher, deckIds: readonly string[]) {
    this.dispatch = dispatch;
    this.deckIds = [...deckIds];
    const none = (): MixerRoute => ({ device: 'none', channels: { left: 0, right: 1 } });
    this.routes.set(MIX_OUT, { device: 'default', channels: { left: 0, right: 1 } });
    this.routes.set(MONITOR_OUT, none());
    for (const id of this.deckIds) {
      this.routes.set(deckOutAnchor(id), none());
      this.routes.set(deckInAnchor(id), none());
    }
    for (const anchor of ['fx1:out', 'fx2:out', FX_OUT, MIX_IN]) this.routes.set(anchor, none());
  }

  // --- master and monitor ----------------------------------------------------------------------

  masterSpec(): MasterSpec {
    return { kind: 'gain', id: 'master', gain: this.masterGain };
  }

  monitorSpecs(): [GainSpec, GainSpec, GainSpec] {
    return [
      { kind: 'gain', id: 'monitor:cue', gain: this.monitorCueMix },
      { kind: 'gain', id: 'monitor:master', gain: 1 - this.monitorCueMix },
      { kind: 'gain', id: 'monitor:vol', gain: this.monitorVolume },
    ];
  }

  /** Always sent, even when unchanged. */
  setMasterGain(gain: number, when?: When): void {
    if (Number.isNaN(gain)) return;
    this.masterGain = clamp(gain, 0, GAIN_CEILING);
    this.dispatch.setMasterGain(this.masterGain, when);
  }

  setMonitorVolume(volume: number, when?: When): void {
    if (Number.isNaN(volume)) return;
    const v = clamp(volume, 0, GAIN_CEILING);
    if (v === this.monitorVolume) return;
    this.monitorVolume = v;
    this.dispatch.setMonitorVolume(v, when);
  }

  setMonitorCueMix(mix: number, when?: When): void {
    if (Number.isNaN(mix)) return;
    const m = clamp01(mix);
    if (m === this.monitorCueMix) return;
    this.monitorCueMix = m;
    this.dispatch.setMonitorCueMix(m, when);
  }

  // --- crossfader ------------------------------------------------------------------------------

  /** [gain of side A, gain of side B]. */
  sideGains(): [number, number] {
    return [crossfadeCurveGain(this.crossfadeCurve, 1 - this.crossfade), crossfadeCurveGain(this.crossfadeCurve, this.crossfade)];
  }

  factorFor(deck: string): number {
    const side = this.sides.get(deck);
    if (!side) return 1;
    const [a, b] = this.sideGains();
    return side === 'a' ? a : b;
  }

  setCrossfadePosition(position: number, when?: When): boolean {
    if (Number.isNaN(position)) return false;
    const p = clamp01(position);
    if (p === this.crossfade) return false;
    this.crossfade = p;
    this.dispatch.applyCrossfade(when);
    return true;
  }

  setCrossfadeCurve(curve: CrossfadeCurve): void {
    if (!CROSSFADE_CURVES.includes(curve) || curve === this.crossfadeCurve) return;
    this.crossfadeCurve = curve;
    this.dispatch.applyCrossfade();
  }

  assign(deck: string, side: CrossfadeSide | null): void {
    if (side !== null && side !== 'a' && side !== 'b') return;
    if ((this.sides.get(deck) ?? null) !== side) {
      if (side === null) this.sides.delete(deck);
      else this.sides.set(deck, side);
    }
    this.dispatch.applyCrossfade();
  }

  crossfadeSnapshot(): CrossfadeSnapshot {
    return { position: this.crossfade, curve: this.crossfadeCurve, sides: Object.fromEntries(this.sides) };
  }

  // --- routes ----------------------------------------------------------------------------------

  route(anchor: string): MixerRoute | undefined {
    const r = this.routes.get(anchor);
    return r ? copyRoute(r) : undefined;
  }

  setIORoute(anchor: string, route: MixerRoute): SetRouteResult {
    const stored = this.routes.get(anchor);
    if (!stored) return { ok: false, reason: 'unknown-anchor' };
    if (
      stored.device === route.device &&
      stored.channels.left === deviceChannel(route.channels.left, 0) &&
      stored.channels.right === deviceChannel(route.channels.right, 1)
    ) {
      return { ok: true, changed: false };
    }
    this.routes.set(anchor, {
      device: route.device,
      channels: { left: deviceChannel(route.channels.left, 0), right: deviceChannel(route.channels.right, 1) },
    });
    return { ok: true, changed: true };
  }

  #spec(anchor: string): RouteSpec {
    const r = this.routes.get(anchor) as MixerRoute;
    return { id: anchor, device: r.device, channels: { left: r.channels.left, right: r.channels.right } };
  }

  outputsSpec(): RouteSpec[] {
    return outputAnchors(this.deckIds).map((a) => this.#spec(a));
  }

  inputSpecs(active: ReadonlySet<string>): RouteSpec[] {
    return inputAnchors(this.deckIds)
      .filter((a) => active.has(a))
      .map((a) => this.#spec(a));
  }
}
