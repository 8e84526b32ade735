// Typed native command invocation. Arguments are checked before they leave the page: a number
// that is not finite would arrive as JSON null, fail the native argument reader and, on an
// ordered command, hold back every later command while the engine waits for the missing number.

import { invoke, send } from '@morva/shell/core';
import { findNonFinite, type CommandArgs, type CommandName, type CommandReply } from './wire';

/**
 * Invokes a native command with its typed arguments. Rejects, without sending anything, with
 * "<command>: refusing to send a non-finite number at <path>" when an argument is not finite.
 * Callers that number their commands must check with `findNonFinite` before taking a number.
 */
export function invokeCommand<C extends CommandName>(cmd: C, args: CommandArgs<C>): Promise<CommandReply<C>> {
  const bad = findNonFinite(args);
  if (bad !== null) return Promise.reject(`${cmd}: refusing to send a non-finite number at ${bad}`);
  return invoke<CommandReply<C>>(cmd, args as unknown as Record<string, unknown>);
}

/**
 * Sends a native command one way, for commands whose answer nobody waits for: the shell handles
 * them in send order without a request each, and reports a failure as its one-way error event.
 * Throws, without sending anything, what `invokeCommand` rejects with.
 */
export function sendCommand<C extends CommandName>(cmd: C, args: CommandArgs<C>): void {
  const bad = findNonFinite(args);
  if (bad !== null) throw `${cmd}: refusing to send a non-finite number at ${bad}`;
  send(cmd, args as unknown as Record<string, unknown>);
}
