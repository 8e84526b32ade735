import { describe, expect, it } from 'vitest';
import {
  TARGETS,
  findTarget,
  messageLabel,
  normalizedValue,
  parseMidiMessage,
  parseMidiMessages,
  sourceLabel,
  sourceMatches,
  type MidiMessage,
} from './targets';

describe('catalogue', () => {
  it('holds 100 unique targets in page order', () => {
    expect(TARGETS).toHaveLength(100);
    expect(new Set(TARGETS.map((t) => t.id)).size).toBe(100);
    expect(TARGETS[0]?.id).toBe('system.bank');
    expect(TARGETS.at(-1)?.id).toBe('app.settings.open');
    expect(findTarget('fx2.deck4')?.label).toBe('FX2 route deck 4');
    expect(findTarget('app.track.load')?.scope).toBe('deck');
    expect(findTarget('deck.loop.length')?.enumValues).toHaveLength(12);
  });
});

describe('parseMidiMessage', () => {
  it.each<[number[], number | null, MidiMessage | null, number | null]>([
    [[0x90, 0x40, 0x00], null, { type: 'note', number: 64, velocity: 0, on: false, channel: 1 }, 0x90],
    [[0x90, 0x40, 0x7f], null, { type: 'note', number: 64, velocity: 127, on: true, channel: 1 }, 0x90],
    [[0xe0, 0x00, 0x40], null, { type: 'pitchBend', value: 8192, channel: 1 }, 0xe0],
    [[0xe0, 0x7f, 0x7f], null, { type: 'pitchBend', value: 16383, channel: 1 }, 0xe0],
    [[0x07, 0x20], 0xb0, { type: 'cc', number: 7, value: 32, channel: 1 }, 0xb0],
    [[0xf8], 0xb0, null, 0xb0],
    [[0xa0, 0x10, 0x20], 0xb0, null, 0xb0],
    [[0xc5], null, null, null],
    [[0xc5, 0x03], null, { type: 'programChange', number: 3, channel: 6 }, 0xc5],
    [[0xd2, 0x33], null, { type: 'chanPressure', value: 0x33, channel: 3 }, 0xd2],
    [[0x40, 0x40], null, null, null],
    [[0x90, 0x80, 0x40], null, null, null],
    [[], 0x90, null, 0x90],
  ])('%j after %j', (bytes, rs, message, next) => {
    const p = parseMidiMessage(bytes, rs);
    expect(p.message).toEqual(message);
    expect(p.runningStatus).toBe(next);
  });

  it('copies a system-exclusive message', () => {
    const bytes = [0xf0, 1, 2, 0xf7];
    const p = parseMidiMessage(bytes, 0x90);
    expect(p.message).toEqual({ type: 'sysex', data: bytes });
    expect(p.runningStatus).toBe(0x90);
  });
});

describe('parseMidiMessages', () => {
  it.each<[string, number[], string[]]>([
    ['a note-off behind a note-on', [0x90, 0x40, 0x7f, 0x80, 0x40, 0x00], ['note 64 on v127', 'note 64 off v0']],
    ['running status inside a packet', [0xb0, 7, 1, 7, 2, 8, 3], ['CC 7 = 1', 'CC 7 = 2', 'CC 8 = 3']],
    ['real-time bytes between', [0x90, 0xf8, 0x40, 0x7f], ['note 64 on v127']],
    ['system common data is no note', [0x90, 1, 1, 0xf2, 0x10, 0x20, 0x91, 2, 2], ['note 1 on v1', 'note 2 on v2']],
  ])('%s', (_, bytes, labels) => {
    expect(parseMidiMessages(bytes, null).messages.map(messageLabel)).toEqual(labels);
  });

  it('carries the running status to the next delivery', () => {
    const first = parseMidiMessages([0xb0, 7, 100], null);
    expect(parseMidiMessages([7, 32], first.runningStatus).messages).toEqual([{ type: 'cc', number: 7, value: 32, channel: 1 }]);
  });
});

describe('matching and labels', () => {
  const on: MidiMessage = { type: 'note', number: 36, velocity: 100, on: true, channel: 1 };
  const off: MidiMessage = { type: 'note', number: 36, velocity: 0, on: false, channel: 1 };
  it('matches notes on and off, on any channel unless one is named', () => {
    expect(sourceMatches({ type: 'note', number: 36 }, on)).toBe(true);
    expect(sourceMatches({ type: 'note', number: 36 }, off)).toBe(true);
    expect(sourceMatches({ type: 'note', number: 36, channel: 10 }, on)).toBe(false);
    expect(sourceMatches({ type: 'pitchBend' }, { type: 'pitchBend', value: 1, channel: 3 })).toBe(true);
    expect(sourceMatches({ type: 'cc', number: 1 }, { type: 'sysex', data: [0xf0, 0xf7] })).toBe(false);
  });
  it('reads values and writes labels', () => {
    expect(normalizedValue({ type: 'programChange', number: 15, channel: 1 })).toBe(1);
    expect(normalizedValue({ type: 'pitchBend', value: 8192, channel: 1 })).toBeNull();
    expect(normalizedValue(off)).toBe(0);
    expect(sourceLabel(undefined)).toBe('—');
    expect(sourceLabel({ type: 'cc', number: 7, channel: 4 })).toBe('CC 7 · ch 4');
    expect(sourceLabel({ type: 'chanPressure' })).toBe('ch. pressure');
    expect(messageLabel({ type: 'sysex', data: [0xf0, 1, 0xf7] })).toBe('SYSEX 3 B');
    expect(messageLabel({ type: 'pitchBend', value: 8192, channel: 1 })).toBe('PB 8192');
  });
});
