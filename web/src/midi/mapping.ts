// The mapping engine: one decoded message from one input, under that input's profile, becomes
// intents on catalogue targets; and the reverse, a target's value as the MIDI value of an LED.

import { gainToDb, SILENCE_DB } from '../engine/laws';
import type { ControllerMapping, ControllerProfile, MappingTransform } from './profiles';
import { findTarget, normalizedValue, sourceMatches, type Curve, type MidiMessage, type MidiTarget } from './targets';

export type MappingIntent =
  | { kind: 'set'; param: string; deck?: number; value: number }
  | { kind: 'add'; param: string; deck?: number; delta: number }
  | { kind: 'toggle'; param: string; deck?: number }
  | { kind: 'set-state'; param: string; deck?: number; on: boolean }
  | { kind: 'action'; param: string; deck?: number; payload?: Record<string, number> };

export interface MappingContext {
  deckCount: number;
}

/** A controller value of this or more counts as pressed or on. */
export const PRESS_THRESHOLD = 64;
/** The longest gap between the two halves of a 14-bit relative value. */
export const FOURTEEN_BIT_GAP_MS = 250;
/** The idle gap after which "diff" and "touch" start afresh. */
export const IDLE_GAP_MS = 300;

type Warn = (key: string, detail?: string) => void;

export function consoleWarnOnce(tag: string): Warn {
  const seen = new Set<string>();
  return (key, detail) => {
    if (seen.has(key)) return;
    seen.add(key);
    console.warn(`${tag}${key}${detail === undefined ? '' : ` — ${detail}`}`);
  };
}

// --- curves ------------------------------------------------------------------------------------------

const dB = (x: number) => (x > 0 ? gainToDb(x) : SILENCE_DB);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const clamp01 = (v: number) => clamp(v, 0, 1);

function dbCenter(lo: number, top: number, center: number | undefined): number | null {
  const c = clamp(center ?? (lo + top) / 2, lo, top);
  return c - lo > 1e-9 && top - c > 1e-9 ? c : null;
}

export function applyCurve(p: number, lo: number, hi: number, curve: Curve, center?: number): number {
  const top = hi > lo ? hi : lo + 1;
  if (curve === 'log') {
    const b = Math.max(lo, 1e-9);
    return b * Math.pow(top / b, p);
  }
  if (curve === 'db') {
    const c = dbCenter(lo, top, center);
    if (c !== null) {
      const g = p < 0.5 ? dB(lo) + 2 * p * (dB(c) - dB(lo)) : dB(c) + (2 * p - 1) * (dB(top) - dB(c));
      return Math.pow(10, g / 20);
    }
  }
  if (center !== undefined && center > lo && center < top)
    return p < 0.5 ? lo + 2 * p * (center - lo) : center + (2 * p - 1) * (top - center);
  return lo + (top - lo) * p;
}

export function invertCurve(v: number, lo: number, hi: number, curve: Curve, center?: number): number {
  const top = hi > lo ? hi : lo + 1;
  let p: number;
  if (curve === 'log') {
    const b = Math.max(lo, 1e-9);
    p = v <= b ? 0 : v >= top ? 1 : Math.log(v / b) / Math.log(top / b);
  } else if (curve === 'db' && dbCenter(lo, top, center) !== null) {
    const c = dbCenter(lo, top, center) as number;
    const s = dB(v);
    p = s <= dB(c) ? (s - dB(lo)) / (2 * (dB(c) - dB(lo))) : 0.5 + (s - dB(c)) / (2 * (dB(top) - dB(c)));
  } else if (center !== undefined && center > lo && center < top) {
    p = v <= center ? (v - lo) / (2 * (center - lo)) : 0.5 + (v - center) / (2 * (top - center));
  } else {
    p = (v - lo) / (top - lo);
  }
  return clamp01(p);
}

// --- transforms --------------------------------------------------------------------------------------

export type TransformResult = { kind: 'set'; value: number } | { kind: 'add'; delta: number } | null;

const roundTo = (v: number, step: number | undefined) => (step !== undefined && step > 0 ? Math.round(v / step) * step : v);

export function applyTransform(t: MappingTransform, reading: number, target: MidiTarget): TransformResult {
  if (t.mode === 'relative') {
    const range = target.range;
    if (!range) return null;
    const span = range[1] - range[0];
    const springy = (t.encoding as string) === 'touch' || (t.encoding as string) === 'throw';
    const base = springy ? 0.5 : target.step === undefined ? span / 16 : target.step * 128;
    const sensitivity = t.sensitivity ?? Math.min(base, span);
    let delta = reading * sensitivity;
    if (!springy) delta = roundTo(delta, t.step ?? target.step);
    return delta === 0 ? null : { kind: 'add', delta };
  }
  const [lo, hi] = t.range ?? target.range ?? [0, 1];
  let p = clamp01(reading);
  if (t.invert) p = 1 - p;
  let v: number;
  if (target.enumValues && target.enumValues.length > 0) {
    const n = target.enumValues.length;
    v = target.enumValues[clamp(Math.round(p * (n - 1)), 0, n - 1)] as number;
  } else {
    v = applyCurve(p, lo, hi, t.curve ?? target.defaultCurve ?? 'linear', t.center ?? target.center);
  }
  v = roundTo(v, t.step ?? target.step);
  return { kind: 'set', value: clamp(v, lo, hi) };
}

export function feedbackMidiValue(row: ControllerMapping, target: MidiTarget, value: number): number | null {
  const t = row.transform;
  if (t.mode === 'toggle' || t.mode === 'set-state' || t.mode === 'action') return value > 0.5 ? 127 : 0;
  if (t.mode === 'relative') return null;
  const [lo, hi] = t.range ?? target.range ?? [0, 1];
  let p: number;
  const list = target.enumValues;
  if (list && list.length > 0) {
    let best = 0;
    list.forEach((x, i) => {
      if (Math.abs(x - value) < Math.abs((list[best] as number) - value)) best = i;
    });
    p = list.length > 1 ? best / (list.length - 1) : 0;
  } else {
    p = invertCurve(value, lo, hi, t.curve ?? target.defaultCurve ?? 'linear', t.center ?? target.center);
  }
  if (t.invert) p = 1 - p;
  return Math.round(clamp01(p) * 127);
}

// --- the engine --------------------------------------------------------------------------------------

interface RowMemory {
  active?: boolean;
  last?: { value: number; time: number };
  high?: { value: number; time: number };
}

/** What an engine remembers of one input under one profile: its bank and its rows' memory. */
interface InputMemory {
  bank?: number;
  rows: Map<string, RowMemory>;
}

/**
 * One engine serves every input of a runtime. Row memory is kept per (input, profile, row), so
 * two identical controllers on one profile never share press states or encoder values.
 */
export class MappingEngine {
  readonly #inputs = new Map<string, Map<string, InputMemory>>(); // input id -> profile id -> memory
  readonly #warn: Warn;

  constructor(warn: Warn = consoleWarnOnce('@morva/controller: ')) {
    this.#warn = warn;
  }

  bankFor(profile: ControllerProfile, inputId: string): number {
    return this.#inputs.get(inputId)?.get(profile.id)?.bank ?? 0;
  }

  #input(inputId: string, profileId: string): InputMemory {
    let profiles = this.#inputs.get(inputId);
    if (!profiles) this.#inputs.set(inputId, (profiles = new Map()));
    let memory = profiles.get(profileId);
    if (!memory) profiles.set(profileId, (memory = { rows: new Map() }));
    return memory;
  }

  onEvent(inputId: string, profile: ControllerProfile, message: MidiMessage, context: MappingContext, now = Date.now()): MappingIntent[] {
    try {
      return this.#handle(inputId, profile, message, context, now);
    } catch (e) {
      this.#warn(`engine:${inputId}`, e instanceof Error ? e.message : String(e));
      return [];
    }
  }

  #handle(inputId: string, profile: ControllerProfile, message: MidiMessage, context: MappingContext, now: number): MappingIntent[] {
    if (message.type !== 'sysex' && profile.channel !== 'omni' && message.channel !== profile.channel) return [];
    const input = this.#input(inputId, profile.id);
    const bank = profile.bankSource;
    if (bank?.type === 'programChange' && message.type === 'programChange') {
      input.bank = message.number;
      return [];
    }
    if (bank?.type === 'cc' && message.type === 'cc' && message.number === bank.number) {
      input.bank = message.value;
      return [];
    }
    const out: MappingIntent[] = [];
    for (const row of profile.mappings) {
      if (!row.source || !sourceMatches(row.source, message)) continue;
      let memory = input.rows.get(row.id);
      if (!memory) input.rows.set(row.id, (memory = {}));
      const intent = this.#row(row, memory, input, message, context, now);
      if (intent) out.push(intent);
    }
    return out;
  }

  #row(row: ControllerMapping, memory: RowMemory, input: InputMemory, message: MidiMessage, context: MappingContext, now: number): MappingIntent | null {
    const target = findTarget(row.target.param);
    if (!target) {
      this.#warn(`param:${row.target.param}`);
      return null;
    }
    const t = row.transform;
    if (target.scope === 'system') {
      if (target.id === 'system.bank') this.#bankRow(row, target, memory, input, message);
      return null;
    }
    let deck: number | undefined;
    if (target.scope === 'deck') {
      const d = row.target.deck ?? '{bank}';
      deck = d === '{bank}' ? (input.bank ?? 0) + 1 : d;
      if (!Number.isInteger(deck) || deck < 1 || deck > context.deckCount) {
        this.#warn(`slot:${row.id}`);
        return null;
      }
    }
    const param = target.id;
    switch (t.mode) {
      case 'absolute': {
        const r = normalizedValue(message);
        if (r === null) return null;
        const res = applyTransform(t, r, target);
        return res?.kind === 'set' ? onDeck({ kind: 'set', param, value: res.value }, deck) : null;
      }
      case 'relative': {
        const encoding = t.encoding ?? target.defaultEncoding ?? '7bit';
        const d = relativeDelta(encoding, t, message, memory, now);
        if (d === null || d === 0) return null;
        const res = applyTransform({ ...t, encoding: encoding as MappingTransform['encoding'] }, d, target);
        return res?.kind === 'add' && res.delta !== 0 ? onDeck({ kind: 'add', param, delta: res.delta }, deck) : null;
      }
      case 'toggle':
        return fires(t, message, memory) ? onDeck({ kind: 'toggle', param }, deck) : null;
      case 'action':
        return fires(t, message, memory)
          ? onDeck(t.payload === undefined ? { kind: 'action', param } : { kind: 'action', param, payload: t.payload }, deck)
          : null;
      case 'set-state':
        if (message.type === 'cc') return onDeck({ kind: 'set-state', param, on: message.value >= PRESS_THRESHOLD }, deck);
        if (message.type === 'note') return onDeck({ kind: 'set-state', param, on: message.on }, deck);
        return null;
    }
  }

  #bankRow(row: ControllerMapping, target: MidiTarget, memory: RowMemory, input: InputMemory, message: MidiMessage): void {
    const t = row.transform;
    if (t.mode === 'absolute') {
      const r = normalizedValue(message);
      if (r === null) return;
      const res = applyTransform(t, r, { ...target, range: [0, 15], step: 1 });
      if (res?.kind === 'set') input.bank = res.value;
    } else if (t.mode === 'action') {
      const b = t.payload?.bank;
      if (b === undefined) {
        this.#warn(`payload:${row.id}`, 'system.bank action expects payload.bank (0..15)');
        return;
      }
      if (fires(t, message, memory)) input.bank = clamp(Math.round(b), 0, 15);
    }
  }
}

/** The intent, on the deck slot when it has one. */
function onDeck(intent: MappingIntent, deck: number | undefined): MappingIntent {
  if (deck !== undefined) intent.deck = deck;
  return intent;
}

function fires(t: MappingTransform, message: MidiMessage, memory: RowMemory): boolean {
  if (message.type !== 'cc' && message.type !== 'note') return false;
  const pressed = message.type === 'cc' ? message.value >= PRESS_THRESHOLD : message.on;
  const seen = memory.active !== undefined;
  const previous = memory.active ?? false;
  memory.active = pressed;
  if (message.type === 'note') return pressed && !previous;
  if (t.edge === 'both') return !seen || pressed !== previous;
  if (t.edge === 'rising') return pressed && !previous;
  return pressed;
}

function relativeDelta(encoding: string, t: MappingTransform, message: MidiMessage, memory: RowMemory, now: number): number | null {
  if (message.type === 'pitchBend') return (message.value - 8192) / 8191;
  if (message.type === 'note') {
    if (t.velocity === 'magnitude') return message.on ? message.velocity / 127 : 0;
    const was = memory.active ?? false;
    memory.active = message.on;
    return message.on && !was ? 1 : 0;
  }
  if (message.type !== 'cc') return null;
  const value = message.value;
  const sevenBit = (v: number) => (v >= 64 ? (v - 128) / 64 : v / 64);
  switch (encoding) {
    case '7bit':
      return sevenBit(value);
    case 'diff':
    case 'touch': {
      const prev = memory.last;
      memory.last = { value, time: now };
      if (!prev) return null;
      const idle = now - prev.time >= IDLE_GAP_MS;
      const d = value - prev.value;
      if (d === 0) return null;
      if (encoding === 'touch' ? idle : idle && value === 64) return null;
      return d / 64;
    }
    case 'throw': {
      const prev = memory.last;
      memory.last = { value, time: now };
      if (value === 64 || !prev) return null;
      const d = value - prev.value;
      if (d === 0 || Math.sign(d) !== Math.sign(value - 64)) return null;
      return d / 64;
    }
    default: {
      if (value >= 96) {
        memory.high = { value, time: now };
        return null;
      }
      const high = memory.high;
      memory.high = undefined;
      if (high && now - high.time <= FOURTEEN_BIT_GAP_MS) {
        let n = (high.value - 96) * 128 + value;
        if (n >= 2048) n -= 4096;
        return n / 2048;
      }
      return sevenBit(value);
    }
  }
}

// --- feedback ----------------------------------------------------------------------------------------

export type FeedbackMessage =
  | { type: 'note'; channel: number; number: number; on: boolean }
  | { type: 'cc'; channel: number; number: number; value: number };

export interface FeedbackRow {
  row: ControllerMapping;
  target: MidiTarget;
  value: number | null;
}

/** The last MIDI value sent for each feedback row of one controller entry. */
export class FeedbackReporter {
  // Row id -> the value last sent and the update that last listed the row; a row that an update
  // no longer lists is forgotten. It runs after every engine change, so it keeps its records.
  #last = new Map<string, { value: number | null; update: number }>();
  #update = 0;

  update(rows: readonly FeedbackRow[], defaultChannel = 1): FeedbackMessage[] {
    const out: FeedbackMessage[] = [];
    const update = ++this.#update;
    for (const { row, target, value } of rows) {
      const source = row.source;
      if (!source) continue;
      let last = this.#last.get(row.id);
      if (!last) this.#last.set(row.id, (last = { value: null, update }));
      last.update = update;
      if (value === null) continue;
      const m = feedbackMidiValue(row, target, value);
      if (m === null || last.value === m) continue;
      last.value = m;
      const channel = source.channel ?? defaultChannel;
      if (source.type === 'note') out.push({ type: 'note', channel, number: source.number ?? 0, on: m > 0 });
      else if (source.type === 'cc') out.push({ type: 'cc', channel, number: source.number ?? 0, value: m });
    }
    for (const [id, last] of this.#last) if (last.update !== update) this.#last.delete(id);
    return out;
  }

  reset(): void {
    this.#last.clear();
  }
}
