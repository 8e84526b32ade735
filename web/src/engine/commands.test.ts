import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { invokeCommand, sendCommand } from './commands';

let sent: [string, unknown][];

beforeEach(() => {
  sent = [];
  (window as unknown as { __MORVA_SHELL__: unknown }).__MORVA_SHELL__ = {
    invoke: async (cmd: string, args: unknown) => {
      sent.push([cmd, JSON.parse(JSON.stringify(args))]);
      return null;
    },
    send: (cmd: string, args: unknown) => {
      sent.push([cmd, JSON.parse(JSON.stringify(args))]);
    },
  };
});

afterEach(() => {
  delete (window as unknown as { __MORVA_SHELL__?: unknown }).__MORVA_SHELL__;
});

describe('invokeCommand', () => {
  it('sends finite arguments unchanged', async () => {
    await invokeCommand('audio_set_param', { seq: 3, nodeId: 'fx1', param: 'level', value: 0.5 });
    expect(sent).toEqual([['audio_set_param', { seq: 3, nodeId: 'fx1', param: 'level', value: 0.5 }]]);
  });

  it.each([
    [{ seq: 4, nodeId: 'master', param: 'gain', value: NaN }, 'value'],
    [{ seq: 5, sourceId: 'deck-1:source', region: { start: 1, end: Infinity } }, 'region.end'],
  ] as const)('refuses %o and sends nothing', async (args, path) => {
    const cmd = 'value' in args ? 'audio_set_param' : 'audio_set_loop';
    await expect(invokeCommand(cmd as 'audio_set_param', args as never)).rejects.toBe(
      `${cmd}: refusing to send a non-finite number at ${path}`,
    );
    expect(() => sendCommand(cmd as 'audio_set_param', args as never)).toThrow(
      `${cmd}: refusing to send a non-finite number at ${path}`,
    );
    expect(sent).toEqual([]);
  });
});
