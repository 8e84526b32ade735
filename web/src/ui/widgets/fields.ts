// A record that arrives afresh with every snapshot (62.5 times a second while decks play), seen
// through one memo per field: a view that reads a field runs again only when that field changed,
// not with every snapshot. A field changed when it is another value, or for an object or array
// when one of its own entries is; the engine replaces what it edits (a deck's analysis, its cue
// lists), so an entry that is the same object is unchanged.

import { createMemo, getOwner, runWithOwner, untrack, type Accessor } from 'solid-js';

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
 * The record `source` gives, as an object of the same fields, each read through its own memo,
 * made the first time the field is read (a field nobody reads costs nothing per snapshot) and
 * owned by the caller's owner. The fields are those of the record at the call.
 */
export function fieldMemos<T extends object>(source: Accessor<T>): T {
  const owner = getOwner();
  const view = {} as T;
  for (const key of Object.keys(untrack(source)) as (keyof T)[]) {
    let field: Accessor<T[keyof T]> | undefined;
    const memo = () => createMemo(() => source()[key], undefined, { equals: sameShallow });
    Object.defineProperty(view, key, { get: () => (field ??= runWithOwner(owner, memo) as Accessor<T[keyof T]>)(), enumerable: true });
  }
  return view;
}
