import { describe, expect, it } from 'vitest';
import {
  camelotCode,
  camelotNumber,
  CIRCLE_OF_FIFTHS,
  keyName,
  keyRelation,
  openKeyCode,
  parseKey,
  semitoneShift,
  transposeKey,
  wheelMinorRoot,
  type MusicalKey,
} from './keys';

const maj = (root: number): MusicalKey => ({ root, minor: false });
const min = (root: number): MusicalKey => ({ root, minor: true });

describe('key codes', () => {
  // Every key against the Camelot wheel: (key, Camelot, Open Key, name).
  it.each([
    [maj(0), '8B', '1d', 'C maj'],
    [min(9), '8A', '1m', 'A min'],
    [maj(7), '9B', '2d', 'G maj'],
    [min(4), '9A', '2m', 'E min'],
    [maj(2), '10B', '3d', 'D maj'],
    [maj(11), '1B', '6d', 'B maj'],
    [min(8), '1A', '6m', 'G# min'],
    [maj(5), '7B', '12d', 'F maj'],
    [min(6), '11A', '4m', 'F# min'],
    [maj(4), '12B', '5d', 'E maj'],
    [min(1), '12A', '5m', 'C# min'],
  ])('%o is %s / %s / %s', (key, camelot, openKey, name) => {
    expect(camelotCode(key)).toBe(camelot);
    expect(openKeyCode(key)).toBe(openKey);
    expect(keyName(key)).toBe(name);
  });

  it('reduces roots mod 12, negatives included', () => {
    expect(camelotNumber(maj(12))).toBe(8);
    expect(camelotNumber(maj(-5))).toBe(camelotNumber(maj(7)));
    expect(camelotNumber(min(-3))).toBe(8);
  });

  it('gives every major key a distinct Camelot number along the circle of fifths', () => {
    const numbers = CIRCLE_OF_FIFTHS.map((r) => camelotNumber(maj(r)));
    expect(numbers).toEqual([8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7]);
    // The wheel's minor partner is the relative minor: same number, mode A.
    for (const r of CIRCLE_OF_FIFTHS) expect(camelotNumber(min(wheelMinorRoot(r)))).toBe(camelotNumber(maj(r)));
  });
});

describe('parseKey', () => {
  it.each([
    ['  F# min  ', min(6)],
    ['c# MIN', min(1)],
    ['A maj', maj(9)],
    ['B\tmin', min(11)],
    ['Gb maj', null],
    ['Db maj', null],
    ['C major', null],
    ['?', null],
    ['', null],
    ['H maj', null],
    [42, null],
    [null, null],
  ])('%j → %o', (text, want) => {
    expect(parseKey(text)).toEqual(want);
  });
});

describe('transposition and relations', () => {
  it('transposes within 0..11', () => {
    expect(transposeKey(maj(11), 2)).toEqual(maj(1));
    expect(transposeKey(min(1), -3)).toEqual(min(10));
    expect(transposeKey(maj(0), -12)).toEqual(maj(0));
  });

  it.each([
    [0, 6, 6],
    [0, 7, -5],
    [11, 0, 1],
    [0, 0, 0],
    [5, 0, -5],
    [3, 2, -1],
  ])('semitoneShift(%i, %i) = %i', (a, b, want) => {
    expect(semitoneShift(a, b)).toBe(want);
  });

  it.each([
    [maj(0), maj(7), 'step'],
    [maj(0), maj(5), 'step'],
    [maj(0), min(9), 'relative'],
    [maj(0), maj(0), 'same'],
    [maj(0), min(4), 'l'],
    [maj(0), maj(2), ''],
    // 12B and 1B are neighbours on the wheel.
    [maj(4), maj(11), 'step'],
  ])('keyRelation(%o, %o) = %j', (a, b, want) => {
    expect(keyRelation(a, b)).toBe(want);
  });
});
