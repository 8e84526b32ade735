// The settings dialog: a navigation column of pages and the one page shown. Every change goes
// straight to its callback and takes effect at once; the dialog keeps only the page shown.

import { createSignal, For, Match, Switch } from 'solid-js';
import { ReleaseList } from '../dialogs/ReleaseList';
import { ReleaseNotes } from '../dialogs/release-notes';
import { useDialogLayer } from '../dialogs/dialog-stack';
import { Button } from '../widgets/Button';
import { AboutPage } from './AboutPage';
import { AudioPage } from './AudioPage';
import { DisplayPage } from './DisplayPage';
import { EnginePage } from './EnginePage';
import { IoPage } from './IoPage';
import { MidiSettingsPage } from './MidiSettingsPage';
import type { SettingsDialogProps, SettingsPageId } from './settings-props';
import './settings.css';

export type { SettingsDialogProps, SettingsPageId, UpdateInfo, UpdateState } from './settings-props';

const PAGES: readonly [SettingsPageId, string][] = [
  ['display', 'display'],
  ['audio', 'audio'],
  ['io', 'i/o'],
  ['engine', 'engine'],
  ['midi', 'midi'],
  ['changelog', 'changelog'],
  ['about', 'about'],
];

export function SettingsDialog(props: SettingsDialogProps) {
  useDialogLayer(() => props.onClose());
  const pages = () => PAGES.filter(([id]) => id !== 'midi' || props.midi !== undefined);
  const first = props.initialPage && pages().some(([id]) => id === props.initialPage) ? props.initialPage : 'display';
  const [page, setPage] = createSignal<SettingsPageId>(first);
  return (
    <div class="dj-set" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class={`dj-set__modal${props.class ? ` ${props.class}` : ''}`} role="dialog" aria-modal="true" aria-label="settings">
        <div class="dj-set__titlebar">
          <span class="dj-set__title">settings</span>
          <Button size="sm" aria-label="close" onClick={() => props.onClose()}>
            ×
          </Button>
        </div>
        <div class="dj-set__body">
          <nav class="dj-set__nav">
            <For each={pages()}>
              {([id, label]) => (
                <button
                  type="button"
                  class={`dj-set__nav-item${page() === id ? ' dj-set__nav-item--active' : ''}`}
                  aria-current={page() === id ? 'page' : undefined}
                  onClick={() => setPage(id)}
                >
                  {label}
                </button>
              )}
            </For>
          </nav>
          <div class="dj-set__page" data-page={page()}>
            <Switch>
              <Match when={page() === 'display'}>
                <DisplayPage {...props} />
              </Match>
              <Match when={page() === 'audio'}>
                <AudioPage {...props} />
              </Match>
              <Match when={page() === 'io'}>
                <IoPage {...props} />
              </Match>
              <Match when={page() === 'engine'}>
                <EnginePage {...props} />
              </Match>
              <Match when={page() === 'midi' && props.midi}>{(midi) => <MidiSettingsPage {...midi()} />}</Match>
              <Match when={page() === 'changelog'}>
                <ReleaseList releases={ReleaseNotes} />
              </Match>
              <Match when={page() === 'about'}>
                <AboutPage {...props} />
              </Match>
            </Switch>
          </div>
        </div>
      </div>
    </div>
  );
}
