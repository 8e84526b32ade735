import { describe, expect, it } from 'vitest';
import { cellPhase, foldBpm, nearestBeat, nextBeat, nextGridLine, phaseWithinList } from './grid';

describe('foldBpm', () => {
  it.each([
    [45, [60, 180], 90],
    [400, [60, 180], 100],
    [160, [100, 150], 80], // a range narrower than an octave leaves it outside
    [120, [60, 180], 120],
    [1, [60, 180], 64], // at most 8 doublings: 256 is then halved twice to 64
    [0.001, [60, 180], 0.256], // 8 doublings are not enough
    [1e9, [60, 180], 1e9 / 65536], // halving stops after 16 steps
    [0, [60, 180], 0],
    [-120, [60, 180], -120],
    [NaN, [60, 180], NaN],
    [Infinity, [60, 180], Infinity],
    [45, [0, 180], 45],
    [45, [180, 60], 45],
  ] as const)('foldBpm(%s, %j) = %s', (bpm, range, want) => {
    const got = foldBpm(bpm, range);
    if (Number.isFinite(want)) expect(got).toBeCloseTo(want, 9);
    else expect(got).toBe(want);
  });
});

describe('grid searches', () => {
  const grid = [1, 2, 3, 4];

  it.each([
    [1.5, [1, 2], 1], // tie: the lower neighbour wins
    [1.50001, [1, 2], 2],
    [0, grid, 1],
    [9, grid, 4],
    [2.4, grid, 2],
    [2.6, grid, 3],
    [7, [], 7],
  ] as const)('nearestBeat(%s, %j) = %s', (t, list, want) => {
    expect(nearestBeat(t, list)).toBe(want);
  });

  it.each([
    [2, [1, 2], null],
    [0, grid, 1],
    [1, grid, 2], // strictly after
    [2.5, grid, 3],
    [3.999, grid, 4],
    [4, grid, null],
    [0, [], null],
    [2, [1, 2, 2, 3], 3],
  ] as const)('nextBeat(%s, %j) = %s', (t, list, want) => {
    expect(nextBeat(t, list)).toBe(want);
  });

  it('tells the phase within the cell that holds t', () => {
    expect(phaseWithinList(2.25, grid)).toEqual({ phase: 0.25, cell: 1 });
    expect(phaseWithinList(1, grid)).toEqual({ phase: 0, cell: 1 });
    expect(phaseWithinList(4, grid)).toBeNull();
    expect(phaseWithinList(0.5, grid)).toBeNull();
    expect(phaseWithinList(1, [1])).toBeNull();
    expect(phaseWithinList(1.5, [1, 3])).toEqual({ phase: 0.25, cell: 2 });
  });
});

describe('nextGridLine', () => {
  const lines = [1, 2, 3, 4];
  it.each([
    [0, 1],
    [1, 1], // at or after: a line at t is the next line
    [1.0001, 2],
    [3.5, 4],
    [4, 4],
    [9, 4], // every line lies before t: the last one
  ] as const)('nextGridLine([1..4], %s) = %s', (t, want) => {
    expect(nextGridLine(lines, t)).toBe(want);
  });

  it('has no line in an empty list and finds the first of repeated lines', () => {
    expect(nextGridLine([], 3)).toBeNull();
    expect(nextGridLine([0.5], -2)).toBe(0.5);
    expect(nextGridLine([1, 2, 2, 3], 1.5)).toBe(2);
  });
});

describe('cellPhase', () => {
  it.each([
    [10, 1, 0.5, 0],
    [0.6, 1, 0.5, 0.2], // up to one cell before the start still has a phase
    [0.5, 1, 0.5, 0], // exactly one cell before
    [0.4, 1, 0.5, null],
    [1.25, 1, 0.5, 0.5],
    [3, 1, 0, null],
    [3, 1, -1, null],
    [-0.1, 0, 1, null],
    [NaN, 0, 1, null],
    [2, NaN, 1, null],
    [2, 0, NaN, null],
  ] as const)('cellPhase(%s, %s, %s) = %s', (position, start, cell, want) => {
    const got = cellPhase(position, start, cell);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 12);
  });

  it('stays below 1 where rounding meets the cell edge', () => {
    const outside: number[] = [];
    for (let k = 1; k < 2000; k += 1) {
      const cell = 60 / (90 + k / 17);
      const got = cellPhase(k * cell - 1e-13, 0, cell) as number;
      if (!(got >= 0 && got < 1)) outside.push(k);
    }
    expect(outside).toEqual([]);
  });
});
