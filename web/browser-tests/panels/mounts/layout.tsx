// "layout": the application layout over the session, with the settings that shape it (mixer,
// effects, master); the mobile page starts at `props.page` and follows the layout's own changes,
// each noted as setMobilePage.

import { createEffect, createSignal, on } from 'solid-js';
import type { MountContext } from '../harness';
import { settings } from '../../../src/engine/settings';
import { AppLayout } from '../../../src/ui/app/AppLayout';
import type { MobilePage } from '../../../src/ui/app/pages';

export default function mount(ctx: MountContext) {
  const store = settings();
  createEffect(() => {
    store.mixerVisible.set((ctx.props.mixer as boolean | undefined) ?? true);
    store.fxVisible.set((ctx.props.fx as boolean | undefined) ?? true);
    store.masterVisible.set((ctx.props.master as boolean | undefined) ?? true);
  });
  const [page, setPage] = createSignal<MobilePage>('t1');
  createEffect(on(() => ctx.props.page as MobilePage | undefined, (p) => p && setPage(p)));
  return (
    <AppLayout
      session={ctx.session}
      dragDeck={(ctx.props.dragDeck as string | undefined) ?? null}
      mobilePage={page()}
      setMobilePage={(p) => {
        ctx.note('setMobilePage', p);
        setPage(p);
      }}
      onOpenFile={(index) => ctx.note('onOpenFile', index)}
    />
  );
}
