// Musical keys: names, Camelot and Open Key codes, parsing, transposition and harmonic relations.

export interface MusicalKey {
  /** Pitch class 0–11, 0 = C. */
  root: number;
  minor: boolean;
}

/** Note names by pitch class; only sharps are used. */
export const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'] as const;

/** Major roots in circle-of-fifths order (the key wheel's order). */
export const CIRCLE_OF_FIFTHS = [0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5] as const;

/** The minor root paired with a major root on the key wheel. */
export function wheelMinorRoot(majorRoot: number): number {
  return mod12(majorRoot + 9);
}

/** Camelot numbers of the major keys, by root. */
const CAMELOT_MAJOR = [8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1] as const;

export type KeyRelation = 'same' | 'relative' | 'step' | 'l' | '';

/** The key wheel's legend for each relation. */
export const KEY_RELATION_LEGEND: Record<Exclude<KeyRelation, ''>, string> = {
  same: 'same key',
  step: '±1 (4th/5th)',
  relative: 'A↔B relative',
  l: '±1 + A↔B (L)',
};

function mod12(n: number): number {
  return ((Math.trunc(n) % 12) + 12) % 12;
}

export function camelotNumber(key: MusicalKey): number {
  const root = key.minor ? mod12(key.root + 3) : mod12(key.root);
  return CAMELOT_MAJOR[root] ?? 8;
}

export function camelotCode(key: MusicalKey): string {
  return `${camelotNumber(key)}${key.minor ? 'A' : 'B'}`;
}

export function openKeyCode(key: MusicalKey): string {
  const n = ((camelotNumber(key) - 8 + 12) % 12) + 1;
  return `${n}${key.minor ? 'm' : 'd'}`;
}

export function keyName(key: MusicalKey): string {
  return `${NOTE_NAMES[mod12(key.root)]} ${key.minor ? 'min' : 'maj'}`;
}

const KEY_PATTERN = /^(\S+)\s+(maj|min)$/i;

/** "C# min", "F maj" … (case-insensitive); anything else gives null. */
export function parseKey(text: unknown): MusicalKey | null {
  if (typeof text !== 'string') return null;
  const m = KEY_PATTERN.exec(text.trim());
  if (!m) return null;
  const note = (m[1] ?? '').toUpperCase();
  const root = (NOTE_NAMES as readonly string[]).indexOf(note);
  if (root < 0) return null;
  return { root, minor: (m[2] ?? '').toLowerCase() === 'min' };
}

export function transposeKey(key: MusicalKey, semitones: number): MusicalKey {
  return { root: mod12(key.root + semitones), minor: key.minor };
}

/** The shortest shift from one root to another, −5…+6 semitones (a tritone is +6). */
export function semitoneShift(fromRoot: number, toRoot: number): number {
  const d = mod12(toRoot - fromRoot);
  return d > 6 ? d - 12 : d;
}

export function keyRelation(a: MusicalKey, b: MusicalKey): KeyRelation {
  const na = camelotNumber(a);
  const nb = camelotNumber(b);
  const sameMode = a.minor === b.minor;
  if (na === nb) return sameMode ? 'same' : 'relative';
  let d = Math.abs(na - nb) % 12;
  if (d > 6) d = 12 - d;
  if (d === 1) return sameMode ? 'step' : 'l';
  return '';
}
