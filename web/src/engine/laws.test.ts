import { describe, expect, it } from 'vitest';
import {
  clamp,
  clamp01,
  dbToGain,
  djFilter,
  GAIN_CEILING,
  gainToDb,
  makeScale,
  roundHalfAway,
  scaleToPosition,
  scaleToValue,
} from './laws';

describe('clamps', () => {
  it.each([
    [5, 0, 1, 1],
    [-5, 0, 1, 0],
    [0.25, 0, 1, 0.25],
    [Infinity, 0, 1, 1],
    [-Infinity, 0, 1, 0],
    // NaN would become JSON null on the wire: it comes out as the lower bound.
    [NaN, 0.5, 2, 0.5],
  ])('clamp(%s, %s, %s) = %s', (v, lo, hi, want) => {
    expect(clamp(v, lo, hi)).toBe(want);
  });

  it('clamp01 never returns NaN', () => {
    expect(clamp01(NaN)).toBe(0);
  });

  it('rounds halves away from zero', () => {
    expect([2.5, -2.5, 0.4, -0.6].map(roundHalfAway)).toEqual([3, -3, 0, -1]);
  });
});

describe('decibels', () => {
  it('maps silence to -80 dB and back', () => {
    expect(gainToDb(0)).toBe(-80);
    expect(gainToDb(-1)).toBe(-80);
    expect(gainToDb(1)).toBe(0);
    expect(dbToGain(-80)).toBeCloseTo(1e-4, 12);
    expect(GAIN_CEILING).toBeCloseTo(3.16228, 5);
    expect(gainToDb(GAIN_CEILING)).toBeCloseTo(10, 12);
  });
});

describe('value scales', () => {
  const gainScale = makeScale(0, GAIN_CEILING, { center: 1, space: 'db' });

  it('builds the scale kinds', () => {
    expect(makeScale(0, 1, { center: 0 })).toEqual({ kind: 'linear', min: 0, max: 1 });
    expect(makeScale(0, 1, { center: 1 })).toEqual({ kind: 'linear', min: 0, max: 1 });
    expect(makeScale(5, 5, 'linear')).toEqual({ kind: 'linear', min: 5, max: 6 });
    expect(makeScale(0, 100, 'log')).toEqual({ kind: 'log', min: 1e-9, max: 100 });
    expect(makeScale(0, 10, { center: 20 })).toEqual({ kind: 'linear', min: 0, max: 10 });
    expect(makeScale(0, 10, { center: 2 })).toEqual({ kind: 'pw', min: 0, max: 10, center: 2, db: false });
    expect(gainScale).toMatchObject({ kind: 'pw', center: 1, db: true });
  });

  it('maps a decibel gain scale through its centre', () => {
    expect(scaleToValue(gainScale, 0)).toBeCloseTo(0.0001, 12);
    expect(scaleToValue(gainScale, 0.5)).toBeCloseTo(1, 12);
    expect(scaleToValue(gainScale, 1)).toBeCloseTo(3.1623, 4);
    expect(scaleToPosition(gainScale, 0)).toBe(0);
    expect(scaleToPosition(gainScale, 1)).toBeCloseTo(0.5, 12);
    expect(scaleToPosition(gainScale, GAIN_CEILING)).toBe(1);
    // -40 dB lies halfway between -80 dB and 0 dB on the lower half.
    expect(scaleToPosition(gainScale, dbToGain(-40))).toBeCloseTo(0.25, 12);
  });

  it.each([
    ['linear', makeScale(-1, 1), [0, 0.25, 1], [-1, -0.5, 1]],
    ['log', makeScale(20, 20000, 'log'), [0, 0.5, 1], [20, Math.sqrt(20 * 20000), 20000]],
    ['pw', makeScale(0, 10, { center: 2 }), [0, 0.25, 0.5, 0.75, 1], [0, 1, 2, 6, 10]],
  ] as const)('%s scale round-trips', (_, scale, positions, values) => {
    positions.forEach((p, i) => {
      expect(scaleToValue(scale, p)).toBeCloseTo(values[i] as number, 9);
      expect(scaleToPosition(scale, values[i] as number)).toBeCloseTo(p, 9);
    });
  });

  it('clamps positions and values to the scale', () => {
    const s = makeScale(0, 10);
    expect(scaleToValue(s, 2)).toBe(10);
    expect(scaleToValue(s, -1)).toBe(0);
    expect(scaleToValue(s, NaN)).toBe(0);
    expect(scaleToPosition(s, 20)).toBe(1);
    expect(scaleToPosition(makeScale(20, 20000, 'log'), 1)).toBe(0);
  });
});

describe('DJ filter', () => {
  it.each([
    [0, 'lowpass', 40],
    [0.25, 'lowpass', 18000 * Math.pow(40 / 18000, 0.5)],
    [0.5, 'lowpass', 18000],
    [0.5000001, 'highpass', 40],
    [0.75, 'highpass', 40 * Math.pow(18000 / 40, 0.5)],
    [1, 'highpass', 18000],
    [NaN, 'lowpass', 40],
  ] as const)('position %s gives %s at %s Hz', (x, type, hz) => {
    const f = djFilter(x);
    expect(f.type).toBe(type);
    expect(f.frequency).toBeCloseTo(hz, 1);
  });
});
