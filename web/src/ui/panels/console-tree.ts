// The engine console's diff and tree: which paths changed between two snapshots, and the lines
// that print a snapshot's decks, master and master key with those changes marked. The diff walks
// both values once, without copies.

type Plain = Record<string, unknown>;

const isFloatArray = (v: unknown): v is Float32Array => v instanceof Float32Array;

function isPlainObject(v: unknown): v is Plain {
  if (typeof v !== 'object' || v === null || Array.isArray(v) || ArrayBuffer.isView(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

const join = (path: string, key: string) => (path === '' ? key : `${path}.${key}`);

/** Adds to `out` every path at which `a` and `b` differ. */
export function changedPaths(a: unknown, b: unknown, path = '', out: Set<string> = new Set()): Set<string> {
  if (a === b) return out;
  if (Array.isArray(a) && Array.isArray(b)) {
    const n = Math.max(a.length, b.length);
    for (let i = 0; i < n; i += 1) changedPaths(a[i], b[i], `${path}[${i}]`, out);
    return out;
  }
  if (isPlainObject(a) && isPlainObject(b)) {
    for (const key of Object.keys(a)) changedPaths(a[key], b[key], join(path, key), out);
    for (const key of Object.keys(b)) if (!(key in a)) out.add(join(path, key));
    return out;
  }
  out.add(path);
  return out;
}

/** The path that encloses this one ("decks[0].loop" → "decks[0]" → "decks"), or null at the top. */
export function parentPath(path: string): string | null {
  const m = /^(.*)(\.[^.[\]]+|\[\d+\])$/.exec(path);
  return m && m[1] !== '' ? (m[1] as string) : null;
}

function isChanged(path: string, changed: ReadonlySet<string>): boolean {
  for (let p: string | null = path; p !== null; p = parentPath(p)) if (changed.has(p)) return true;
  return false;
}

function numberText(n: number): string {
  return Number.isInteger(n) ? String(n) : String(Math.round(n * 1e4) / 1e4);
}

/** The one-line text of a leaf, or null when the value is not a leaf. */
function leafText(v: unknown): string | null {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'string') return `"${v}"`;
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return numberText(v);
  if (isFloatArray(v)) return `<Float32Array(${v.length})>`;
  if (Array.isArray(v)) {
    if (v.length === 0) return '[]';
    const numbers = v.every((x) => typeof x === 'number');
    const floats = v.every(isFloatArray);
    if (numbers) return `<${v.length} numbers>`;
    if (floats) return `<${v.length}×Float32Array>`;
    if (v.every((x) => typeof x === 'number' || isFloatArray(x))) return `<${v.length} items>`;
    return null;
  }
  if (!isPlainObject(v)) return '<object>';
  return null;
}

const SMALL_OBJECT_KEYS = 4;

export interface ConsoleLine {
  path: string;
  depth: number;
  label: string;
  value: string;
  changed: boolean;
}

function walk(v: unknown, path: string, label: string, depth: number, changed: ReadonlySet<string>, out: ConsoleLine[]): void {
  const line = (value: string, text = label): void => {
    out.push({ path, depth, label: text, value, changed: isChanged(path, changed) });
  };
  const leaf = leafText(v);
  if (leaf !== null) return line(leaf);
  if (Array.isArray(v)) {
    line('', `${label} (${v.length})`);
    v.forEach((x, i) => walk(x, `${path}[${i}]`, `[${i}]`, depth + 1, changed, out));
    return;
  }
  const obj = v as Plain;
  const keys = Object.keys(obj);
  const texts = keys.map((k) => leafText(obj[k]));
  if (keys.length <= SMALL_OBJECT_KEYS && texts.every((t) => t !== null)) {
    // The members have no lines of their own: a changed member marks the object's line.
    const memberChanged = keys.some((k) => changed.has(join(path, k)));
    out.push({ path, depth, label, value: `{ ${keys.map((k, i) => `${k}: ${texts[i]}`).join(', ')} }`, changed: memberChanged || isChanged(path, changed) });
    return;
  }
  line('');
  for (const k of keys) walk(obj[k], join(path, k), k, depth + 1, changed, out);
}

export interface ConsoleSnapshot {
  decks: unknown;
  master: unknown;
  masterKey: unknown;
}

/** The tree of the snapshot's decks, master and master key, one line per node. */
export function consoleLines(snapshot: ConsoleSnapshot, changed: ReadonlySet<string>): ConsoleLine[] {
  const out: ConsoleLine[] = [];
  walk(snapshot.decks, 'decks', 'decks', 0, changed, out);
  walk(snapshot.master, 'master', 'master', 0, changed, out);
  walk(snapshot.masterKey, 'masterKey', 'masterKey', 0, changed, out);
  return out;
}

const ROOTS = ['decks', 'master', 'masterKey'] as const;

/** Shortest time between two recomputations of the display. */
export const CONSOLE_REFRESH_MS = 100;

export interface ConsoleDisplay {
  emits: number;
  /** Smoothed snapshots per second, or null before the second snapshot. */
  rate: number | null;
  lines: ConsoleLine[];
}

/** Counts snapshots, smooths their rate and recomputes the display at most every 100 ms. */
export class ConsoleState {
  emits = 0;
  rate: number | null = null;
  #lastAt: number | null = null;
  #shownAt = -Infinity;
  #shown: ConsoleSnapshot | null = null;

  /** The new display, or null when the previous one stays. `now` is in milliseconds. */
  push(snapshot: ConsoleSnapshot, now: number): ConsoleDisplay | null {
    this.emits += 1;
    if (this.#lastAt !== null && now > this.#lastAt) {
      const instant = 1000 / (now - this.#lastAt);
      this.rate = this.rate === null ? instant : 0.9 * this.rate + 0.1 * instant;
    }
    this.#lastAt = now;
    if (now - this.#shownAt < CONSOLE_REFRESH_MS) return null;
    const changed = new Set<string>();
    const shown = this.#shown;
    if (shown) for (const key of ROOTS) changedPaths(shown[key], snapshot[key], key, changed);
    this.#shown = snapshot;
    this.#shownAt = now;
    return { emits: this.emits, rate: this.rate, lines: consoleLines(snapshot, changed) };
  }
}
