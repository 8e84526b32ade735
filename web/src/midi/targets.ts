// The vocabulary of controller mapping: the catalogue of targets a control can drive, decoded
// MIDI messages, the decoder, source matching, the 0..1 reading of a message and the labels.

import { GAIN_CEILING } from '../engine/laws';

export type TargetScope = 'system' | 'deck' | 'master' | 'monitor' | 'fx' | 'app';
export type TargetKind = 'set' | 'add' | 'toggle' | 'set-state' | 'action';
export type Curve = 'linear' | 'log' | 'db';

export interface MidiTarget {
  id: string;
  label: string;
  scope: TargetScope;
  supports: TargetKind[];
  group?: string;
  range?: [number, number];
  step?: number;
  center?: number;
  defaultCurve?: Curve;
  defaultEncoding?: string;
  enumValues?: number[];
}

/** The beat-length ladder of loop and jump lengths. */
export const BEAT_LADDER = [1 / 32, 1 / 16, 1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16, 32, 64];

type Row = [id: string, label: string, supports: TargetKind[], extra?: Partial<MidiTarget>];

function rows(scope: TargetScope, group: string | undefined, list: Row[]): MidiTarget[] {
  return list.map(([id, label, supports, extra]) => ({
    id,
    label,
    scope,
    supports,
    ...(group === undefined ? {} : { group }),
    ...extra,
  }));
}

const EQ: Partial<MidiTarget> = { range: [-36, 6], center: 0 };
const GAIN: Partial<MidiTarget> = { range: [0, GAIN_CEILING], center: 1, defaultCurve: 'db' };
const UNIT: Partial<MidiTarget> = { range: [0, 1] };
const LADDER: Partial<MidiTarget> = { range: [1 / 32, 64], enumValues: BEAT_LADDER };
const EIGHT = [1, 2, 3, 4, 5, 6, 7, 8];

function hotCues(): Row[] {
  return [
    ...EIGHT.map((n): Row => [`deck.hotcue.${n}`, `Hot cue ${n}`, ['action']]),
    ...EIGHT.map((n): Row => [`deck.hotcue.delete.${n}`, `Delete hot cue ${n}`, ['action']]),
  ];
}

function fxUnit(u: number): MidiTarget[] {
  const p = `fx${u}`;
  const l = `FX${u}`;
  return rows('fx', 'fx', [
    [`${p}.level`, `${l} level (wet return)`, ['set', 'add'], UNIT],
    [`${p}.on`, `${l} on/off (send gate)`, ['toggle']],
    [`${p}.p1`, `${l} knob 1 (SIZE · TIME · RATE · TIME — the active effect)`, ['set', 'add'], UNIT],
    [`${p}.p2`, `${l} knob 2 (DAMP · FEED · DEPTH · REPEAT — the active effect)`, ['set', 'add'], UNIT],
    [`${p}.p3`, `${l} knob 3 (TONE — the DJ filter, all effects)`, ['set', 'add'], UNIT],
    [`${p}.b1`, `${l} button 1 (SIZE · TAP · RATE · RES — the active effect)`, ['action']],
    [`${p}.b2`, `${l} button 2 (FREEZE · HOLD · WIDE · HOLD — the active effect)`, ['action']],
    [`${p}.b3`, `${l} button 3 (SHIMMER · INVERT · SYNC · FILTER — the active effect)`, ['action']],
    ...[1, 2, 3, 4].map((d): Row => [`${p}.deck${d}`, `${l} route deck ${d}`, ['toggle']]),
  ]);
}

/** Every target, in the order of the settings page's categories and of the targets in each. */
export const TARGETS: readonly MidiTarget[] = [
  ...rows('system', undefined, [['system.bank', 'Bank', ['set', 'action'], { range: [0, 15], step: 1 }]]),
  ...rows('deck', 'deck · transport', [
    ['deck.transport.play', 'Play', ['action']],
    ['deck.transport.pause', 'Pause', ['action']],
    ['deck.transport.playPause', 'Play/Pause (toggle)', ['toggle']],
    ['deck.transport.cue', 'Cue', ['toggle']],
    ['deck.transport.jog', 'Jog', ['add'], { step: 0.25 }],
    ['deck.transport.position', 'Track position (0 = start … end)', ['set'], UNIT],
  ]),
  ...rows('deck', 'deck · grid', [
    ['deck.cue.set', 'Cue = playhead', ['action']],
    ['deck.grid.downbeat', 'Mark downbeat', ['action']],
    ['deck.grid.align', 'Align grid', ['action']],
    ['deck.grid.phase', 'Phase (grid offset)', ['set', 'add'], { step: 1 / 32, defaultEncoding: 'touch' }],
  ]),
  ...rows('deck', 'deck · pitch & key', [
    ['deck.rate', 'Tempo (rate)', ['set', 'add'], { range: [0.5, 2] }],
    ['deck.tempo.range.up', 'Tempo range up', ['action']],
    ['deck.tempo.range.down', 'Tempo range down', ['action']],
    ['deck.key.shift', 'Key shift', ['set', 'add'], { range: [-12, 12], step: 1 }],
    ['deck.key.up', 'Key up', ['action']],
    ['deck.key.down', 'Key down', ['action']],
    ['deck.keylock', 'Keylock', ['set-state']],
  ]),
  ...rows('deck', 'deck · fader', [
    ['deck.fader.gain', 'Fader (gain)', ['set'], GAIN],
    ['deck.fader.volume', 'Fader (volume)', ['set', 'add'], UNIT],
  ]),
  ...rows('deck', 'deck · EQ', [
    ['deck.eq.low', 'EQ low', ['set'], EQ],
    ['deck.eq.mid', 'EQ mid', ['set'], EQ],
    ['deck.eq.high', 'EQ high', ['set'], EQ],
    ['deck.eq.loMid', 'EQ lo-mid (4-band)', ['set'], EQ],
    ['deck.eq.hiMid', 'EQ hi-mid (4-band)', ['set'], EQ],
  ]),
  ...rows('deck', 'deck · filter', [
    ['deck.filter.type', 'Filter mode (cycle LP/HP/DJ)', ['action']],
    ['deck.filter.freq', 'Filter FREQ (LP/HP cutoff · DJ position)', ['set'], { range: [0, 1], center: 0.5 }],
  ]),
  ...rows('deck', 'deck · loops', [
    ['deck.loop.length', 'Loop length', ['set', 'add'], LADDER],
    ['deck.loop.arm', 'Loop arm', ['toggle', 'action']],
    ['deck.loop.toggle', 'Loop (arm/disarm at the remembered length)', ['toggle']],
    ['deck.loop.disarm', 'Loop disarm', ['toggle']],
    ['deck.loop.halve', 'Loop ÷2', ['action']],
    ['deck.loop.double', 'Loop ×2', ['action']],
    ['deck.loop.quantize', 'Loop quantize', ['set-state']],
    ['deck.loop.shift', 'Move loop', ['add']],
    ['deck.loop.backward', 'Move loop backward', ['action']],
    ['deck.loop.forward', 'Move loop forward', ['action']],
  ]),
  ...rows('deck', 'deck · beat jump', [
    ['deck.jump.length', 'Jump length', ['set', 'add'], LADDER],
    ['deck.jump.shift', 'Jump', ['add']],
    ['deck.jump.backward', 'Jump backward one jump length', ['action']],
    ['deck.jump.forward', 'Jump forward one jump length', ['action']],
    ['deck.jump.halve', 'Jump ÷2', ['action']],
    ['deck.jump.double', 'Jump ×2', ['action']],
  ]),
  ...rows('deck', 'deck · sections', [
    ['deck.section.jumpBack', 'Jump to previous section', ['action']],
    ['deck.section.jumpForward', 'Jump to next section', ['action']],
  ]),
  ...rows('deck', 'deck · mix', [
    ['deck.monitor', 'Cue (monitor bus)', ['toggle']],
    ['deck.lead', 'Lead (master)', ['toggle']],
    ['deck.sync', 'Sync', ['toggle']],
  ]),
  ...rows('deck', 'deck · hot cues', hotCues()),
  ...rows('master', 'master', [
    ['master.gain', 'Master gain', ['set'], GAIN],
    ['master.crossfade', 'Crossfader', ['set', 'add'], UNIT],
  ]),
  ...rows('monitor', 'monitor', [
    ['monitor.vol', 'Monitor volume', ['set'], GAIN],
    ['monitor.mix', 'Cue mix', ['set', 'add'], UNIT],
  ]),
  ...fxUnit(1),
  ...fxUnit(2),
  ...rows('app', 'app · explorer', [
    ['app.explorer.open', 'Explorer open', ['action']],
    ['app.explorer.close', 'Explorer close', ['action']],
    ['app.explorer.step', 'Explorer step', ['add'], { step: 1 }],
    ['app.explorer.step5', 'Explorer step ×5', ['add'], { step: 1 }],
    ['app.explorer.enter', 'Explorer enter', ['action']],
    ['app.explorer.leave', 'Explorer leave (go up / close)', ['action']],
  ]),
  { id: 'app.track.load', label: 'Load selected track', scope: 'deck', supports: ['action'], group: 'app · explorer' },
  ...rows('app', 'app · settings', [['app.settings.open', 'Open settings', ['action']]]),
];

const BY_ID = new Map(TARGETS.map((t) => [t.id, t]));

export function findTarget(id: string): MidiTarget | undefined {
  return BY_ID.get(id);
}

// --- messages ------------------------------------------------------------------------------------

export type MidiMessage =
  | { type: 'note'; number: number; velocity: number; on: boolean; channel: number }
  | { type: 'cc'; number: number; value: number; channel: number }
  | { type: 'pitchBend'; value: number; channel: number }
  | { type: 'programChange'; number: number; channel: number }
  | { type: 'chanPressure'; value: number; channel: number }
  | { type: 'sysex'; data: number[] };

export type SourceType = 'cc' | 'note' | 'programChange' | 'pitchBend' | 'chanPressure';

export interface MappingSource {
  type: SourceType;
  number?: number;
  channel?: number;
}

export interface Parsed {
  message: MidiMessage | null;
  runningStatus: number | null;
  /** How many bytes the message (or what was skipped) took; the rest may hold further messages. */
  length: number;
}

/**
 * One message at the start of `bytes`. Data bytes of 0x80 or more are no data: such a message
 * is none.
 */
export function parseMidiMessage(bytes: ArrayLike<number>, runningStatus: number | null): Parsed {
  return parseAt(bytes, 0, runningStatus);
}

// The message at `from`, its length counted from there. A delivery's messages are read where they
// lie, without copying the rest of the packet for each one.
function parseAt(bytes: ArrayLike<number>, from: number, runningStatus: number | null): Parsed {
  const size = bytes.length - from;
  if (size <= 0) return { message: null, runningStatus, length: 0 };
  const first = bytes[from] as number;
  if (first >= 0xf8) return { message: null, runningStatus, length: 1 };
  if (first === 0xf0) {
    let end = 1;
    while (end < size && bytes[from + end] !== 0xf7) end += 1;
    const length = Math.min(end + 1, size);
    return { message: { type: 'sysex', data: Array.prototype.slice.call(bytes, from, from + length) as number[] }, runningStatus, length };
  }
  const carried = first >= 0x80;
  const status = carried ? first : runningStatus;
  if (status === null) return { message: null, runningStatus, length: 1 };
  const at = carried ? 1 : 0;
  const kind = status & 0xf0;
  const channel = (status & 0x0f) + 1;
  const needs = kind === 0xc0 || kind === 0xd0 ? 1 : kind === 0xa0 || kind === 0x80 || kind === 0x90 || kind === 0xb0 || kind === 0xe0 ? 2 : 0;
  const length = at + needs;
  if (status >= 0xf0) {
    // System common: no message; its data bytes go with it.
    let end = 1;
    while (end < size && (bytes[from + end] as number) < 0x80) end += 1;
    return { message: null, runningStatus, length: end };
  }
  for (let i = at; i < length; i += 1)
    if (i >= size || (bytes[from + i] as number) >= 0x80) return { message: null, runningStatus, length: Math.max(1, i) };
  const d0 = needs > 0 ? (bytes[from + at] as number) : 0;
  const d1 = needs > 1 ? (bytes[from + at + 1] as number) : 0;
  let message: MidiMessage | null;
  switch (kind) {
    case 0x80:
    case 0x90:
      message = { type: 'note', number: d0, velocity: d1, on: kind === 0x90 && d1 > 0, channel };
      break;
    case 0xb0:
      message = { type: 'cc', number: d0, value: d1, channel };
      break;
    case 0xe0:
      message = { type: 'pitchBend', value: d1 * 128 + d0, channel };
      break;
    case 0xc0:
      message = { type: 'programChange', number: d0, channel };
      break;
    case 0xd0:
      message = { type: 'chanPressure', value: d0, channel };
      break;
    default:
      message = null;
  }
  return { message, runningStatus: message ? (carried ? status : runningStatus) : runningStatus, length };
}

const notRealTime = (b: number) => b < 0xf8;
function hasRealTime(bytes: ArrayLike<number>): boolean {
  for (let i = 0; i < bytes.length; i += 1) if ((bytes[i] as number) >= 0xf8) return true;
  return false;
}

/**
 * Every message of a delivery: a packet may hold several (a note-off behind a note-on), with
 * running status between them. Real-time bytes anywhere are skipped.
 */
export function parseMidiMessages(
  bytes: ArrayLike<number>,
  runningStatus: number | null,
): { messages: MidiMessage[]; runningStatus: number | null } {
  const messages: MidiMessage[] = [];
  let rest = bytes;
  if (rest[0] !== 0xf0 && hasRealTime(rest)) rest = Array.prototype.filter.call(rest, notRealTime) as number[];
  let status = runningStatus;
  for (let at = 0; at < rest.length; ) {
    const p = parseAt(rest, at, status);
    status = p.runningStatus;
    if (p.message) messages.push(p.message);
    at += Math.max(1, p.length);
  }
  return { messages, runningStatus: status };
}

export function sourceMatches(source: MappingSource, message: MidiMessage): boolean {
  if (message.type === 'sysex') return false;
  if (source.channel !== undefined && source.channel !== message.channel) return false;
  switch (source.type) {
    case 'cc':
      return message.type === 'cc' && message.number === source.number;
    case 'note':
      return message.type === 'note' && message.number === source.number;
    default:
      return message.type === source.type;
  }
}

export function normalizedValue(message: MidiMessage): number | null {
  switch (message.type) {
    case 'cc':
      return message.value / 127;
    case 'note':
      return message.on ? message.velocity / 127 : 0;
    case 'programChange':
      return message.number / 15;
    case 'chanPressure':
      return message.value / 127;
    default:
      return null;
  }
}

export function sourceLabel(source: MappingSource | null | undefined): string {
  if (!source) return '—';
  const base =
    source.type === 'cc'
      ? `CC ${source.number}`
      : source.type === 'note'
        ? `note ${source.number}`
        : source.type === 'programChange'
          ? 'program'
          : source.type === 'pitchBend'
            ? 'pitch bend'
            : 'ch. pressure';
  return source.channel === undefined ? base : `${base} · ch ${source.channel}`;
}

export function messageLabel(message: MidiMessage): string {
  switch (message.type) {
    case 'cc':
      return `CC ${message.number} = ${message.value}`;
    case 'note':
      return `note ${message.number} ${message.on ? 'on' : 'off'} v${message.velocity}`;
    case 'programChange':
      return `PC ${message.number}`;
    case 'pitchBend':
      return `PB ${message.value}`;
    case 'chanPressure':
      return `CP ${message.value}`;
    case 'sysex':
      return `SYSEX ${message.data.length} B`;
  }
}
