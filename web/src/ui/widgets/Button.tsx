// The styled button every panel uses, and the tab switch built from it.

import { createMemo, For, Show, splitProps, type JSX } from 'solid-js';

/** A value or a function that gives it (read reactively). */
export type MaybeFn<T> = T | (() => T);

export function read<T>(v: MaybeFn<T>): T;
export function read<T>(v: MaybeFn<T> | undefined): T | undefined;
export function read<T>(v: MaybeFn<T> | undefined): T | undefined {
  return typeof v === 'function' ? (v as () => T)() : v;
}

/** A flag counts only when it is exactly true. */
const on = (v: MaybeFn<boolean> | undefined) => read(v) === true;

export interface ButtonProps extends Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'title' | 'disabled' | 'children'> {
  size?: 'sm' | 'lg';
  active?: MaybeFn<boolean>;
  solid?: MaybeFn<boolean>;
  danger?: MaybeFn<boolean>;
  blink?: MaybeFn<boolean>;
  disabled?: MaybeFn<boolean>;
  title?: MaybeFn<string>;
  class?: string;
  className?: string;
  children?: JSX.Element | (() => JSX.Element);
}

export function buttonClass(p: Pick<ButtonProps, 'size' | 'active' | 'solid' | 'danger' | 'blink' | 'class' | 'className'>): string {
  const names = ['dj-btn'];
  if (p.size) names.push(`dj-btn--${p.size}`);
  if (on(p.danger)) names.push('dj-btn--danger');
  if (on(p.solid)) names.push('dj-btn--solid');
  if (on(p.active)) names.push('dj-btn--active');
  if (on(p.blink)) names.push('dj-btn--blink');
  const extra = p.class ?? p.className;
  if (extra) names.push(extra);
  return names.join(' ');
}

export function Button(props: ButtonProps) {
  const [own, rest] = splitProps(props, [
    'size',
    'active',
    'solid',
    'danger',
    'blink',
    'disabled',
    'title',
    'type',
    'class',
    'className',
    'children',
  ]);
  // With a spread, the element's attributes are set by one effect: the flags read snapshots that
  // change every frame, so they pass through memos and the effect runs only when one changes.
  const cls = createMemo(() => buttonClass(own));
  const disabled = createMemo(() => on(own.disabled));
  const title = createMemo(() => read(own.title));
  return (
    <button {...rest} type={own.type ?? 'button'} class={cls()} disabled={disabled()} title={title()}>
      {read(own.children)}
    </button>
  );
}

export type TabSpec = readonly [id: string, label: string] | readonly [id: string, label: string, narrow: string];

export interface TabsProps {
  tabs: readonly TabSpec[];
  activeTab: () => string;
  onSelect: (id: string) => void;
  ariaLabel?: string;
  class?: string;
  tabsClass?: string;
  tabListClass?: string;
  activeClassPrefix?: string;
  tabbed?: MaybeFn<boolean>;
  ref?: (el: HTMLDivElement) => void;
  children?: JSX.Element;
}

/** A tab list over panels that all stay mounted; the style sheet shows the active one. */
export function Tabs(props: TabsProps) {
  const wrapperClass = () => {
    const names = props.class ? [props.class] : [];
    if (read(props.tabbed) ?? true) {
      if (props.tabsClass) names.push(props.tabsClass);
      names.push(`${props.activeClassPrefix ?? ''}${props.activeTab()}`);
    }
    return names.join(' ');
  };
  return (
    <div class={wrapperClass()} ref={props.ref}>
      <Show when={props.tabs.length > 0}>
        <div
          role="tablist"
          aria-label={props.ariaLabel}
          class={props.tabListClass ? `dj-tablist ${props.tabListClass}` : 'dj-tablist'}
        >
          <For each={props.tabs}>
            {(tab) => {
              const active = () => props.activeTab() === tab[0];
              return (
                <button
                  type="button"
                  role="tab"
                  aria-selected={active() ? 'true' : 'false'}
                  class={`dj-btn dj-tab-button dj-tab-button--${tab[0]} dj-btn--sm${active() ? ' dj-btn--active' : ''}`}
                  onClick={() => props.onSelect(tab[0])}
                >
                  <Show when={tab[2] !== undefined} fallback={tab[1]}>
                    <span class="dj-tab-label dj-tab-label--full">{tab[1]}</span>
                    <span class="dj-tab-label dj-tab-label--narrow">{tab[2]}</span>
                  </Show>
                </button>
              );
            }}
          </For>
        </div>
      </Show>
      {props.children}
    </div>
  );
}
