// Product name, version, the update status with its one action, and the start-up check switch.

import { Match, Show, Switch } from 'solid-js';
import { newestVersion } from '../dialogs/release-notes';
import { Button } from '../widgets/Button';
import { HINTS, SWITCH_OPTIONS } from './settings-options';
import type { SettingsDialogProps, UpdateState } from './settings-props';
import { OptionRow, Section, StatusLine, type DotKind } from './SettingsSection';

const DOTS: Record<Exclude<UpdateState, 'disabled'>, DotKind> = {
  idle: 'muted',
  checking: 'muted',
  'up-to-date': 'ok',
  available: 'warn',
  downloading: 'warn',
  downloaded: 'warn',
  error: 'danger',
};

/** The status text of an update state. */
export function updateStatusText(state: UpdateState, version: string | null, progress: number): string {
  switch (state) {
    case 'idle':
      return 'start-up check disabled';
    case 'checking':
      return 'checking…';
    case 'up-to-date':
      return 'up to date';
    case 'available':
      return `v${version ?? ''} is available`;
    case 'downloading':
      return `downloading… ${Math.round(progress * 100)} %`;
    case 'downloaded':
      return `v${version ?? ''} ready — restart the app`;
    case 'error':
      return version === null ? 'the check failed' : 'the download failed';
    default:
      return '';
  }
}

export function AboutPage(props: SettingsDialogProps) {
  const state = (): UpdateState => props.updateState?.() ?? 'disabled';
  const info = () => props.updateInfo?.() ?? null;
  const text = () => updateStatusText(state(), info()?.version ?? null, props.updateProgress?.() ?? 0);
  const bold = () => state() === 'available' || state() === 'downloaded';
  return (
    <>
      <h2 class="dj-set__product">Morva</h2>
      <div class="dj-set__version">{props.appVersion?.() || newestVersion()}</div>
      <Show when={state() !== 'disabled'}>
        <div class="dj-set__update" aria-label="update">
          <StatusLine dot={DOTS[state() as Exclude<UpdateState, 'disabled'>]}>
            <Show when={bold()} fallback={text()}>
              <strong>{text()}</strong>
            </Show>
          </StatusLine>
          <Show when={info()?.notes}>
            <pre class="dj-set__notes">{info()?.notes}</pre>
          </Show>
          <Switch>
            <Match when={state() === 'idle' || state() === 'up-to-date'}>
              <Button size="sm" onClick={() => props.onCheckForUpdate?.()}>
                check for updates
              </Button>
            </Match>
            <Match when={state() === 'checking'}>
              <Button size="sm" disabled>
                checking…
              </Button>
            </Match>
            <Match when={state() === 'available'}>
              <Button size="sm" solid onClick={() => props.onUpdate?.()}>
                update
              </Button>
            </Match>
            <Match when={state() === 'downloaded'}>
              <Button size="sm" solid onClick={() => props.onRelaunchUpdate?.()}>
                restart
              </Button>
            </Match>
            <Match when={state() === 'error'}>
              <Button size="sm" onClick={() => props.onCheckForUpdate?.()}>
                retry
              </Button>
            </Match>
          </Switch>
        </div>
      </Show>
      <Section label="check for updates at start-up" hint={HINTS.updateCheck}>
        <OptionRow options={SWITCH_OPTIONS} current={() => props.updateCheck?.()} onChoose={(on) => props.onUpdateCheck?.(on)} />
      </Section>
    </>
  );
}
