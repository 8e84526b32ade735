// The update dialog: a found release with its notes, the download's progress, the installed
// release waiting for a restart, a failed check or download; or, after an update, "What's new".
// Every form can be dismissed, the download included: a stalled transfer must not hold the user
// in a modal (its progress stays on the settings' about page).

import { Match, Show, Switch } from 'solid-js';
import { Modal } from '../dialogs/Modal';
import { WhatsNewDialog } from '../dialogs/WhatsNewDialog';
import type { Release } from '../dialogs/release-notes';
import { Button } from '../widgets/Button';
import type { UpdateInfo, UpdateState } from './service';
import './update.css';

export interface UpdateDialogProps {
  updateState?: () => UpdateState;
  updateInfo: () => UpdateInfo | null;
  updateProgress: () => number | null;
  onDownload: () => void;
  onRelaunch: () => void;
  onRetry: () => void;
  onDismiss: () => void;
  onIgnoreVersion: (version: string) => void;
  whatsNew?: readonly Release[] | null;
}

/** The progress as whole percent, at most 100; 0 while there is none. */
export function progressPercent(progress: number | null): number {
  return progress === null ? 0 : Math.min(100, Math.round(progress * 100));
}

export function UpdateDialog(props: UpdateDialogProps) {
  const state = () => props.updateState?.() ?? 'available';
  const version = () => props.updateInfo()?.version;
  const v = () => `v${version() ?? ''}`;
  const pct = () => progressPercent(props.updateProgress());
  const whatsNew = () => (props.whatsNew && props.whatsNew.length > 0 ? props.whatsNew : null);

  const actions = () => (
    <Switch>
      <Match when={state() === 'available'}>
        <Button size="sm" onClick={() => props.onDismiss()}>
          Not now
        </Button>
        <Show when={version()}>
          {(known) => (
            <Button size="sm" onClick={() => props.onIgnoreVersion(known())}>
              Ignore this version
            </Button>
          )}
        </Show>
        <Button size="sm" solid onClick={() => props.onDownload()}>
          Download
        </Button>
      </Match>
      <Match when={state() === 'downloading'}>
        <Button size="sm" onClick={() => props.onDismiss()}>
          Hide
        </Button>
        <Button size="sm" disabled>
          {`Downloading… ${pct()} %`}
        </Button>
      </Match>
      <Match when={state() === 'downloaded'}>
        <Button size="sm" solid onClick={() => props.onRelaunch()}>
          Restart
        </Button>
      </Match>
      <Match when={state() === 'error'}>
        <Button size="sm" onClick={() => props.onDismiss()}>
          Close
        </Button>
        <Button size="sm" solid onClick={() => props.onRetry()}>
          Retry
        </Button>
      </Match>
    </Switch>
  );

  return (
    <Show
      when={whatsNew()}
      fallback={
        <Modal title="Update available" class="dj-confirm__modal--wide dj-update" onCancel={() => props.onDismiss()} actions={actions()}>
          <div class="dj-confirm__msg">
            <Switch>
              <Match when={state() === 'available'}>
                <b>{v()}</b> is available
                <Show when={props.updateInfo()?.notes}>{(notes) => <div class="dj-update__notes">{notes()}</div>}</Show>
              </Match>
              <Match when={state() === 'downloading'}>
                Downloading <b>{v()}</b>…
                <div class="dj-update__bar" aria-hidden="true">
                  <div style={{ width: `${pct()}%` }} />
                </div>
                <span class="dj-update__pct">{`${pct()} %`}</span>
              </Match>
              <Match when={state() === 'downloaded'}>
                <b>{v()}</b> is installed — restart the app to finish the update.
              </Match>
              <Match when={state() === 'error'}>
                <span class="dj-update__error">{version() ? 'The download failed.' : 'The check failed.'}</span>
              </Match>
            </Switch>
          </div>
        </Modal>
      }
    >
      {(releases) => <WhatsNewDialog releases={releases()} onClose={() => props.onDismiss()} />}
    </Show>
  );
}
