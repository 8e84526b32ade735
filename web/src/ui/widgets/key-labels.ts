// Key texts in the four notations the user can choose, for the deck's key button and the wheel.

import { camelotCode, NOTE_NAMES, openKeyCode, type MusicalKey } from '../../engine/keys';
import type { KeyNotation } from '../../engine/settings';

const SOLFEGE = ['Do', 'Do#', 'Ré', 'Ré#', 'Mi', 'Fa', 'Fa#', 'Sol', 'Sol#', 'La', 'La#', 'Si'] as const;

/** The settings buttons' labels, in notation order. */
export const keyNotationLabels: Readonly<Record<KeyNotation, string>> = {
  letters: 'lettres',
  solfege: 'solfège',
  camelot: 'camelot',
  openkey: 'open key',
};

const mod12 = (n: number) => ((Math.trunc(n) % 12) + 12) % 12;

function noteName(root: number, notation: KeyNotation): string {
  return (notation === 'solfege' ? SOLFEGE : NOTE_NAMES)[mod12(root)] as string;
}

function code(key: MusicalKey, notation: KeyNotation): string | null {
  if (notation === 'camelot') return camelotCode(key);
  if (notation === 'openkey') return openKeyCode(key);
  return null;
}

/** The deck's key button: "Am", "Lam", "8A" or "1m". */
export function keyLabel(key: MusicalKey, notation: KeyNotation): string {
  return code(key, notation) ?? `${noteName(key.root, notation)}${key.minor ? 'm' : ''}`;
}

/** The outer ring's label for the major key on this root. */
export function wheelMajorLabel(root: number, notation: KeyNotation): string {
  return code({ root, minor: false }, notation) ?? noteName(root, notation);
}

/** The inner ring's label for the minor key on this root. */
export function wheelMinorLabel(root: number, notation: KeyNotation): string {
  return code({ root, minor: true }, notation) ?? `${noteName(root, notation)}m`;
}

/** The wheel's centre: the code, or the root's name alone ("A" for A minor). */
export function wheelCentreLabel(key: MusicalKey, notation: KeyNotation): string {
  return code(key, notation) ?? noteName(key.root, notation);
}
