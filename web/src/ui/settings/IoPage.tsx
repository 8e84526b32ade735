// Microphone access, and the route of every output and input: on or off, and the device
// channels where the device has more than two.

import { For, Index, Show } from 'solid-js';
import { Button } from '../widgets/Button';
import { boundSelect } from './AudioPage';
import { interfaceDevice, lineState, routeLines, type RouteLine } from './io-lines';
import { HINTS } from './settings-options';
import type { SettingsDialogProps } from './settings-props';
import { Section, StatusLine } from './SettingsSection';

function Microphone(props: SettingsDialogProps) {
  const granted = () => props.micPermission?.()?.granted ?? null;
  return (
    <Section label="microphone access (macos)" hint={HINTS.microphone}>
      <Show when={granted() === true}>
        <StatusLine dot="ok">granted</StatusLine>
      </Show>
      <Show when={granted() === false}>
        <StatusLine dot="danger">denied — the inputs capture SILENCE (use «system settings…»)</StatusLine>
      </Show>
      <Show when={granted() === null}>
        <StatusLine dot="muted">unknown — click «ask macos» to check / grant</StatusLine>
      </Show>
      <div class="dj-set__options">
        <Button size="sm" onClick={() => props.onRequestMicPermission?.()}>
          ask macos
        </Button>
        <Button size="sm" onClick={() => props.onOpenMicSettings?.()}>
          system settings…
        </Button>
      </div>
    </Section>
  );
}

function Line(props: { line: RouteLine; page: SettingsDialogProps }) {
  const p = props.page;
  const routes = () => p.ioRoutes?.() ?? {};
  const state = () =>
    lineState(props.line, { routes: routes(), outputs: p.outputs?.() ?? [], inputs: p.inputDevices?.() ?? [], desktop: p.ioDesktop?.() === true });
  const channels = () => Array.from({ length: state().channels }, (_, i) => i);
  const choose = (side: 'left' | 'right', el: HTMLSelectElement) => {
    const previous = state()[side];
    const accepted = p.onIORoute?.(props.line.anchor, { [side]: Number(el.value) }) ?? false;
    if (!accepted) el.value = String(previous);
  };
  const channelSelect = (side: 'left' | 'right') => (
    <select
      class="dj-set__select dj-set__channel"
      aria-label={`${props.line.label} — ${side} channel`}
      ref={(el) => boundSelect(el, () => (channels(), String(state()[side])))}
      onChange={(e) => choose(side, e.currentTarget)}
    >
      <option value="-1">—</option>
      <Index each={channels()}>{(c) => <option value={String(c())}>{String(c() + 1)}</option>}</Index>
    </select>
  );
  return (
    <div class={`dj-set__route${state().enabled ? '' : ' dj-set__route--disabled'}`} data-anchor={props.line.anchor}>
      <span class="dj-set__route-label">{props.line.label}</span>
      <span class="dj-set__route-toggles">
        <Button
          size="sm"
          active={() => state().routed}
          disabled={() => !state().enabled}
          aria-label={`${props.line.label} on`}
          onClick={() => !state().routed && p.onIORoute?.(props.line.anchor, { device: interfaceDevice(routes()) })}
        >
          on
        </Button>
        <Button
          size="sm"
          active={() => !state().routed}
          disabled={() => !state().enabled}
          aria-label={`${props.line.label} off`}
          onClick={() => state().routed && p.onIORoute?.(props.line.anchor, { device: 'none' })}
        >
          off
        </Button>
      </span>
      <Show when={state().enabled && state().channels > 2}>
        {channelSelect('left')}
        {channelSelect('right')}
      </Show>
      <Show when={!state().enabled}>
        <div class="dj-set__hint dj-set__route-hint">{HINTS.desktopOnly}</div>
      </Show>
    </div>
  );
}

export function IoPage(props: SettingsDialogProps) {
  const lines = () => routeLines(props.deckCount?.() ?? 2);
  return (
    <>
      <Show when={props.outputsMasked?.()}>
        <Section label="audio interfaces" hint={HINTS.audioInterfaces}>
          <Button size="sm" onClick={() => props.requestDeviceLabels?.()}>
            list my interfaces
          </Button>
        </Section>
      </Show>
      <Show when={props.ioDesktop?.() && props.micPermission?.()?.supported}>
        <Microphone {...props} />
      </Show>
      <Section label="outputs">
        <For each={lines().outputs}>{(line) => <Line line={line} page={props} />}</For>
      </Section>
      <Section label="inputs">
        <For each={lines().inputs}>{(line) => <Line line={line} page={props} />}</For>
        <Show when={props.ioLastError?.()}>
          <div class="dj-set__hint dj-set__hint--warn" role="alert">
            {HINTS.refused}
          </div>
        </Show>
      </Section>
    </>
  );
}
