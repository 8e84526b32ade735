import { createRenderEffect, createRoot, createSignal } from 'solid-js';
import { describe, expect, it } from 'vitest';
import { DjEngine, type DeckSnapshot } from '../../engine/engine';
import { makeTrack, recordingBackend } from '../../engine/test-fixtures';
import { createDeckFields } from './deck-fields';

/**
 * A deck with a track and a loop, the fields over its snapshots and, per field, what an effect
 * reading it saw; `publish` hands the view the engine's next snapshot.
 */
function fieldsOverEngine() {
  const engine = new DjEngine({ backend: recordingBackend(true).backend, deckCount: 2 });
  engine.start();
  engine.loadTrack('deck-1', makeTrack(60, 120));
  engine.setLoop('deck-1', { start: 4, end: 6 });
  const snap = (): DeckSnapshot => engine.deckSnapshot(engine.getDeck('deck-1'));
  return createRoot((dispose) => {
    const [source, setSource] = createSignal(snap());
    const fields = createDeckFields(source);
    const seen = new Map<string, unknown[]>();
    for (const key of Object.keys(fields) as (keyof DeckSnapshot)[])
      createRenderEffect(() => {
        const value = fields[key];
        seen.set(key, [...(seen.get(key) ?? []), value]);
      });
    return { engine, source, seen, dispose, publish: () => setSource(snap()) };
  });
}

describe('deck fields', () => {
  it('a snapshot rebuilt with nothing changed re-runs nothing that reads a field', () => {
    const { publish, source, seen, dispose } = fieldsOverEngine();
    publish();
    publish();
    expect(seen.size).toBe(Object.keys(source()).length);
    expect([...seen].filter(([, values]) => values.length !== 1).map(([key]) => key)).toEqual([]);
    dispose();
  });

  it.each([
    ['track', (e: DjEngine) => e.loadTrack('deck-1', makeTrack(90, 128))],
    ['loop', (e: DjEngine) => e.setLoop('deck-1', { start: 4, end: 8 })],
    ['loop', (e: DjEngine) => e.setLoop('deck-1', null)],
    ['eq', (e: DjEngine) => e.getDeck('deck-1').setEq('low', -6)],
    ['filter', (e: DjEngine) => e.getDeck('deck-1').setFilter({ dj: 0.3 })],
    ['keyShift', (e: DjEngine) => e.shiftKey('deck-1', 1)],
  ] as const)('a change of %s reaches what reads it, with the new value', (key, change) => {
    const { engine, publish, source, seen, dispose } = fieldsOverEngine();
    change(engine);
    publish();
    expect(seen.get(key)).toHaveLength(2);
    expect(seen.get(key)?.[1]).toEqual(source()[key]);
    dispose();
  });
});
