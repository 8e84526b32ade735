// The pieces every settings page is made of: a labelled section with its hints, a row of option
// buttons, and a status dot.

import { For, Show, type JSX } from 'solid-js';
import { Button } from '../widgets/Button';
import type { SettingOption } from './settings-options';
import './settings.css';

export function Section(props: { label: string; hint?: string; hints?: readonly (string | undefined)[]; wideOnly?: boolean; warn?: boolean; children?: JSX.Element }) {
  const hints = () => [props.hint, ...(props.hints ?? [])].filter((h): h is string => !!h);
  return (
    <section class={`dj-set__section${props.wideOnly ? ' dj-set__section--wide-only' : ''}`} aria-label={props.label}>
      <div class="dj-set__label">{props.label}</div>
      {props.children}
      <For each={hints()}>{(hint) => <div class="dj-set__hint">{hint}</div>}</For>
    </section>
  );
}

export interface OptionRowProps<T> {
  options: readonly SettingOption<T>[];
  current: () => T | undefined;
  onChoose?: (value: T) => void;
  /** Whether an option is the current one; equality by default. */
  matches?: (option: T, current: T | undefined) => boolean;
}

export function OptionRow<T>(props: OptionRowProps<T>) {
  const is = (v: T) => (props.matches ? props.matches(v, props.current()) : v === props.current());
  return (
    <div class="dj-set__options">
      <For each={props.options}>
        {(option) => (
          <Button size="sm" active={() => is(option.value)} aria-pressed={is(option.value) ? 'true' : 'false'} onClick={() => props.onChoose?.(option.value)}>
            {option.label}
          </Button>
        )}
      </For>
    </div>
  );
}

/** The hint of the selected option, when it has one. */
export function SelectedHint<T>(props: { options: readonly SettingOption<T>[]; current: () => T | undefined }) {
  const hint = () => props.options.find((o) => o.value === props.current())?.hint;
  return (
    <Show when={hint()}>
      <div class="dj-set__hint dj-set__hint--selected">{hint()}</div>
    </Show>
  );
}

export type DotKind = 'muted' | 'ok' | 'warn' | 'danger';

export function StatusLine(props: { dot: DotKind; children?: JSX.Element }) {
  return (
    <div class="dj-set__status">
      <span class={`dj-set__dot dj-set__dot--${props.dot}`} />
      <span class="dj-set__status-text">{props.children}</span>
    </div>
  );
}
