// "deck": the deck panel of deck `props.index` (1 by default) over the session, wrapped in its
// drop zone as the application frame wraps it; the window's own settings come from the store.

import { createSignal } from 'solid-js';
import type { MountContext } from '../harness';
import { DeckPanel } from '../../../src/ui/deck/DeckPanel';
import { DropZone } from '../../../src/ui/deck/DropZone';

export default function mount(ctx: MountContext) {
  const index = () => (ctx.props.index as number | undefined) ?? 1;
  const deck = () => ctx.session.decks[index() - 1]!;
  const [hover, setHover] = createSignal(false);
  const prop = <T,>(name: string) => ctx.props[name] as T | undefined;
  return (
    <DropZone
      label={`release to load → deck ${index()}`}
      showLabel={deck().snapshot().track !== null}
      dataDeck={deck().id}
      onHoverChange={(h) => {
        setHover(h);
        ctx.note('onHoverChange', h);
      }}
      onFiles={(files) => void ctx.session.drop(deck().id, files)}
    >
      <DeckPanel
        index={index()}
        deck={deck().snapshot()}
        status={deck().status()}
        actions={deck().actions}
        tempoRange={ctx.session.tempoRange(deck().id)}
        masterKey={deck().masterKey()}
        masterSet={deck().masterSet()}
        masterRef={deck().masterRef()}
        keyNotation={prop('keyNotation')}
        phaseMode={prop('phaseMode')}
        sections={prop('sections')}
        dragOver={prop<boolean>('dragOver') ?? hover()}
        alwaysAdvanced={prop('alwaysAdvanced')}
        inputSupported={prop<boolean>('inputSupported') ?? true}
        spectrum={ctx.session.deckSpectrum(deck().id)}
        onOpenFile={() => ctx.note('onOpenFile')}
      />
    </DropZone>
  );
}
