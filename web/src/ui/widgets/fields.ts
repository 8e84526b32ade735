// A record that arrives afresh with every snapshot (62.5 times a second while decks play), seen
// field by field: a view that reads a field runs again only when that field changed, not with
// every snapshot. A field changed when it is another value, or for an object or array when one of
// its own entries is; the engine replaces what it edits (a deck's analysis, its cue lists), so an
// entry that is the same object is unchanged.
//
// One computation per record follows the snapshots and writes the fields that changed; a memo per
// field would cost every field's node its run through the reactive graph on every snapshot, and a
// panel reads dozens of fields.

import { createComputed, createEffect, createSignal, onCleanup, untrack, type Accessor, type Setter } from 'solid-js';
import type { FrameScheduler } from '../../engine/session';

/** Equal values, or objects (arrays) with the same own entries by identity. */
export function sameShallow(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return ka.every((k) => Object.hasOwn(rb, k) && Object.is(ra[k], rb[k]));
}

/**
 * The record `source` gives, as an object of the same fields, each read through its own signal,
 * made the first time the field is read (a field nobody reads costs nothing per snapshot); the
 * computation that keeps them is owned by the caller's owner. The fields are those of the record
 * at the call.
 */
export function fieldMemos<T extends object>(source: Accessor<T>): T {
  let record = untrack(source);
  const signals = new Map<keyof T, [Accessor<T[keyof T]>, Setter<T[keyof T]>]>();
  createComputed(() => {
    const next = source();
    if (next === record) return;
    record = next;
    for (const [key, [get, set]] of signals) {
      const value = next[key];
      if (!sameShallow(untrack(get), value)) set(() => value);
    }
  });
  const view = {} as T;
  for (const key of Object.keys(record) as (keyof T)[]) {
    const field = () => {
      let signal = signals.get(key);
      if (!signal) {
        signal = createSignal(record[key], { equals: false });
        signals.set(key, signal);
      }
      return signal[0]();
    };
    Object.defineProperty(view, key, { get: field, enumerable: true });
  }
  return view;
}

/**
 * What `source` gives, as a memo would, but its readers hear of a new snapshot only when the value
 * changed by `equals` (sameShallow by default): a memo that stays the same still has every reader
 * below it visited by the reactive graph on each snapshot, and a knob or a button row hangs below
 * most of a panel's values.
 */
export function settled<T>(source: Accessor<T>, equals: (a: T, b: T) => boolean = sameShallow): Accessor<T> {
  const [value, setValue] = createSignal(untrack(source), { equals: false });
  createComputed(() => {
    const next = source();
    if (!equals(untrack(value), next)) setValue(() => next);
  });
  return value;
}

/**
 * `source`'s value as the frame after the one in which it changed shows it, so that what it shows
 * lays out in a frame of its own. `frame` runs a callback before the next frame is drawn. A value
 * that changes again before it shows replaces the one on its way.
 */
export function frameLater<T>(source: Accessor<T>, frame: FrameScheduler): Accessor<T> {
  const [shown, setShown] = createSignal(untrack(source));
  let cancel: (() => void) | null = null;
  createEffect(() => {
    const next = source();
    cancel?.();
    cancel = frame(() => {
      cancel = frame(() => {
        cancel = null;
        setShown(() => next);
      });
    });
  });
  onCleanup(() => cancel?.());
  return shown;
}
