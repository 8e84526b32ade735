// The "midi" page of the settings dialog: MIDI on and off, the controller entries with their
// devices, channel and profile, the profile library, the open profile's rows with learn, and the
// monitor. It keeps only its own form state; everything else comes from the runtime's members.

import { For, Show, createMemo, createSignal, type JSX } from 'solid-js';
import type { ControllerEntry } from '../../engine/settings-controllers';
import type { MidiPortInfo } from '../../midi/access';
import type { LearnState, MappingRowView, MonitorRow, PageMode } from '../../midi/runtime';
import type { Curve } from '../../midi/targets';

export interface MidiPageTarget {
  param: string;
  label: string;
  group: string;
  isDeck: boolean;
}

export interface MidiSettingsProps {
  available: boolean;
  enabled: boolean;
  inputs: readonly MidiPortInfo[];
  outputs: readonly MidiPortInfo[];
  entries: readonly ControllerEntry[];
  openEntryId: string | null;
  profiles: readonly { id: string; name: string; bundled: boolean }[];
  mappings: readonly MappingRowView[];
  targets: readonly MidiPageTarget[];
  monitor: readonly MonitorRow[];
  learnState: LearnState;
  importError: string | null;
  onEnable(): void;
  onDisable(): void;
  onOpenEntry(id: string | null): void;
  onAddController(): void;
  onRemoveController(id: string): void;
  onSetEntryInput(id: string, inputId: string | null): void;
  onSetEntryOutput(id: string, outputId: string | null): void;
  onSetEntryChannel(id: string, channel: 'omni' | number): void;
  onSetEntryProfile(id: string, profileId: string): void;
  onCreateProfile(name: string): string | null | void;
  onDeleteProfile(id: string): string | null | void;
  onRenameProfile(id: string, name: string): string | null | void;
  onImportProfile(text: string): string | null | void;
  onExportProfile(): void;
  onAddRow(param: string, deck: number | '{bank}'): void;
  onUpdateRow(rowId: string, change: { param?: string; deck?: number | '{bank}'; mode?: PageMode; curve?: Curve; feedback?: boolean }): void;
  onRemoveRow(rowId: string): void;
  onStartLearn(rowId: string): void;
  onCancelLearn(): void;
  class?: string;
}

const CHANNELS: ('omni' | number)[] = ['omni', ...Array.from({ length: 16 }, (_, i) => i + 1)];
const CURVES: Curve[] = ['linear', 'log', 'db'];
const MODE_LABELS: Record<PageMode, string> = {
  absolute: 'absolute',
  relative: 'relative',
  trigger: 'trigger',
  latch: 'latch',
  'set-state': 'gate',
  action: 'action',
};

function Section(props: { label: string; children: JSX.Element }) {
  return (
    <section class="dj-midi__section">
      <h3 class="dj-midi__label">{props.label}</h3>
      {props.children}
    </section>
  );
}

export function MidiSettingsPage(props: MidiSettingsProps) {
  return (
    <div class={`dj-midi${props.class ? ` ${props.class}` : ''}`}>
      <Section label="MIDI">
        <Show
          when={props.available}
          fallback={<p class="dj-midi__hint dj-midi__hint--warn">MIDI not available in this browser (Chromium required) — profile import / export stays usable</p>}
        >
          <div class="dj-midi__row">
            <Show when={props.enabled} fallback={<button type="button" class="dj-button" onClick={() => props.onEnable()}>Enable</button>}>
              <button type="button" class="dj-button" onClick={() => props.onDisable()}>Disable</button>
              <span class="dj-midi__status dj-midi__status--ok">active</span>
            </Show>
            <span class="dj-midi__hint">Enabling requires the browser's MIDI access (Chromium) — the rest of the app stays usable without it</span>
          </div>
        </Show>
      </Section>
      <Section label="Controllers">
        <button type="button" class="dj-button" onClick={() => props.onAddController()}>+ add controller</button>
        <Show when={props.entries.length > 0} fallback={<p class="dj-midi__hint">no controller — « + add controller » binds a device to a profile</p>}>
          <For each={props.entries}>{(entry) => <ControllerPanel page={props} entry={entry} />}</For>
        </Show>
      </Section>
      <Section label="Monitor (last 50)">
        <Show when={props.monitor.length > 0} fallback={<p class="dj-midi__hint">no events — enable a MIDI input</p>}>
          <ol class="dj-midi__monitor">
            <For each={props.monitor}>
              {(row, i) => (
                <li class={`dj-midi__event${i() === 0 ? ' dj-midi__event--new' : ''}`}>
                  <span>{row.label}</span>
                  <span class="dj-midi__where">{`${row.channel === null ? 'sys' : `ch ${row.channel}`} · ${row.device}`}</span>
                </li>
              )}
            </For>
          </ol>
        </Show>
      </Section>
    </div>
  );
}

function ControllerPanel(props: { page: MidiSettingsProps; entry: ControllerEntry }) {
  const p = () => props.page;
  const open = () => p().openEntryId === props.entry.id;
  const input = () => p().inputs.find((i) => i.id === props.entry.inputId);
  const profile = () => p().profiles.find((x) => x.id === props.entry.profileId);
  const status = () => (props.entry.inputId === null ? 'no device' : input() ? 'ready' : 'unplugged');
  const toggle = () => p().onOpenEntry(open() ? null : props.entry.id);
  return (
    <div class={`dj-midi__panel${open() ? ' dj-midi__panel--open' : ''}`}>
      <div
        class="dj-midi__header"
        role="button"
        tabindex="0"
        onClick={toggle}
        onKeyDown={(e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            toggle();
          }
        }}
      >
        <span class="dj-midi__chevron">{open() ? '▾' : '▸'}</span>
        <span>{input()?.name || 'No device'}</span>
        <span>{profile()?.name ?? props.entry.profileId}</span>
        <span class={`dj-midi__status dj-midi__status--${status() === 'ready' ? 'ok' : status() === 'unplugged' ? 'warn' : 'dim'}`}>{status()}</span>
        <button
          type="button"
          class="dj-button dj-button--danger"
          title="Remove this controller (its profile stays in the library)"
          onClick={(e) => {
            e.stopPropagation();
            p().onRemoveController(props.entry.id);
          }}
        >
          ✕
        </button>
      </div>
      <Show when={open()}>
        <div class="dj-midi__body">
          <label>
            Input
            <select onChange={(e) => p().onSetEntryInput(props.entry.id, e.currentTarget.value || null)}>
              <option value="" selected={props.entry.inputId === null}>— no device —</option>
              <For each={p().inputs}>
                {(i) => (
                  <option value={i.id} selected={i.id === props.entry.inputId}>
                    {(i.name || i.id) + (p().entries.some((e) => e.id !== props.entry.id && e.inputId === i.id) ? ' (in use)' : '')}
                  </option>
                )}
              </For>
            </select>
          </label>
          <label title="Where the app sends the LED feedback — auto = the output paired with the input">
            Output (LED echo)
            <select onChange={(e) => p().onSetEntryOutput(props.entry.id, e.currentTarget.value || null)}>
              <option value="" selected={props.entry.outputId === null}>auto (paired with the input)</option>
              <For each={p().outputs}>{(o) => <option value={o.id} selected={o.id === props.entry.outputId}>{o.name || o.id}</option>}</For>
            </select>
          </label>
          <label>
            Channel filter
            <select onChange={(e) => p().onSetEntryChannel(props.entry.id, e.currentTarget.value === 'omni' ? 'omni' : Number(e.currentTarget.value))}>
              <For each={CHANNELS}>{(c) => <option value={String(c)} selected={c === props.entry.channel}>{c === 'omni' ? 'omni' : `ch ${c}`}</option>}</For>
            </select>
          </label>
          <ProfileSection page={p()} entry={props.entry} />
          <MappingsSection page={p()} />
        </div>
      </Show>
    </div>
  );
}

function ProfileSection(props: { page: MidiSettingsProps; entry: ControllerEntry }) {
  const [form, setForm] = createSignal<'create' | 'rename' | null>(null);
  const [text, setText] = createSignal('');
  const [error, setError] = createSignal<string | null>(null);
  const [confirming, setConfirming] = createSignal(false);
  const current = () => props.page.profiles.find((x) => x.id === props.entry.profileId);
  const bundled = () => current()?.bundled ?? false;
  let file: HTMLInputElement | undefined;
  const close = () => {
    setForm(null);
    setText('');
    setError(null);
  };
  const submit = () => {
    const name = text().trim();
    if (name === '') return;
    const e = form() === 'create' ? props.page.onCreateProfile(name) : props.page.onRenameProfile(props.entry.profileId, name);
    if (e) setError(e);
    else close();
  };
  return (
    <div class="dj-midi__profile">
      <span class="dj-midi__label">Profile</span>
      <select disabled={form() !== null} onChange={(e) => props.page.onSetEntryProfile(props.entry.id, e.currentTarget.value)}>
        <For each={props.page.profiles}>
          {(x) => <option value={x.id} selected={x.id === props.entry.profileId}>{x.name + (x.bundled ? ' (bundled)' : '')}</option>}
        </For>
      </select>
      <Show when={form() === null}>
        <button type="button" class="dj-button" onClick={() => setForm('create')}>Create</button>
        <button type="button" class="dj-button" disabled={bundled()} onClick={() => { setText(current()?.name ?? ''); setForm('rename'); }}>Rename</button>
        <button type="button" class="dj-button" disabled={bundled()} onClick={() => setConfirming(true)}>Delete</button>
      </Show>
      <button type="button" class="dj-button" onClick={() => file?.click()}>Import…</button>
      <input
        ref={file}
        type="file"
        accept=".json,application/json"
        hidden
        onChange={async (e) => {
          const f = e.currentTarget.files?.[0];
          const input = e.currentTarget;
          if (f) props.page.onImportProfile(await f.text());
          input.value = '';
        }}
      />
      <button type="button" class="dj-button" onClick={() => props.page.onExportProfile()}>Export</button>
      <Show when={form() !== null}>
        <input
          class="dj-midi__name"
          placeholder="name…"
          ref={(el) => queueMicrotask(() => el.focus())}
          value={text()}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && submit()}
        />
        <button type="button" class="dj-button" onClick={submit}>OK</button>
        <button type="button" class="dj-button" onClick={close}>Cancel</button>
      </Show>
      <Show when={confirming()}>
        <div class="dj-modal" role="dialog">
          <h4>Delete profile</h4>
          <p>{`Delete the profile « ${current()?.name ?? props.entry.profileId} » ? Controllers driving it fall back to the default profile.`}</p>
          <button
            type="button"
            class="dj-button dj-button--danger"
            onClick={() => {
              setConfirming(false);
              const e = props.page.onDeleteProfile(props.entry.profileId);
              if (e) setError(e);
            }}
          >
            Delete
          </button>
          <button type="button" class="dj-button" onClick={() => setConfirming(false)}>Cancel</button>
        </div>
      </Show>
      <Show when={error() ?? props.page.importError}>{(e) => <p class="dj-midi__error">{e()}</p>}</Show>
    </div>
  );
}

function MappingsSection(props: { page: MidiSettingsProps }) {
  const [chosen, setChosen] = createSignal<string | null>(null);
  const known = (param: string) => props.page.targets.find((t) => t.param === param);
  const pages = createMemo(() => {
    const out: string[] = [];
    for (const t of props.page.targets) if (!out.includes(t.group)) out.push(t.group);
    if (props.page.mappings.some((r) => !known(r.param))) out.push('other');
    return out;
  });
  const current = () => (chosen() !== null && pages().includes(chosen() as string) ? (chosen() as string) : (pages()[0] ?? ''));
  const pageTargets = () => (current() === 'other' ? props.page.targets : props.page.targets.filter((t) => t.group === current()));
  const rows = () => props.page.mappings.filter((r) => (known(r.param)?.group ?? 'other') === current());
  const learn = () => props.page.learnState;
  const deckLabel = (row: MappingRowView, d: number | '{bank}') => (d === '{bank}' ? 'bank' : row.isBank ? `bank ${d}` : `deck ${d}`);
  return (
    <div class="dj-midi__mappings">
      <span class="dj-midi__label">Mappings</span>
      <div class="dj-tabs">
        <For each={pages()}>
          {(page) => (
            <button type="button" class={`dj-tabs__tab${page === current() ? ' dj-tabs__tab--active' : ''}`} onClick={() => setChosen(page)}>
              {page}
            </button>
          )}
        </For>
      </div>
      <Show when={learn().mode === 'capturing'}>
        <p class="dj-midi__learn">
          listening… (300 ms of silence after input)
          <button type="button" class="dj-button" onClick={() => props.page.onCancelLearn()}>Cancel</button>
        </p>
      </Show>
      <Show when={learn().mode === 'timeout'}>
        <p class="dj-midi__learn">no input detected (10 s) — retry</p>
      </Show>
      <Show when={pageTargets().length > 0}>
        <p class="dj-midi__hint">{`Targets: ${pageTargets().map((t) => t.label).join(' · ')}`}</p>
      </Show>
      <Show
        when={rows().length > 0}
        fallback={<p class="dj-midi__hint">no rows on this page — « + row » adds a blank row (source to be assigned via « learn »)</p>}
      >
        <table class="dj-midi__table">
          <thead>
            <tr>
              <th>Source</th><th /><th>Target</th><th>Deck</th><th>Mode</th><th>Curve</th><th>LED</th><th />
            </tr>
          </thead>
          <tbody>
            <For each={rows()}>
              {(row) => {
                const capturing = () => learn().mode === 'capturing' && (learn() as { mappingId: string }).mappingId === row.id;
                const done = () => learn().mode === 'done' && (learn() as { mappingId: string }).mappingId === row.id;
                return (
                  <tr>
                    <td title={row.sourceLabel}>{row.sourceLabel}</td>
                    <td>
                      <button type="button" class="dj-button" onClick={() => (capturing() ? props.page.onCancelLearn() : props.page.onStartLearn(row.id))}>
                        {capturing() ? 'Stop' : done() ? 'captured ✓' : 'Learn'}
                      </button>
                    </td>
                    <td>
                      <select
                        title={current() === 'other' ? 'unknown target — pick a known param (or remove the row)' : "target (this page's category only — rows can't move pages)"}
                        onChange={(e) => props.page.onUpdateRow(row.id, { param: e.currentTarget.value })}
                      >
                        <Show when={!known(row.param)}><option value={row.param} selected>{row.targetLabel}</option></Show>
                        <For each={pageTargets()}>{(t) => <option value={t.param} selected={t.param === row.param}>{t.label}</option>}</For>
                      </select>
                    </td>
                    <td>
                      <Show when={row.deckOptions}>
                        {(options) => (
                          <select
                            title={row.isBank ? 'bank selected by this row (deck 1 2 3 4 = banks 1..4)' : 'target deck (bank = the active slot, switched by the MIDI bank)'}
                            onChange={(e) => props.page.onUpdateRow(row.id, { deck: e.currentTarget.value === '{bank}' ? '{bank}' : Number(e.currentTarget.value) })}
                          >
                            <For each={options()}>{(d) => <option value={String(d)} selected={d === row.deck}>{deckLabel(row, d)}</option>}</For>
                          </select>
                        )}
                      </Show>
                    </td>
                    <td>
                      <select title="Mode" onChange={(e) => props.page.onUpdateRow(row.id, { mode: e.currentTarget.value as PageMode })}>
                        <For each={row.modeOptions}>{(m) => <option value={m} selected={m === row.mode}>{MODE_LABELS[m]}</option>}</For>
                      </select>
                    </td>
                    <td>
                      <Show when={row.curve}>
                        <select title="Curve" onChange={(e) => props.page.onUpdateRow(row.id, { curve: e.currentTarget.value as Curve })}>
                          <For each={CURVES}>{(c) => <option value={c} selected={c === row.curve}>{c}</option>}</For>
                        </select>
                      </Show>
                    </td>
                    <td>
                      <input
                        type="checkbox"
                        title="LED feedback : echo this row's target value back to its source (off by default)"
                        checked={row.feedback}
                        onChange={(e) => props.page.onUpdateRow(row.id, { feedback: e.currentTarget.checked })}
                      />
                    </td>
                    <td>
                      <button type="button" class="dj-button dj-button--danger" onClick={() => props.page.onRemoveRow(row.id)}>✕</button>
                    </td>
                  </tr>
                );
              }}
            </For>
          </tbody>
        </table>
      </Show>
      <button
        type="button"
        class="dj-button"
        disabled={pageTargets().length === 0}
        onClick={() => {
          const t = pageTargets()[0];
          if (t) props.page.onAddRow(t.param, t.isDeck ? 1 : '{bank}');
        }}
      >
        + row
      </button>
    </div>
  );
}
