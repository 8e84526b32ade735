import { describe, expect, it } from 'vitest';
import { foldBpm, nearestBeat, nextBeat, phaseWithinList } from './grid';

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
