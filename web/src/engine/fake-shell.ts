// A recording stand-in for the desktop shell's page global: every invocation is recorded with its
// arguments or raw body and headers, and answers through a per-command handler (default null).
// Events are pushed to the registered listeners by the test.

import type { ShellEvent, ShellGlobal } from '@morva/shell/core';
import { SHELL_NAMES } from '../shell-names';

export interface Invocation {
  cmd: string;
  args: Record<string, unknown>;
  body?: Uint8Array;
  headers?: Record<string, string>;
  /** Sent one way (`send`): no answer goes back. */
  oneWay?: true;
}

export type Answer = (inv: Invocation) => unknown;

export interface FakeShell {
  calls: Invocation[];
  /** Sets how a command answers: a value, a thrown or rejected error, or a pending promise. */
  answer(cmd: string, handler: Answer): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  names(): string[];
  uninstall(): void;
}

export function installFakeShell(): FakeShell {
  const calls: Invocation[] = [];
  const handlers = new Map<string, Answer>();
  const listeners = new Map<string, Map<number, (e: ShellEvent<unknown>) => void>>();
  let nextId = 1;
  const run = async (inv: Invocation) => {
    calls.push(inv);
    const h = handlers.get(inv.cmd);
    return h ? await h(inv) : null;
  };
  const global: ShellGlobal = {
    windowLabel: 'main',
    invoke: (cmd, args) => run({ cmd, args: structuredClone(args) as Record<string, unknown> }),
    invokeBytes: (cmd, args) => run({ cmd, args: structuredClone(args) as Record<string, unknown> }),
    send: (cmd, args) => void run({ cmd, args: structuredClone(args) as Record<string, unknown>, oneWay: true }),
    invokeRaw: (cmd, body, headers) =>
      run({ cmd, args: {}, body: new Uint8Array(body instanceof Uint8Array ? body : new Uint8Array(body)), headers: { ...headers } }),
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return id;
    },
    unlisten(event, id) {
      listeners.get(event)?.delete(id);
    },
    channel: () => ({ __morvaChannel: 0 }),
    closeChannel: () => {},
  };
  const page = window as unknown as Record<string, ShellGlobal | undefined>;
  page[SHELL_NAMES.global] = global;
  return {
    calls,
    answer: (cmd, handler) => handlers.set(cmd, handler),
    emit(event, payload) {
      for (const h of [...(listeners.get(event)?.values() ?? [])]) h({ event, id: 0, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    names: () => calls.map((c) => c.cmd),
    uninstall() {
      delete page[SHELL_NAMES.global];
    },
  };
}

/** Resolves after pending promise callbacks have run. */
export const settle = () => new Promise<void>((r) => setTimeout(r, 0));
