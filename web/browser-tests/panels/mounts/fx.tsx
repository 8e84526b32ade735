// "fx": effect unit `props.index` (0 by default) over the session.

import type { MountContext } from '../harness';
import { FxPanel } from '../../../src/ui/mixer/FxPanel';

export default function mount(ctx: MountContext) {
  const s = ctx.session;
  const index = ((ctx.props.index as number | undefined) ?? 0) as 0 | 1;
  return (
    <FxPanel
      index={index}
      fx={() => s.fx(index)}
      deckCount={s.decks.length}
      monitorConfigured={() => ctx.props.monitor === true}
      setFxEffect={(i, e) => s.setFxEffect(i, e)}
      setFxPre={(i, on) => s.setFxPre(i, on)}
      setFxLevel={(i, l) => s.setFxLevel(i, l)}
      setFxOn={(i, on) => s.setFxOn(i, on)}
      setFxParam={(i, k, p) => s.setFxParam(i, k, p)}
      fxButton={(i, n) => s.fxButton(i, n)}
      setFxCue={(i, on) => s.setFxCue(i, on)}
      setFxDeck={(i, n, on) => s.setFxDeck(i, n, on)}
    />
  );
}
