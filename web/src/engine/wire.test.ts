import { describe, expect, it } from 'vitest';
import { findNonFinite } from './wire';

describe('findNonFinite', () => {
  it.each([
    [{ seq: 1, value: 0.5 }, null],
    [{ seq: 1, nodeId: 'fx1', value: NaN }, 'value'],
    [{ spec: { nodes: [{ gain: 1 }, { gain: Infinity }] } }, 'spec.nodes[1].gain'],
    [{ grid: null, region: { start: 0, end: -Infinity } }, 'region.end'],
    [{ bins: new Float32Array([0, NaN]) }, 'bins[1]'],
    [{ bytes: new Uint8Array([1, 2]) }, null],
    [NaN, '(value)'],
    ['text', null],
  ])('%o → %j', (value, want) => {
    expect(findNonFinite(value)).toBe(want);
  });
});
