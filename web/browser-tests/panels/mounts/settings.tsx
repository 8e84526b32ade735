// "settings": the settings dialog over the session. Values come from the property store (the
// window keeps them in its settings store); a route goes to the session's engine as the window
// sends it and is stored only when the engine takes it. `props.confirm` stacks a confirmation
// over the dialog, as the deck-count rebuild does.

import { Show } from 'solid-js';
import type { MountContext } from '../harness';
import { toMixerRoute, type StoredRoute } from '../../../src/engine/settings';
import { ConfirmModal } from '../../../src/ui/dialogs/ConfirmModal';
import { SettingsDialog, type SettingsPageId, type UpdateState } from '../../../src/ui/settings/SettingsDialog';

type Routes = Record<string, StoredRoute>;

export default function mount(ctx: MountContext) {
  const s = ctx.session;
  const p = ctx.props;
  const value = <T,>(key: string, fallback: T) => () => (p[key] as T | undefined) ?? fallback;
  const routes = value<Routes>('routes', {});
  const onIORoute = (anchor: string, change: Partial<StoredRoute>) => {
    const merged = { device: 'default', left: 0, right: 1, ...routes()[anchor], ...change };
    ctx.note('onIORoute', anchor, change);
    const result = s.engine.setIORoute(anchor, toMixerRoute(merged));
    if (result.ok) ctx.note('stored', anchor, merged);
    return result.ok;
  };
  return (
    <>
      <SettingsDialog
        onClose={() => ctx.note('onClose')}
        initialPage={p.page as SettingsPageId | undefined}
        notation={value('notation', 'camelot')}
        onNotation={(v) => ctx.note('onNotation', v)}
        phaseMode={value('phaseMode', 'bar')}
        onPhaseMode={(v) => ctx.note('onPhaseMode', v)}
        structureLabels={value('structureLabels', 0.5)}
        onStructureLabels={(v) => ctx.note('onStructureLabels', v)}
        waveform={value('waveform', 'rgb')}
        mixer={value('mixer', true)}
        fxVisible={value('fxVisible', true)}
        masterVisible={value('masterVisible', true)}
        outputs={value('outputs', [])}
        inputDevices={value('inputs', [])}
        ioRoutes={routes}
        onIoDevice={(id) => ctx.note('onIoDevice', id)}
        bufferSupported={value('bufferSupported', true)}
        nativeLatency={value('latency', null)}
        nativeBuffer={value('buffer', null)}
        onNativeBuffer={(f) => ctx.note('onNativeBuffer', f)}
        ioDesktop={value('desktop', true)}
        deckCount={value('deckCount', 2)}
        ioLastError={s.ioLastError}
        onIORoute={onIORoute}
        micPermission={value('mic', null)}
        outputsMasked={value('masked', false)}
        requestDeviceLabels={() => ctx.note('requestDeviceLabels')}
        onDeckCount={(n) => ctx.note('onDeckCount', n)}
        bpmRange={value<[number, number]>('bpmRange', [60, 180])}
        onBpmRange={(r) => ctx.note('onBpmRange', r)}
        syncScope={value('syncScope', 'beats')}
        onSyncScope={(v) => ctx.note('onSyncScope', v)}
        crossfadeCurve={value('curve', 'constantPower')}
        eqBands={value('bands', 3)}
        appVersion={value('version', '')}
        updateState={value<UpdateState>('update', 'disabled')}
        updateInfo={value('updateInfo', null)}
        updateProgress={value('progress', 0)}
        onCheckForUpdate={() => ctx.note('onCheckForUpdate')}
        updateCheck={value('updateCheck', true)}
      />
      <Show when={p.confirm === true}>
        <ConfirmModal title="Rebuild" message="Rebuild the decks?" confirmLabel="Rebuild" onConfirm={() => ctx.note('confirm')} onCancel={() => ctx.note('cancelConfirm')} />
      </Show>
    </>
  );
}
