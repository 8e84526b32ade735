// The sidecar folder `.morv` of a native root: the manifest, the lease and one file per item.
// A library travels with its folder, so every file read here is untrusted: names, sizes, paths,
// ids and types are checked before anything reaches the cache, the decks or an export.

import { isSignatureValue, type ItemLocation, type ItemMarker, type LibraryItem } from './records';

/** How the store and the scan reach one root (a native folder or a browser grant). */
export interface LibraryPort<Root = unknown> {
  listSidecar(root: Root): Promise<string[] | null>;
  /** The bytes, or null; a file larger than `maxBytes` (when given) answers null unread. */
  readSidecarFile(root: Root, name: string, maxBytes?: number): Promise<Uint8Array | null>;
  writeSidecarFile(root: Root, name: string, bytes: Uint8Array): Promise<boolean>;
  deleteSidecarFile(root: Root, name: string): Promise<boolean>;
  walkAudio(root: Root, visit: (relPath: string, size: number) => boolean, yieldGate?: () => Promise<void>): Promise<void>;
  sign(root: Root, relPath: string): Promise<string | null>;
  tags?(root: Root, relPath: string): Promise<{ title?: string; artist?: string; album?: string; genre?: string } | null>;
}

export interface RootManifest {
  format: 'morv-v1';
  rootId: string;
  createdAt: number;
}

export interface Lease {
  identity: string;
  startedAt: number;
}

export interface RootSidecars {
  manifest: RootManifest | null;
  items: LibraryItem[];
  errors: string[];
  unknownFormat: boolean;
}

export const MANIFEST_NAME = 'root.json';
export const LEASE_NAME = 'lock.json';
export const LEASE_MS = 300_000;
/** A lease older than this is read again before a write, and renewed when it is ours. */
export const LEASE_RENEW_MS = 120_000;
export const ITEM_FILE_LIMIT = 4 * 1024 * 1024;
export const SMALL_FILE_LIMIT = 64 * 1024;

const ITEM_NAME = /^[0-9a-f]{16}\.json$/;

export function isItemFileName(name: string): boolean {
  return ITEM_NAME.test(name);
}

export function itemFileName(value: string): string {
  return `${value}.json`;
}

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

export function indentedJson(value: unknown): Uint8Array {
  return encoder.encode(`${JSON.stringify(value, null, 2)}\n`);
}

const FORBIDDEN_KEYS = new Set(['__proto__', 'constructor', 'prototype']);

/** UTF-8 JSON, or undefined; a key that could reach an object's prototype rejects the whole file. */
function parseJson(bytes: Uint8Array): unknown {
  let value: unknown;
  try {
    value = JSON.parse(decoder.decode(bytes));
  } catch {
    return undefined;
  }
  return hasForbiddenKey(value) ? undefined : value;
}

/** Whether any object in the parsed value has a key that could reach a prototype once copied. */
function hasForbiddenKey(v: unknown): boolean {
  if (typeof v !== 'object' || v === null) return false;
  if (Array.isArray(v)) return v.some(hasForbiddenKey);
  for (const k of Object.keys(v)) if (FORBIDDEN_KEYS.has(k) || hasForbiddenKey((v as Record<string, unknown>)[k])) return true;
  return false;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/**
 * A path below a root: "/"-separated, relative, every segment a plain name. Anything else could
 * name a file outside the root once joined to it.
 */
export function isSafeRelPath(rel: unknown): rel is string {
  if (typeof rel !== 'string' || rel === '' || rel.startsWith('/') || rel.includes('\\')) return false;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(rel)) return false;
  return rel.split('/').every((s) => s !== '' && s !== '.' && s !== '..');
}

/** A root id names one folder entry of the root list: never a path. */
export function isPlainId(id: unknown): id is string {
  return typeof id === 'string' && id !== '' && !id.includes('/') && !id.includes('\\') && !/[\u0000-\u001f\u007f]/.test(id);
}

function isLocation(v: unknown): v is ItemLocation {
  return (
    isObject(v) &&
    isSafeRelPath(v.relPath) &&
    isPlainId(v.rootId) &&
    finite(v.size) &&
    finite(v.lastSeenAt) &&
    typeof v.missing === 'boolean'
  );
}

function isMarker(v: unknown): v is ItemMarker {
  if (!isObject(v) || !finite(v.time) || !('loop' in v)) return false;
  const loop = v.loop;
  if (loop !== null && !(isObject(loop) && finite(loop.start) && finite(loop.end) && loop.start < loop.end)) return false;
  if (v.color !== undefined && !(Number.isInteger(v.color) && (v.color as number) >= 1 && (v.color as number) <= 16)) return false;
  if (v.label !== undefined) {
    const label = v.label;
    if (typeof label !== 'string' || label.trim() === '' || label.length > 256 || /[\r\n]/.test(label)) return false;
  }
  return true;
}

function isOverrides(v: unknown): boolean {
  if (!isObject(v)) return false;
  if (v.grid !== undefined && !(Array.isArray(v.grid) && v.grid.every(finite))) return false;
  if (v.bpm !== undefined && !(finite(v.bpm) && v.bpm > 0)) return false;
  if (v.key !== undefined) {
    const k = v.key;
    if (!(isObject(k) && Number.isInteger(k.root) && (k.root as number) >= 0 && (k.root as number) <= 11 && typeof k.minor === 'boolean'))
      return false;
  }
  if (v.downbeatShift !== undefined && !(Number.isInteger(v.downbeatShift) && (v.downbeatShift as number) >= 0 && (v.downbeatShift as number) <= 3))
    return false;
  if (v.cue !== undefined && !finite(v.cue)) return false;
  return true;
}

const optionalText = (v: unknown) => v === undefined || typeof v === 'string';

/** The item of a sidecar file, or null when any field fails its check. */
export function parseItemSidecar(name: string, bytes: Uint8Array): LibraryItem | null {
  if (!isItemFileName(name) || bytes.length > ITEM_FILE_LIMIT) return null;
  const v = parseJson(bytes);
  if (!isObject(v)) return null;
  const sig = v.signature;
  const ok =
    typeof v.id === 'string' &&
    v.id !== '' &&
    (v.kind === 'track' || v.kind === 'sample') &&
    isObject(sig) &&
    sig.algo === 'sha256-64' &&
    isSignatureValue(sig.value) &&
    sig.value === name.slice(0, 16) &&
    typeof v.size === 'number' &&
    Array.isArray(v.locations) &&
    v.locations.every(isLocation) &&
    typeof v.name === 'string' &&
    v.name !== '' &&
    optionalText(v.artist) &&
    optionalText(v.album) &&
    optionalText(v.genre) &&
    finite(v.duration) &&
    isOverrides(v.overrides) &&
    Array.isArray(v.markers) &&
    v.markers.length <= 8 &&
    v.markers.every((m) => m === null || isMarker(m)) &&
    [0, 1, 2, 3, 4, 5].includes(v.rating as number) &&
    (v.color === null || typeof v.color === 'string') &&
    typeof v.notes === 'string' &&
    typeof v.dateAdded === 'number' &&
    typeof v.dateModified === 'number';
  return ok ? (v as unknown as LibraryItem) : null;
}

function parseManifest(bytes: Uint8Array | null): RootManifest | null {
  if (!bytes || bytes.length > SMALL_FILE_LIMIT) return null;
  const v = parseJson(bytes);
  if (!isObject(v) || v.format !== 'morv-v1' || typeof v.rootId !== 'string' || v.rootId === '' || !finite(v.createdAt)) return null;
  return v as unknown as RootManifest;
}

export async function readRootSidecars<R>(port: LibraryPort<R>, root: R, yieldGate?: () => Promise<void>): Promise<RootSidecars> {
  const out: RootSidecars = { manifest: null, items: [], errors: [], unknownFormat: false };
  const names = await port.listSidecar(root);
  if (!names) return out;
  for (const name of names) if (name.includes('.tmp-')) await port.deleteSidecarFile(root, name);
  for (const name of names) {
    if (name === LEASE_NAME || name.includes('.tmp-')) continue;
    if (name === MANIFEST_NAME) {
      const manifest = parseManifest(await port.readSidecarFile(root, name, SMALL_FILE_LIMIT));
      if (manifest) out.manifest = manifest;
      else {
        out.unknownFormat = true;
        out.errors.push(`${name}: unknown format`);
      }
      continue;
    }
    if (!isItemFileName(name)) continue;
    if (yieldGate) await yieldGate();
    const bytes = await port.readSidecarFile(root, name, ITEM_FILE_LIMIT);
    if (!bytes || bytes.length > ITEM_FILE_LIMIT) {
      out.errors.push(`${name}: unreadable`);
      continue;
    }
    const item = parseItemSidecar(name, bytes);
    if (item) out.items.push(item);
    else out.errors.push(`${name}: corrupt entry (skipped — rebuilt by the next scan)`);
  }
  return out;
}

/** The manifest the folder holds, when it is valid (used when a folder is added as a root). */
export async function readRootManifest<R>(port: LibraryPort<R>, root: R): Promise<RootManifest | null> {
  return parseManifest(await port.readSidecarFile(root, MANIFEST_NAME, SMALL_FILE_LIMIT));
}

export async function ensureRootManifest<R>(port: LibraryPort<R>, root: R, rootId: string, now: number): Promise<boolean> {
  const names = await port.listSidecar(root);
  if (!names) return false;
  if (names.includes(MANIFEST_NAME)) return true;
  return port.writeSidecarFile(root, MANIFEST_NAME, indentedJson({ format: 'morv-v1', rootId, createdAt: now }));
}

export async function writeItemSidecar<R>(port: LibraryPort<R>, root: R, item: LibraryItem): Promise<boolean> {
  if (!item.signature) return false;
  return port.writeSidecarFile(root, itemFileName(item.signature.value), indentedJson(item));
}

export async function deleteItemSidecar<R>(port: LibraryPort<R>, root: R, item: LibraryItem): Promise<boolean> {
  if (!item.signature) return false;
  return port.deleteSidecarFile(root, itemFileName(item.signature.value));
}

async function readLease<R>(port: LibraryPort<R>, root: R): Promise<Lease | null> {
  const bytes = await port.readSidecarFile(root, LEASE_NAME, SMALL_FILE_LIMIT);
  if (!bytes || bytes.length > SMALL_FILE_LIMIT) return null;
  const v = parseJson(bytes);
  if (!isObject(v) || typeof v.identity !== 'string' || typeof v.startedAt !== 'number') return null;
  return { identity: v.identity, startedAt: v.startedAt };
}

function writeLease<R>(port: LibraryPort<R>, root: R, identity: string, now: number): Promise<boolean> {
  return port.writeSidecarFile(root, LEASE_NAME, encoder.encode(`${JSON.stringify({ identity, startedAt: now })}\n`));
}

export type LeaseAnswer = 'granted' | 'foreign' | 'write-failed';

export async function acquireLease<R>(port: LibraryPort<R>, root: R, identity: string, now: number): Promise<LeaseAnswer> {
  const lease = await readLease(port, root);
  if (lease && now - lease.startedAt < LEASE_MS) return lease.identity === identity ? 'granted' : 'foreign';
  return (await writeLease(port, root, identity, now)) ? 'granted' : 'write-failed';
}

/**
 * Keeps a held lease alive: once it is `LEASE_RENEW_MS` old it is read again; ours (or none, or a
 * stale one) is rewritten with `now`, a fresh lease of another identity answers "foreign".
 * Answers "granted" without touching the file while the lease is younger.
 */
export async function renewLease<R>(port: LibraryPort<R>, root: R, identity: string, heldSince: number, now: number): Promise<LeaseAnswer> {
  if (now - heldSince < LEASE_RENEW_MS) return 'granted';
  const lease = await readLease(port, root);
  if (lease && lease.identity !== identity && now - lease.startedAt < LEASE_MS) return 'foreign';
  return (await writeLease(port, root, identity, now)) ? 'granted' : 'write-failed';
}

export async function releaseLease<R>(port: LibraryPort<R>, root: R, identity: string): Promise<boolean> {
  const lease = await readLease(port, root);
  if (!lease || lease.identity !== identity) return false;
  return port.deleteSidecarFile(root, LEASE_NAME);
}
