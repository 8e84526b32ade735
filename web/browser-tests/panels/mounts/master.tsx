// "master": the master section over the session, fed by the native back end's master analyser.

import type { MountContext } from '../harness';
import { MasterSection } from '../../../src/ui/mixer/MasterSection';

export default function mount(ctx: MountContext) {
  const s = ctx.session;
  return (
    <div class="app__master" style={{ width: '900px' }}>
      <MasterSection snapshot={s.snapshot} onMasterGain={(g) => s.setMasterGain(g)} masterAnalyser={() => s.masterAnalyser()} />
    </div>
  );
}
