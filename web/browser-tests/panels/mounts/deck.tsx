// "deck": the deck panel of deck `props.index` (1 by default) over the session, with the
// window's own properties from the store.

import type { MountContext } from '../harness';
import { DeckPanel } from '../../../src/ui/deck/DeckPanel';

export default function mount(ctx: MountContext) {
  const index = () => (ctx.props.index as number | undefined) ?? 1;
  const deck = () => ctx.session.decks[index() - 1]!;
  return (
    <DeckPanel
      index={index()}
      deck={deck().snapshot()}
      status={deck().status()}
      actions={deck().actions}
      tempoRange={ctx.session.tempoRange(deck().id)}
      masterKey={deck().masterKey()}
      masterSet={deck().masterSet()}
      masterRef={deck().masterRef()}
      dragOver={ctx.props.dragOver as boolean | undefined}
      alwaysAdvanced={ctx.props.alwaysAdvanced as boolean | undefined}
      inputSupported={(ctx.props.inputSupported as boolean | undefined) ?? true}
      onOpenFile={() => ctx.note('onOpenFile')}
    />
  );
}
