// Events from the native side: every window receives every emitted event, in emit order.
import { invokePlugin, shellGlobal, shellNames, type ShellEvent } from './core';

export type { ShellEvent as Event } from './core';
export type UnlistenFn = () => void;
export type EventCallback<T> = (e: ShellEvent<T>) => void;

/**
 * Registers `handler` for the event `name`. The promise resolves with a function that removes the
 * registration; calling it more than once is harmless.
 */
export async function listen<T>(name: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const g = shellGlobal();
  const id = g.listen(name, handler as (e: ShellEvent<unknown>) => void);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    g.unlisten(name, id);
  };
}

/** A one-way command that failed, as the shell reports it. */
export interface OneWayError {
  command: string;
  error: string;
}

/** Registers `handler` for the failures of one-way commands (`send`). */
export function onOneWayError(handler: (failure: OneWayError) => void): Promise<UnlistenFn> {
  return listen<OneWayError>(shellNames().oneWayErrorEvent, (e) => handler(e.payload));
}

/** Like `listen`, but the handler runs for the first event only. */
export async function once<T>(name: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn = () => {};
  unlisten = await listen<T>(name, (e) => {
    unlisten();
    handler(e);
  });
  return unlisten;
}

/** Emits an event to every window (and their listeners) through the shell. */
export async function emit(name: string, payload?: unknown): Promise<void> {
  await invokePlugin<null>('event', 'emit', { event: name, payload: payload ?? null });
}

/**
 * Holds an unlisten function that may arrive after its owner is gone: `cancel` before the
 * registration resolved removes the registration as soon as it arrives.
 */
export function cancellable(registration: Promise<UnlistenFn>): { cancel: () => void } {
  let cancelled = false;
  let unlisten: UnlistenFn | undefined;
  registration.then(
    (fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return {
    cancel: () => {
      cancelled = true;
      unlisten?.();
    },
  };
}
