// "update": the update dialog over an update service whose updater is a fake the test drives
// (`window.updater`: the release a check finds, failures, download events), wired as the
// application root wires it; dismissing closes the dialog, `props.open` opens it again.

import { Show, createEffect, createSignal, on } from 'solid-js';
import type { DownloadEvent } from '@morva/shell/updater';
import type { MountContext } from '../harness';
import type { Release } from '../../../src/ui/dialogs/release-notes';
import { UpdateDialog } from '../../../src/ui/update/UpdateDialog';
import { createUpdateService } from '../../../src/ui/update/service';

const updater = {
  release: null as { version: string; body: string | null } | null,
  checkError: null as string | null,
  emit: (_e: DownloadEvent) => {},
  finish: () => {},
  fail: (_error: string) => {},
  relaunches: 0,
};

const service = createUpdateService({
  desktop: () => true,
  getVersion: async () => '0.5.0',
  async check() {
    if (updater.checkError) throw updater.checkError;
    const r = updater.release;
    if (!r) return null;
    return {
      version: r.version,
      date: '2026-12-01',
      body: r.body,
      downloadAndInstall: (onEvent) =>
        new Promise<void>((resolve, reject) => {
          updater.emit = onEvent;
          updater.finish = resolve;
          updater.fail = reject;
        }),
    };
  },
  relaunch: async () => void (updater.relaunches += 1),
  storage: () => null,
  logActivity: () => {},
});

declare global {
  interface Window {
    updater: typeof updater & { service: typeof service };
  }
}
window.updater = Object.assign(updater, { service });

export default function mount(ctx: MountContext) {
  const [open, setOpen] = createSignal(true);
  createEffect(on(() => ctx.props.open, (v) => v && setOpen(true), { defer: true }));
  return (
    <Show when={open()}>
      <UpdateDialog
        updateState={service.state}
        updateInfo={service.info}
        updateProgress={service.progress}
        onDownload={() => service.downloadUpdate()}
        onRelaunch={() => service.relaunchIntoUpdate()}
        onRetry={() => service.checkForUpdate('manual')}
        onDismiss={() => {
          ctx.note('dismiss');
          service.dismissUpdatePrompt();
          setOpen(false);
        }}
        onIgnoreVersion={(v) => {
          ctx.note('ignore', v);
          service.ignoreVersion(v);
          setOpen(false);
        }}
        whatsNew={ctx.props.whatsNew as Release[] | undefined}
      />
    </Show>
  );
}
