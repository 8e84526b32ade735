// "mixer": every deck's channel strip, the crossfader and the monitor section over the session;
// `props.monitor` says whether the monitor output counts as routed.

import type { MountContext } from '../harness';
import { Crossfader } from '../../../src/ui/mixer/Crossfader';
import { MixerChannels } from '../../../src/ui/mixer/MixerChannels';
import { MonitorSection } from '../../../src/ui/mixer/MonitorSection';

export default function mount(ctx: MountContext) {
  const s = ctx.session;
  const monitor = () => ctx.props.monitor === true;
  const rows = () => (s.decks.length > 2 ? '1fr 70px 1fr' : '1fr 70px');
  return (
    <div style={{ display: 'flex', 'flex-direction': 'column', gap: '10px' }}>
      <div
        class="app__mixer"
        style={{ width: `${(ctx.props.width as number | undefined) ?? 290}px`, height: `${(ctx.props.height as number | undefined) ?? 640}px`, 'grid-template-rows': rows() }}
      >
        <MixerChannels channels={s.decks.map((d) => ({ index: d.index, state: d.snapshot, actions: d.actions }))} monitorConfigured={monitor} />
        <div class="app__xfader">
          <Crossfader
            position={s.crossfadePosition}
            curve={() => s.snapshot().crossfade.curve}
            onChange={(p) => s.setCrossfadePosition(p)}
            deckCount={s.decks.length}
            side={(n) => s.crossfadeSides()[`deck-${n}`]}
            onAssign={(n, side) => s.assignCrossfade(n, side)}
          />
        </div>
      </div>
      <MonitorSection snapshot={s.snapshot} supported={monitor} onVolume={(v) => s.setMonitorVolume(v)} onCueMix={(m) => s.setMonitorCueMix(m)} />
    </div>
  );
}
