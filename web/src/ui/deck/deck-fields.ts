// A deck snapshot as one reactive value per field. The engine builds each snapshot afresh (its
// track, loop, EQ and filter records are new objects every time), so a view that reads the whole
// snapshot re-runs everything it derives on every telemetry event. Each field here is a memo that
// keeps its value while the new one is equal, so what depends on slowly changing fields (the
// track's analysis, the cues, the loop) runs again only when they change.

import { createMemo, untrack, type Accessor } from 'solid-js';
import type { DeckSnapshot } from '../../engine/engine';

type Equals = (a: unknown, b: unknown) => boolean;

/** Equal records: the same keys holding identical values. */
function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => (a as Record<string, unknown>)[k] === (b as Record<string, unknown>)[k]);
}

const identical: Equals = (a, b) => a === b;

/** The fields rebuilt as new records in every snapshot; the others are values or kept objects. */
const FIELD_EQUALS: Partial<Record<keyof DeckSnapshot, Equals>> = {
  track: sameRecord,
  loop: sameRecord,
  eq: sameRecord,
  filter: sameRecord,
  effectiveKey: sameRecord,
};

/** The deck snapshot `source` as an object whose fields read their own memos. */
export function createDeckFields(source: Accessor<DeckSnapshot>): DeckSnapshot {
  const fields = {} as DeckSnapshot;
  for (const key of Object.keys(untrack(source)) as (keyof DeckSnapshot)[]) {
    const value = createMemo(() => source()[key], undefined, { equals: FIELD_EQUALS[key] ?? identical });
    Object.defineProperty(fields, key, { get: value, enumerable: true });
  }
  return fields;
}
