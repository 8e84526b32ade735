import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it } from 'vitest';
import { DjEngine } from '../../engine/engine';
import type { DeckActions } from '../../engine/session';
import { makeTrack, recordingBackend } from '../../engine/test-fixtures';
import type { LoadedTrack } from '../../engine/types';
import { ThemeProvider } from '../theme/ThemeProvider';
import { DeckPanel } from './DeckPanel';

/** A 120 BPM track with four sections of 8 s, all verses. */
function sectioned(): LoadedTrack {
  const t = makeTrack(32, 120);
  t.analysis!.sections = [0, 8, 16, 24].map((start) => ({ start, end: start + 8, kind: 'verse' as const, confidence: 1 }));
  return t;
}

/** Deck 1's panel over a real engine, following its snapshots as the views do. */
function panelOverEngine() {
  const b = recordingBackend(true);
  const engine = new DjEngine({ backend: b.backend, deckCount: 2 });
  engine.start();
  engine.loadTrack('deck-1', sectioned());
  engine.loadTrack('deck-2', makeTrack(32, 124));
  const [snapshot, setSnapshot] = createSignal(engine.snapshot(), { equals: false });
  engine.subscribe(setSnapshot);
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(
    () => (
      <ThemeProvider>
        <DeckPanel
          deck={snapshot().decks[0]!}
          actions={{} as DeckActions}
          tempoRange={8}
          masterSet={engine.master !== null}
          alwaysAdvanced
        />
      </ThemeProvider>
    ),
    root,
  );
  return { engine, root, dispose: () => (dispose(), root.remove()) };
}

describe('deck panel over the engine', () => {
  // Each edit lands in the deck's analysis or in the engine beside the deck's own snapshot; the
  // panel follows the fields it shows, so each must still reach the screen.
  it.each([
    ['a corrected tempo', (e: DjEngine) => e.setOriginalBpm('deck-1', 128), (r: HTMLElement) => r.querySelector('.dj-bpm__track')?.textContent, '128.00'],
    ['a section kind', (e: DjEngine) => e.setSectionKind('deck-1', 0, 'drop'), (r: HTMLElement) => r.querySelector('.dj-struct__cur')?.textContent, 'DROP'],
    ['another deck taking the lead', (e: DjEngine) => e.setMaster('deck-2'), (r: HTMLElement) => String(r.querySelector<HTMLButtonElement>('.dj-deck__sync')?.disabled), 'false'],
  ])('shows %s', (_, edit, shown, after) => {
    const { engine, root, dispose } = panelOverEngine();
    const before = shown(root);
    expect(before).not.toBe(after);
    edit(engine);
    expect(shown(root)).toBe(after);
    dispose();
  });
});
