// Audio routing settings as stored under "morva:io": the route of every anchor to a device and
// channel pair, and whether each deck plays its file or its live input.

import { MAX_DECKS } from './ids';
import type { MixerRoute } from './mixer';

/** A device ("default", "none" or a device id) and 0-based channels, −1 meaning not set. */
export interface StoredRoute {
  device: string;
  left: number;
  right: number;
}

export type DeckSourceSetting = 'file' | 'input';

export interface IoSettings {
  routes: Record<string, StoredRoute>;
  deckSources: Record<string, DeckSourceSetting>;
}

/** Every anchor that the stored routes know, in order (four decks whatever the deck count). */
export const IO_ANCHORS: readonly string[] = [
  'mix:out',
  'monitor',
  ...Array.from({ length: MAX_DECKS }, (_, i) => [`deck-${i + 1}:out`, `deck-${i + 1}:in`]).flat(),
  'fx1:out',
  'fx2:out',
  'fx:out',
  'mix:in',
];

const DECK_SOURCE_KEYS: readonly string[] = Array.from({ length: MAX_DECKS }, (_, i) => `deck-${i + 1}`);

export const UNROUTED: Readonly<StoredRoute> = Object.freeze({ device: 'none', left: -1, right: -1 });

export function defaultRoute(anchor: string): StoredRoute {
  return anchor === 'mix:out' ? { device: 'default', left: 0, right: 1 } : { ...UNROUTED };
}

export function defaultIoSettings(): IoSettings {
  const routes: Record<string, StoredRoute> = {};
  for (const anchor of IO_ANCHORS) routes[anchor] = defaultRoute(anchor);
  return { routes, deckSources: {} };
}

export function copyIoSettings(io: IoSettings): IoSettings {
  const routes: Record<string, StoredRoute> = {};
  for (const [anchor, r] of Object.entries(io.routes)) routes[anchor] = { ...r };
  return { routes, deckSources: { ...io.deckSources } };
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function channelOr(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isInteger(v) && v >= -1 ? v : fallback;
}

/** Takes every acceptable route and deck source of a parsed "morva:io" value into `io`. */
export function mergeStoredIo(io: IoSettings, parsed: unknown): void {
  if (!isRecord(parsed)) return;
  const routes = parsed.routes;
  if (isRecord(routes)) {
    for (const anchor of IO_ANCHORS) {
      const r = routes[anchor];
      if (!isRecord(r) || typeof r.device !== 'string' || r.device === '') continue;
      io.routes[anchor] = { device: r.device, left: channelOr(r.left, 0), right: channelOr(r.right, 1) };
    }
  }
  const sources = parsed.deckSources;
  if (isRecord(sources)) {
    for (const deck of DECK_SOURCE_KEYS) {
      const s = sources[deck];
      if (s === 'file' || s === 'input') io.deckSources[deck] = s;
    }
  }
}

/**
 * One audio interface for everything: the device of "mix:out" when it is routed, else that of
 * the first routed anchor, else "default"; every routed anchor (inputs too) moves to it.
 */
export function unifyDevice(io: IoSettings): void {
  const main = io.routes['mix:out'];
  let device = main && main.device !== 'none' ? main.device : undefined;
  if (device === undefined) {
    for (const anchor of IO_ANCHORS) {
      const r = io.routes[anchor];
      if (r && r.device !== 'none') {
        device = r.device;
        break;
      }
    }
  }
  device ??= 'default';
  for (const r of Object.values(io.routes)) if (r.device !== 'none') r.device = device;
}

/** The mixer's form of a stored route: unset channels or "none" mean not routed. */
export function toMixerRoute(route: StoredRoute): MixerRoute {
  if (route.device === 'none' || route.left === -1 || route.right === -1) {
    return { device: 'none', channels: { left: 0, right: 1 } };
  }
  return { device: route.device, channels: { left: route.left, right: route.right } };
}

export function sameRoute(a: StoredRoute | undefined, b: StoredRoute): boolean {
  return !!a && a.device === b.device && a.left === b.left && a.right === b.right;
}
