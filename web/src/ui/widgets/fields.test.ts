import { createComputed, createRoot, createSignal } from 'solid-js';
import { describe, expect, it } from 'vitest';
import { fieldMemos, frameLater, sameShallow, settled } from './fields';

describe('fields of a snapshot', () => {
  const cues = [1, null];
  it.each([
    [1, 1, true],
    [NaN, NaN, true],
    [cues, cues, true],
    [[1, null], [1, null], true],
    [[1, null], [1, 2], false],
    [{ start: 1, end: 2 }, { start: 1, end: 2 }, true],
    [{ start: 1, end: 2 }, { start: 1 }, false],
    [{ a: cues }, { a: [1, null] }, false],
    [[1], { 0: 1 }, false],
    [null, {}, false],
  ])('%j and %j are the same: %s', (a, b, same) => expect(sameShallow(a, b)).toBe(same));

  it('runs a reader of a field again only when that field changed', () => {
    const analysis = { bpm: 120 };
    const [record, setRecord] = createSignal({ position: 0, track: { name: 'a', analysis }, loop: null as { start: number } | null });
    const runs = { position: 0, track: 0, loop: 0 };
    const dispose = createRoot((dispose) => {
      const view = fieldMemos(record);
      createComputed(() => (view.position, runs.position++));
      createComputed(() => (view.track, runs.track++));
      createComputed(() => (view.loop, runs.loop++));
      return dispose;
    });
    // Every snapshot is a new record with new objects in it.
    setRecord({ position: 1, track: { name: 'a', analysis }, loop: null });
    setRecord({ position: 2, track: { name: 'a', analysis }, loop: { start: 4 } });
    setRecord({ position: 2, track: { name: 'a', analysis: { ...analysis } }, loop: { start: 4 } });
    expect(runs).toEqual({ position: 3, track: 2, loop: 2 });
    dispose();
  });

  it('gives a field first read after some snapshots from the newest one', () => {
    const [record, setRecord] = createSignal({ position: 0, rate: 1 });
    createRoot((dispose) => {
      const view = fieldMemos(record);
      void view.position;
      setRecord({ position: 1, rate: 1.5 });
      expect([view.position, view.rate]).toEqual([1, 1.5]);
      setRecord({ position: 2, rate: 2 });
      expect([view.position, view.rate]).toEqual([2, 2]);
      dispose();
    });
  });

  it('runs a reader of a settled value again only when the value changed', () => {
    const [record, setRecord] = createSignal({ fx: { level: 0.5, decks: ['deck-1'] } });
    const seen: number[] = [];
    const dispose = createRoot((dispose) => {
      const fx = settled(() => record().fx);
      createComputed(() => seen.push(fx().level));
      return dispose;
    });
    setRecord({ fx: { level: 0.5, decks: record().fx.decks } });
    setRecord({ fx: { level: 0.7, decks: record().fx.decks } });
    setRecord({ fx: { level: 0.7, decks: ['deck-1'] } });
    expect(seen).toEqual([0.5, 0.7, 0.7]);
    dispose();
  });
});

describe('a value shown a frame later', () => {
  it('shows a change in the frame after the one it happened in, the newest of several, and nothing once disposed', () => {
    const queue: (() => void)[] = [];
    const frame = (callback: () => void) => {
      queue.push(callback);
      return () => {
        const at = queue.indexOf(callback);
        if (at >= 0) queue.splice(at, 1);
      };
    };
    const drawFrame = () => queue.splice(0).forEach((callback) => callback());
    const [count, setCount] = createSignal(0);
    const { shown, dispose } = createRoot((dispose) => ({ shown: frameLater(count, frame), dispose }));
    expect(shown()).toBe(0);
    setCount(1);
    drawFrame();
    expect(shown()).toBe(0);
    drawFrame();
    expect(shown()).toBe(1);
    setCount(2);
    drawFrame();
    setCount(3);
    drawFrame();
    expect(shown()).toBe(1);
    drawFrame();
    expect(shown()).toBe(3);
    setCount(4);
    dispose();
    drawFrame();
    drawFrame();
    expect(shown()).toBe(3);
    expect(queue).toHaveLength(0);
  });
});
