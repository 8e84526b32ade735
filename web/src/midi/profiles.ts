// Controller profiles: the file format "morva.controller/1", its validation with the exact error
// texts, the migration of older profiles, the two built-in profiles and the id rules.

import { idRecord } from '../engine/settings-controllers';
import { findTarget, type Curve, type MappingSource } from './targets';

export const PROFILE_FORMAT = 'morva.controller/1';
export const DEFAULT_PROFILE = 'xone-k3';
/** Imports larger than this, or with more rows, are refused before they are read further. */
export const MAX_IMPORT_BYTES = 1024 * 1024;
export const MAX_IMPORT_ROWS = 4096;
export const IMPORT_TOO_LARGE = `profile too large: at most ${MAX_IMPORT_BYTES} bytes and ${MAX_IMPORT_ROWS} rows`;

export type MappingMode = 'absolute' | 'relative' | 'toggle' | 'set-state' | 'action';
export type Edge = 'rising' | 'both' | 'pulse';
export type Encoding = '7bit' | '14bit' | 'diff';

export interface MappingTransform {
  mode: MappingMode;
  curve?: Curve;
  edge?: Edge;
  range?: [number, number];
  center?: number;
  invert?: boolean;
  sensitivity?: number;
  encoding?: Encoding;
  step?: number;
  velocity?: 'ignore' | 'magnitude';
  payload?: Record<string, number>;
}

export interface MappingTarget {
  param: string;
  deck?: number | '{bank}';
}

export interface ControllerMapping {
  id: string;
  source?: MappingSource;
  target: MappingTarget;
  transform: MappingTransform;
  feedback?: boolean;
}

export type BankSource = { type: 'programChange' } | { type: 'cc'; number: number };

export interface ControllerProfile {
  format: string;
  id: string;
  name: string;
  vendor?: string;
  channel: 'omni' | number;
  bankSource?: BankSource;
  parameterDefaults?: Record<string, { range: [number, number] }>;
  mappings: ControllerMapping[];
}

// --- validation ------------------------------------------------------------------------------------

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const has = (o: Obj, k: string) => Object.hasOwn(o, k) && o[k] !== undefined;
const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';
const inside = (v: unknown, lo: number, hi: number) => isInt(v) && v >= lo && v <= hi;

export function isRange(v: unknown): v is [number, number] {
  return Array.isArray(v) && v.length === 2 && isFiniteNumber(v[0]) && isFiniteNumber(v[1]) && v[0] <= v[1];
}

function validSource(v: unknown): boolean {
  if (!isObject(v) || typeof v.type !== 'string') return false;
  if (has(v, 'channel') && !inside(v.channel, 1, 16)) return false;
  if (v.type === 'cc' || v.type === 'note') return inside(v.number, 0, 127);
  return v.type === 'programChange' || v.type === 'pitchBend' || v.type === 'chanPressure';
}

function validTarget(v: unknown): boolean {
  if (!isObject(v) || !isText(v.param)) return false;
  return !has(v, 'deck') || v.deck === '{bank}' || (isInt(v.deck) && v.deck >= 1);
}

const TRANSFORM_CHECKS: Record<string, (v: unknown) => boolean> = {
  curve: (v) => v === 'linear' || v === 'log' || v === 'db',
  edge: (v) => v === 'rising' || v === 'both' || v === 'pulse',
  range: isRange,
  center: isFiniteNumber,
  invert: (v) => typeof v === 'boolean',
  sensitivity: (v) => isFiniteNumber(v) && v > 0,
  encoding: (v) => v === '7bit' || v === '14bit' || v === 'diff',
  step: (v) => isFiniteNumber(v) && v > 0,
  velocity: (v) => v === 'ignore' || v === 'magnitude',
  payload: (v) => isObject(v) && Object.values(v).every(isFiniteNumber),
};
const MODES = ['absolute', 'relative', 'toggle', 'set-state', 'action'];

function validTransform(v: unknown): boolean {
  if (!isObject(v) || !MODES.includes(v.mode as string)) return false;
  return Object.entries(TRANSFORM_CHECKS).every(([key, ok]) => !has(v, key) || ok(v[key]));
}

const BANK_SHAPE = '"bankSource": expected { "type": "programChange" } | { "type": "cc", "number": 0..127 }';

function formatError(format: string): string | null {
  const prefix = 'morva.controller/';
  if (!format.startsWith(prefix)) return `unknown format: "${format}"`;
  const version = format.slice(prefix.length);
  if (!/^[0-9]+$/.test(version)) return `unknown or missing format: "${format}"`;
  // Only the exact text is version 1: "morva.controller/01" is another version.
  return version === '1' ? null : `unknown profile version: ${format}`;
}

/** The profile, or every error of it in the documented order. */
export function validateProfile(value: unknown): ControllerProfile | string[] {
  if (!isObject(value)) return ['profile: expected a JSON object'];
  if (typeof value.format !== 'string') return ['missing "format" field'];
  const bad = formatError(value.format);
  if (bad) return [bad];
  const errors: string[] = [];
  if (!isText(value.id)) errors.push('"id": expected a non-empty string');
  if (!isText(value.name)) errors.push('"name": expected a non-empty string');
  const channel = value.channel;
  if (channel !== 'omni' && !isInt(channel)) errors.push('"channel": expected "omni" or an integer 1..16');
  else if (isInt(channel) && (channel < 1 || channel > 16)) errors.push(`"channel": ${channel} out of range 1..16`);
  if (has(value, 'bankSource')) {
    const b = value.bankSource;
    if (!isObject(b)) errors.push('"bankSource": expected an object');
    else if (!(b.type === 'programChange' || (b.type === 'cc' && inside(b.number, 0, 127)))) errors.push(BANK_SHAPE);
  }
  if (has(value, 'parameterDefaults')) {
    const d = value.parameterDefaults;
    if (!isObject(d)) errors.push('"parameterDefaults": expected an object');
    else
      for (const [key, entry] of Object.entries(d))
        if (!isObject(entry) || !isRange(entry.range))
          errors.push(`"parameterDefaults.${key}": expected { "range": [min, max] }`);
  }
  if (!Array.isArray(value.mappings)) {
    errors.push('"mappings": expected an array');
  } else {
    const seen = new Set<string>();
    value.mappings.forEach((row: unknown, i) => {
      if (!isObject(row)) {
        errors.push(`mappings[${i}]: expected an object`);
        return;
      }
      if (!isText(row.id)) errors.push(`mappings[${i}].id: expected a non-empty string`);
      else if (seen.has(row.id)) errors.push(`mappings[${i}].id: duplicate (« ${row.id} »)`);
      else seen.add(row.id);
      if (has(row, 'source') && !validSource(row.source)) errors.push(`mappings[${i}].source: invalid source`);
      if (!validTarget(row.target)) errors.push(`mappings[${i}].target: invalid target`);
      if (!validTransform(row.transform)) errors.push(`mappings[${i}].transform: invalid transform`);
    });
  }
  return errors.length > 0 ? errors : (value as unknown as ControllerProfile);
}

// --- migration ---------------------------------------------------------------------------------------

const RENAMES: Record<string, string> = { 'deck.gain': 'deck.fader.gain', 'deck.volume': 'deck.fader.volume' };
const near = (a: number, b: number) => Math.abs(a - b) <= 1e-9;
const sameRange = (a: readonly number[] | undefined, b: readonly number[] | undefined) =>
  !!a && !!b && near(a[0] ?? NaN, b[0] ?? NaN) && near(a[1] ?? NaN, b[1] ?? NaN);

function migrateRow(row: ControllerMapping): ControllerMapping | null {
  let param = RENAMES[row.target.param] ?? row.target.param;
  // The older play/pause toggle's name; an action row on it means the current Play target.
  if (param === 'deck.transport.play' && row.transform.mode === 'toggle') param = 'deck.transport.playPause';
  let transform = row.transform;
  const target = findTarget(param);
  if (transform.mode === 'absolute' && target?.range && target.center !== undefined) {
    if ((param === 'deck.fader.gain' || param === 'master.gain') && sameRange(transform.range, [0, 1.5]))
      transform = { ...transform, range: [target.range[0], target.range[1]], center: target.center };
    else if (sameRange(transform.range, target.range) && transform.center === undefined)
      transform = { ...transform, center: target.center };
  }
  if (param === row.target.param && transform === row.transform) return null;
  return { ...row, target: { ...row.target, param }, transform };
}

/** A changed copy, or null when nothing changed. */
export function migrateProfile(profile: ControllerProfile): ControllerProfile | null {
  let changed = false;
  const mappings = profile.mappings.map((row) => {
    const m = isObject(row) && isObject(row.target) && isObject(row.transform) ? migrateRow(row) : null;
    if (m) changed = true;
    return m ?? row;
  });
  return changed ? { ...profile, mappings } : null;
}

/** Import: the profile, validated and migrated, or its errors. */
export function parseProfileText(text: string): ControllerProfile | string[] {
  if (new TextEncoder().encode(text).length > MAX_IMPORT_BYTES) return [IMPORT_TOO_LARGE];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return [`invalid JSON: ${e instanceof Error ? e.message : String(e)}`];
  }
  if (isObject(value) && Array.isArray(value.mappings) && value.mappings.length > MAX_IMPORT_ROWS) return [IMPORT_TOO_LARGE];
  const valid = validateProfile(value);
  if (Array.isArray(valid)) return valid;
  return migrateProfile(valid) ?? valid;
}

export function serializeProfile(profile: ControllerProfile): string {
  return JSON.stringify(profile, null, 2);
}

// --- built-in profiles -------------------------------------------------------------------------------

const GAIN_RANGE: [number, number] = [0, 3.1622776601683795];
const EQ_ABS: MappingTransform = { mode: 'absolute', curve: 'linear', range: [-36, 6], center: 0 };
const GAIN_ABS: MappingTransform = { mode: 'absolute', curve: 'db', range: GAIN_RANGE, center: 1 };
const DECKS = [1, 2, 3, 4];

function row(id: string, source: MappingSource, param: string, transform: MappingTransform, deck?: number): ControllerMapping {
  return { id, source, target: deck === undefined ? { param } : { param, deck }, transform: { ...transform } };
}

function xoneK3(): ControllerProfile {
  const kinds: [string, 'cc' | 'note', number, string, MappingTransform][] = [
    ['rate', 'cc', -1, 'deck.rate', { mode: 'relative', encoding: '7bit', sensitivity: 0.64 }],
    ['play', 'note', 51, 'deck.transport.playPause', { mode: 'toggle' }],
    ['eq-low', 'cc', 3, 'deck.eq.low', EQ_ABS],
    ['keylock', 'note', 47, 'deck.keylock', { mode: 'toggle' }],
    ['eq-mid', 'cc', 7, 'deck.eq.mid', EQ_ABS],
    ['eq-high', 'cc', 11, 'deck.eq.high', EQ_ABS],
    ['loop-halve', 'note', 39, 'deck.loop.halve', { mode: 'action' }],
    ['fader', 'cc', 15, 'deck.fader.gain', GAIN_ABS],
    ['cue', 'note', 35, 'deck.transport.cue', { mode: 'toggle' }],
    ['sync', 'note', 31, 'deck.sync', { mode: 'toggle' }],
    ['lead', 'note', 27, 'deck.lead', { mode: 'toggle' }],
    ['loop-clear', 'note', 23, 'deck.loop.disarm', { mode: 'toggle' }],
  ];
  const mappings = kinds.flatMap(([name, type, base, param, t]) =>
    DECKS.map((d) => row(`${name}-d${d}`, { type, number: base + d }, param, t, d)),
  );
  mappings.push(
    row('crossfade', { type: 'cc', number: 20 }, 'master.crossfade', { mode: 'relative', encoding: '7bit', sensitivity: 1 }),
    row('master-gain', { type: 'cc', number: 21 }, 'master.gain', { mode: 'relative', encoding: '7bit', sensitivity: 1.5 }),
  );
  return { format: PROFILE_FORMAT, id: 'xone-k3', name: 'Allen & Heath / Xone:K3', vendor: 'Allen & Heath', channel: 15, mappings };
}

function traktorZ2(): ControllerProfile {
  const pulse = (mode: MappingMode): MappingTransform => ({ mode, edge: 'pulse' });
  const deckRows: [string, number[], string, MappingTransform][] = [
    ['gain', [12, 32, 65, 84], 'deck.fader.gain', GAIN_ABS],
    ['vol', [20, 39, 72, 91], 'deck.fader.volume', { mode: 'absolute', curve: 'linear' }],
    ['eq-low', [15, 35, 68, 87], 'deck.eq.low', EQ_ABS],
    ['eq-mid', [14, 34, 67, 86], 'deck.eq.mid', EQ_ABS],
    ['eq-high', [13, 33, 66, 85], 'deck.eq.high', EQ_ABS],
    ['filter', [16, 36, 69, 88], 'deck.filter.freq', { mode: 'absolute', curve: 'linear' }],
    ['rate', [3, 43, 56, 95], 'deck.rate', { mode: 'absolute', curve: 'linear' }],
    ['play', [11, 52, 64, 104], 'deck.transport.playPause', pulse('toggle')],
    ['hotcue1', [7, 48, 60, 100], 'deck.hotcue.1', pulse('action')],
    ['hotcue2', [8, 49, 61, 101], 'deck.hotcue.2', pulse('action')],
    ['hotcue3', [9, 50, 62, 102], 'deck.hotcue.3', pulse('action')],
    ['hotcue4', [10, 51, 63, 103], 'deck.hotcue.4', pulse('action')],
    ['lead', [27, 28, 79, 80], 'deck.lead', pulse('toggle')],
    ['sync', [29, 30, 81, 82], 'deck.sync', pulse('toggle')],
    ['loop', [4, 45, 57, 97], 'deck.loop.length', { mode: 'relative', encoding: '7bit' }],
    ['loop-toggle', [105, 109, 106, 110], 'deck.loop.toggle', pulse('toggle')],
    ['load', [25, 26, 77, 78], 'app.track.load', { mode: 'action' }],
    ['tempo-range-up', [6, 47, 59, 99], 'deck.tempo.range.up', pulse('action')],
    ['tempo-range-down', [5, 46, 58, 98], 'deck.tempo.range.down', pulse('action')],
  ];
  const cc = (number: number): MappingSource => ({ type: 'cc', number, channel: 4 });
  const deck = (d: number) =>
    deckRows.map(([name, numbers, param, t]) => row(`${name}-d${d}`, cc(numbers[d - 1] ?? 0), param, t, d));
  const step: MappingTransform = { mode: 'relative', encoding: '7bit' };
  const mappings = [
    ...deck(1),
    ...deck(2),
    row('crossfade', cc(31), 'master.crossfade', { mode: 'absolute', curve: 'linear', range: [0, 1] }),
    row('explorer-open', cc(107), 'app.explorer.open', { mode: 'action' }),
    row('explorer-enter', cc(107), 'app.explorer.enter', { mode: 'action' }),
    row('explorer-step', cc(24), 'app.explorer.step', step),
    ...deck(3),
    ...deck(4),
    row('explorer-step5', cc(76), 'app.explorer.step5', step),
  ];
  return {
    format: PROFILE_FORMAT,
    id: 'traktor-z2',
    name: 'Native Instruments / Traktor Kontrol Z2',
    vendor: 'Native Instruments',
    channel: 'omni',
    bankSource: { type: 'programChange' },
    mappings,
  };
}

export const BUILTIN_PROFILES: readonly ControllerProfile[] = [xoneK3(), traktorZ2()];

export function isBuiltin(id: string): boolean {
  return BUILTIN_PROFILES.some((p) => p.id === id);
}

/** The user profile with that id, else the built-in one, else "xone-k3". */
export function profileById(user: Readonly<Record<string, ControllerProfile>>, id: string): ControllerProfile {
  if (Object.hasOwn(user, id)) return user[id] as ControllerProfile;
  return BUILTIN_PROFILES.find((p) => p.id === id) ?? (BUILTIN_PROFILES[0] as ControllerProfile);
}

/** The built-in profiles, then the user's, each id once. */
export function profileList(user: Readonly<Record<string, ControllerProfile>>): { id: string; name: string; bundled: boolean }[] {
  const out = BUILTIN_PROFILES.map((p) => ({ id: p.id, name: p.name, bundled: true }));
  for (const [id, p] of Object.entries(user)) if (!out.some((o) => o.id === id)) out.push({ id, name: p.name, bundled: false });
  return out;
}

/**
 * A fresh id for a created profile: the name's base, "_" and the first free number. The search
 * goes past 999 rather than overwrite a profile.
 */
export function createdProfileId(name: string, user: Readonly<Record<string, ControllerProfile>>): string {
  const base = name.toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_/, '').replace(/_$/, '') || 'profil';
  for (let n = 1; ; n += 1) {
    const id = `${base}_${n}`;
    if (!Object.hasOwn(user, id) && !isBuiltin(id)) return id;
  }
}

/** The user profiles in a record without a prototype. */
export function userProfiles(from?: Readonly<Record<string, ControllerProfile>>): Record<string, ControllerProfile> {
  return idRecord(from);
}
