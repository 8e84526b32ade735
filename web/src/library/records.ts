// The library's records: items, their signatures, locations, overrides and hot-cue markers, the
// item colours and crates; and the path helpers the store, the scan and the browser share.

import type { MusicalKey } from '../engine/keys';

export type ItemKind = 'track' | 'sample';

export interface ItemSignature {
  algo: 'sha256-64';
  /** First 16 lower-case hex digits of the SHA-256 digest of the whole file. */
  value: string;
}

export interface ItemLocation {
  relPath: string;
  rootId: string;
  size: number;
  lastSeenAt: number;
  missing: boolean;
}


export interface ItemOverrides {
  grid?: number[];
  bpm?: number;
  key?: MusicalKey;
  downbeatShift?: number;
  cue?: number;
}

export interface ItemMarker {
  time: number;
  loop: { start: number; end: number } | null;
  color?: number;
  label?: string;
}

export interface LibraryItem {
  id: string;
  kind: ItemKind;
  signature: ItemSignature | null;
  size: number;
  locations: ItemLocation[];
  name: string;
  artist?: string;
  album?: string;
  genre?: string;
  duration: number;
  overrides: ItemOverrides;
  markers: (ItemMarker | null)[];
  rating: number;
  color: string | null;
  notes: string;
  dateAdded: number;
  dateModified: number;
}

export interface Crate {
  id: string;
  name: string;
  createdAt: number;
  itemIds: string[];
}

/** Tags as the ports answer them: each text or absent. */
export interface TrackTags {
  title?: string;
  artist?: string;
  album?: string;
  genre?: string;
}

export const MARKER_SLOTS = 8;

export const ITEM_COLORS: readonly { name: string; color: string }[] = [
  { name: 'black', color: '#1e1e2e' },
  { name: 'gray', color: '#8a8a93' },
  { name: 'red', color: '#d13f3f' },
  { name: 'light-red', color: '#f08080' },
  { name: 'dark-red', color: '#8b2e2e' },
  { name: 'orange', color: '#e08a3c' },
  { name: 'yellow', color: '#e0c341' },
  { name: 'green', color: '#7ec47e' },
  { name: 'purple', color: '#a06ccf' },
  { name: 'blue', color: '#5c8ce0' },
  { name: 'light-blue', color: '#7ec8e3' },
  { name: 'turquoise', color: '#4ecdc4' },
  { name: 'pink', color: '#e88ab0' },
  { name: 'brown', color: '#8b6b4a' },
  { name: 'white', color: '#e8e8e8' },
  { name: 'magenta', color: '#cf5ccf' },
];

/** The display colour of an item colour name; null for a name that is not in the list. */
export function itemColor(name: string | null | undefined): string | null {
  return ITEM_COLORS.find((c) => c.name === name)?.color ?? null;
}

const SIGNATURE_VALUE = /^[0-9a-f]{16}$/;

export function isSignatureValue(value: unknown): value is string {
  return typeof value === 'string' && SIGNATURE_VALUE.test(value);
}

export function signatureFromDigest(digest: string): ItemSignature {
  const hex = digest.trim().toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(hex)) throw new Error(`not a sha-256 hex digest: ${digest}`);
  return { algo: 'sha256-64', value: hex.slice(0, 16) };
}

export async function sha256Hex(bytes: BufferSource): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new Error('crypto.subtle unavailable');
  const digest = new Uint8Array(await subtle.digest('SHA-256', bytes));
  let hex = '';
  for (const b of digest) hex += b.toString(16).padStart(2, '0');
  return hex;
}

/**
 * Whether two records would be written as the same JSON: equal numbers, strings, booleans and
 * nulls, arrays of equal entries, and objects with equal fields (in any order; a field holding
 * undefined counts as absent). It allocates nothing, so comparing every item of a root is cheap.
 */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bs = b as unknown[];
    if (a.length !== bs.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameRecord(a[i] ?? null, bs[i] ?? null)) return false;
    return true;
  }
  const ao = a as Record<string, unknown>;
  const bo = b as Record<string, unknown>;
  let fields = 0;
  for (const k in ao) {
    if (!Object.hasOwn(ao, k) || ao[k] === undefined) continue;
    fields += 1;
    if (!Object.hasOwn(bo, k) || !sameRecord(ao[k], bo[k])) return false;
  }
  for (const k in bo) if (Object.hasOwn(bo, k) && bo[k] !== undefined) fields -= 1;
  return fields === 0;
}

export function locationKey(rootId: string, relPath: string): string {
  return `${rootId}/${relPath}`;
}

/** The trimmed text, or undefined when it is missing or blank. */
export function trimmedTag(value: string | null | undefined): string | undefined {
  const t = value?.trim();
  return t ? t : undefined;
}

/** Artist, album and genre of an item from tags: trimmed, absent when blank. */
export function withTags<T extends Pick<LibraryItem, 'artist' | 'album' | 'genre'>>(item: T, tags: TrackTags): T {
  const out = { ...item };
  for (const field of ['artist', 'album', 'genre'] as const) {
    const v = trimmedTag(tags[field]);
    if (v === undefined) delete out[field];
    else out[field] = v;
  }
  return out;
}

export function emptyMarkers(): (ItemMarker | null)[] {
  return Array.from({ length: MARKER_SLOTS }, () => null);
}

export function randomUuid(): string {
  return globalThis.crypto.randomUUID();
}

// ---- paths and listings

export function joinPath(dir: string, name: string): string {
  const sep = dir.includes('\\') ? '\\' : '/';
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

export function childPath(prefix: string, name: string): string {
  return prefix === '' ? name : `${prefix}/${name}`;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

export interface ListEntry {
  name: string;
  isDirectory: boolean;
}

/** Folders before files, then by name without regard to case or accents. */
export function compareEntries(a: ListEntry, b: ListEntry): number {
  if (a.isDirectory !== b.isDirectory) return a.isDirectory ? -1 : 1;
  return collator.compare(a.name, b.name);
}

/** The direct children below `prefix` of a flat list of "/"-separated paths, hidden names skipped. */
export function childrenOf(prefix: string, relPaths: readonly string[]): ListEntry[] {
  const start = prefix === '' ? '' : `${prefix}/`;
  const folders = new Set<string>();
  const out: ListEntry[] = [];
  for (const rel of relPaths) {
    if (!rel.startsWith(start)) continue;
    const rest = rel.slice(start.length);
    if (rest === '') continue;
    const slash = rest.indexOf('/');
    const name = slash < 0 ? rest : rest.slice(0, slash);
    if (name.startsWith('.')) continue;
    if (slash < 0) out.push({ name, isDirectory: false });
    else if (!folders.has(name)) {
      folders.add(name);
      out.push({ name, isDirectory: true });
    }
  }
  return out.sort(compareEntries);
}

export interface ActivationState {
  name: string | null;
  at: number;
}

/** "ignore" when the same name was activated less than `windowMs` ago, else "enter". */
export function doubleActivation(state: ActivationState, name: string, now: number, windowMs = 500): 'ignore' | 'enter' {
  const verdict = state.name === name && now - state.at < windowMs ? 'ignore' : 'enter';
  state.name = name;
  state.at = now;
  return verdict;
}

export function totalSize(files: readonly { size: number }[]): number {
  return files.reduce((sum, f) => sum + f.size, 0);
}
