// The usage ping: one anonymous beacon to the maker's web server each time the page starts, with
// the time, the time zone and a visitor id kept for 30 days. Nothing is retried or looked at.

import { isDesktop } from '../../engine/desktop';
import { pageStorage } from './service';

export const VISITOR_KEY = 'morva_app_visitor_id_v1';
export const VISITOR_TTL_MS = 2_592_000_000;
export const PING_PATH = '/api/hit';

/**
 * The maker's web server, compiled in from config/ (tests build the interface with the empty
 * origin, so the beacon goes to the loopback server that serves the page).
 */
export const PING_ORIGIN: string = import.meta.env.MORVA_PING_ORIGIN ?? '';

const VISITOR_ID = /^[0-9a-f]{32}$/;

export interface PingDeps {
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  now?: () => number;
  randomBytes?: (n: number) => Uint8Array;
}

/**
 * The stored visitor id while it is younger than 30 days, else a fresh one. A stored time in the
 * future does not count as young: such an id would otherwise live until then.
 */
export function visitorId(deps: PingDeps = {}): string | null {
  const now = (deps.now ?? Date.now)();
  try {
    const storage = deps.storage === undefined ? pageStorage() : deps.storage;
    if (!storage) return null;
    const stored = storage.getItem(VISITOR_KEY) ?? '';
    const colon = stored.indexOf(':');
    const id = stored.slice(0, colon);
    const made = Number(stored.slice(colon + 1));
    const age = now - made;
    if (colon >= 0 && VISITOR_ID.test(id) && made !== 0 && age >= 0 && age < VISITOR_TTL_MS) return id;
    const bytes = (deps.randomBytes ?? ((n) => crypto.getRandomValues(new Uint8Array(n))))(16);
    const fresh = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    storage.setItem(VISITOR_KEY, `${fresh}:${now}`);
    return fresh;
  } catch {
    return null;
  }
}

/** The ping's body, in the order the server reads it. */
export function pingBody(deps: PingDeps & { desktop?: boolean } = {}): string {
  const now = (deps.now ?? Date.now)();
  let tz = 'Unknown';
  let off = 0;
  try {
    tz = Intl.DateTimeFormat().resolvedOptions().timeZone || 'Unknown';
    off = -new Date(now).getTimezoneOffset() || 0;
  } catch {
    // Keeps "Unknown" and 0.
  }
  return JSON.stringify({ t: now, tz, off, id: visitorId(deps), src: (deps.desktop ?? isDesktop()) ? 'desktop' : 'web' });
}

/**
 * Sends the ping once, when the page has a beacon call. A refused beacon (WebKit refuses origins
 * that are not HTTP, such as the desktop test build's own) never stops the start.
 */
export function sendUsagePing(): void {
  const nav = globalThis.navigator;
  if (typeof nav?.sendBeacon !== 'function') return;
  try {
    nav.sendBeacon(PING_ORIGIN + PING_PATH, new Blob([pingBody()], { type: 'text/plain' }));
  } catch {
    // Nothing is retried or shown.
  }
}
