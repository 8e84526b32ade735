import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, settle, type FakeShell } from '../engine/fake-shell';
import { SHELL_NAMES } from '../shell-names';
import { NativeMidiAccess } from './access';

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => {
  shell.uninstall();
  vi.restoreAllMocks();
});

const port = (id: string, name = id) => ({ id, name, manufacturer: null, product: null });

describe('NativeMidiAccess', () => {
  it('lists, delivers events and sends through the host', async () => {
    shell.answer('midi_request', () => [[port('cm-1', 'K3')], [port('cm-2')]]);
    const a = new NativeMidiAccess();
    expect([a.inputs, a.outputs]).toEqual([[], []]);
    await a.request();
    expect(a.inputs).toEqual([{ id: 'cm-1', name: 'K3' }]);
    const got: [string, number[]][] = [];
    const first = a.subscribe(() => got.push(['first', []]));
    a.subscribe((id, bytes) => got.push([id, Array.from(bytes)]));
    first();
    await settle();
    shell.emit('midi://event', { deviceId: 'cm-1', bytes: [144, 52, 127] });
    expect(got).toEqual([['cm-1', [144, 52, 127]]]);
    a.send('cm-2', [0x90, 52, 127]);
    await a.connect('cm-1');
    expect(shell.calls.slice(-2).map((c) => [c.cmd, c.args, c.oneWay ?? false])).toEqual([
      ['midi_send', { outputId: 'cm-2', bytes: [0x90, 52, 127] }, true],
      ['midi_connect', { inputId: 'cm-1' }, false],
    ]);
    // A send's failure comes back as the shell's event: it is told, other commands' are not.
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.emit(SHELL_NAMES.oneWayErrorEvent, { command: 'audio_set_param', error: 'x' });
    shell.emit(SHELL_NAMES.oneWayErrorEvent, { command: 'midi_send', error: 'output cm-2 not found (hot-plugged out?)' });
    expect(warn.mock.calls).toEqual([['[morva] native MIDI: midi_send failed:', 'output cm-2 not found (hot-plugged out?)']]);
    a.dispose();
    shell.emit(SHELL_NAMES.oneWayErrorEvent, { command: 'midi_send', error: 'late' });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(shell.listenerCount(SHELL_NAMES.oneWayErrorEvent)).toBe(0);
    shell.emit('midi://event', { deviceId: 'cm-1', bytes: [144, 52, 0] });
    expect(got).toHaveLength(1);
    expect(shell.listenerCount('midi://event')).toBe(0);
  });

  it('applies only the latest relisting, and keeps the lists when one fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const answers: ((v: unknown) => void)[] = [];
    shell.answer('midi_list', () => new Promise((r) => answers.push(r)));
    const a = new NativeMidiAccess();
    const changed = vi.fn();
    a.onChange = changed;
    await settle();
    shell.emit('midi://state', { reason: 'hotplug' });
    shell.emit('midi://state', { reason: 'hotplug' });
    answers[1]?.([[port('cm-new')], []]);
    await settle();
    answers[0]?.([[port('cm-old')], []]);
    await settle();
    expect(a.inputs.map((p) => p.id)).toEqual(['cm-new']);
    expect(changed).toHaveBeenCalledTimes(1);

    shell.answer('midi_list', () => Promise.reject('MIDI host unavailable (init failed)'));
    shell.emit('midi://state', { reason: 'hotplug' });
    await settle();
    expect(a.inputs.map((p) => p.id)).toEqual(['cm-new']);
    expect(changed).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls.at(-1)?.[0])).toMatch(/^\[morva\] .*midi_list failed:$/);
  });

  it('rejects a request with the host error', async () => {
    shell.answer('midi_request', () => Promise.reject('MIDI host unavailable (init failed)'));
    await expect(new NativeMidiAccess().request()).rejects.toBe('MIDI host unavailable (init failed)');
  });
});
