// The update dialog: a found release with its notes, the download's progress, the installed
// release waiting for a restart, a failed check or download; or, after an update, "What's new".
// Every form can be dismissed, the download included: a stalled transfer must not hold the user
// in a modal (its progress stays on the settings' about page).

import { For, Match, Show, Switch, onCleanup, onMount } from 'solid-js';
import { Button } from '../widgets/Button';
import type { UpdateInfo, UpdateState } from './service';
import './update.css';

/** One release of the release notes, as the "What's new" form lists it. */
export interface WhatsNewRelease {
  version: string;
  date: string;
  sections: readonly { title: string; items: readonly string[] }[];
}

export interface UpdateDialogProps {
  updateState?: () => UpdateState;
  updateInfo: () => UpdateInfo | null;
  updateProgress: () => number | null;
  onDownload: () => void;
  onRelaunch: () => void;
  onRetry: () => void;
  onDismiss: () => void;
  onIgnoreVersion: (version: string) => void;
  whatsNew?: readonly WhatsNewRelease[] | null;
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

  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopImmediatePropagation();
      e.preventDefault();
      props.onDismiss();
    };
    window.addEventListener('keydown', onKey, true);
    onCleanup(() => window.removeEventListener('keydown', onKey, true));
  });

  return (
    <div
      class="dj-confirm"
      onClick={(e) => {
        if (e.target === e.currentTarget) props.onDismiss();
      }}
    >
      <div class="dj-confirm__modal dj-confirm__modal--wide" role="dialog" aria-modal="true">
        <Show
          when={whatsNew()}
          fallback={
            <>
              <div class="dj-confirm__bar">Update available</div>
              <Switch>
                <Match when={state() === 'available'}>
                  <div class="dj-confirm__msg">
                    <b>{v()}</b> is available
                    <Show when={props.updateInfo()?.notes}>{(notes) => <div class="dj-update__notes">{notes()}</div>}</Show>
                  </div>
                  <div class="dj-confirm__actions">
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
                  </div>
                </Match>
                <Match when={state() === 'downloading'}>
                  <div class="dj-confirm__msg">
                    Downloading <b>{v()}</b>…
                    <div class="dj-update__bar" aria-hidden="true">
                      <div style={{ width: `${pct()}%` }} />
                    </div>
                    <span class="dj-update__pct">{`${pct()} %`}</span>
                  </div>
                  <div class="dj-confirm__actions">
                    <Button size="sm" onClick={() => props.onDismiss()}>
                      Hide
                    </Button>
                    <Button size="sm" disabled>
                      {`Downloading… ${pct()} %`}
                    </Button>
                  </div>
                </Match>
                <Match when={state() === 'downloaded'}>
                  <div class="dj-confirm__msg">
                    <b>{v()}</b> is installed — restart the app to finish the update.
                  </div>
                  <div class="dj-confirm__actions">
                    <Button size="sm" solid onClick={() => props.onRelaunch()}>
                      Restart
                    </Button>
                  </div>
                </Match>
                <Match when={state() === 'error'}>
                  <div class="dj-confirm__msg">
                    <span class="dj-update__error">{version() ? 'The download failed.' : 'The check failed.'}</span>
                  </div>
                  <div class="dj-confirm__actions">
                    <Button size="sm" onClick={() => props.onDismiss()}>
                      Close
                    </Button>
                    <Button size="sm" solid onClick={() => props.onRetry()}>
                      Retry
                    </Button>
                  </div>
                </Match>
              </Switch>
            </>
          }
        >
          {(releases) => (
            <>
              <div class="dj-confirm__bar">What's new</div>
              <div class="dj-confirm__msg dj-update__whatsnew">
                <For each={releases()}>
                  {(release) => (
                    <section class="dj-update__release">
                      <h3>
                        {release.version} <span class="dj-update__date">{release.date}</span>
                      </h3>
                      <For each={release.sections}>
                        {(section) => (
                          <>
                            <h4>{section.title}</h4>
                            <ul>
                              <For each={section.items}>{(item) => <li>{item}</li>}</For>
                            </ul>
                          </>
                        )}
                      </For>
                    </section>
                  )}
                </For>
              </div>
              <div class="dj-confirm__actions">
                <Button size="sm" solid onClick={() => props.onDismiss()}>
                  Let's go
                </Button>
              </div>
            </>
          )}
        </Show>
      </div>
    </div>
  );
}
