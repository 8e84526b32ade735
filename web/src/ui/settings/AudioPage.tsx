// The audio interface, and with the native engine its sample rate and output buffer.

import { createEffect, For, Show } from 'solid-js';
import type { LatencyInfo } from '../../engine/wire';
import { interfaceDevice } from './io-lines';
import { HINTS } from './settings-options';
import type { SettingsDialogProps } from './settings-props';
import { Section } from './SettingsSection';

export const BUFFER_CHOICES = [128, 256, 512, 1024] as const;

const known = (v: number | null | undefined): v is number => typeof v === 'number' && Number.isFinite(v);

/** "effective buffer: …" and, with a device latency, "device latency: …". */
export function latencyLines(r: LatencyInfo): string[] {
  let first = `effective buffer: ${known(r.bufferFrames) ? r.bufferFrames : '?'} frames`;
  if (known(r.bufferMs)) first += ` (${r.bufferMs.toFixed(1)} ms)`;
  if (known(r.sampleRate)) first += ` @ ${Math.round(r.sampleRate)} Hz`;
  if (known(r.rangeMin) && known(r.rangeMax)) first += ` · device range ${r.rangeMin}–${r.rangeMax}`;
  const lines = [first];
  if (known(r.deviceLatencyMs)) {
    let second = `device latency: ${r.deviceLatencyMs.toFixed(1)} ms`;
    if (known(r.bufferMs)) second += ` · total ≈ ${(r.bufferMs + r.deviceLatencyMs).toFixed(1)} ms`;
    lines.push(second);
  }
  return lines;
}

/** A select whose value follows `value()`; one matching no option leaves none selected. */
export function boundSelect(el: HTMLSelectElement, value: () => string): void {
  createEffect(() => {
    el.value = value();
  });
}

export function AudioPage(props: SettingsDialogProps) {
  const devices = () => (props.outputs?.() ?? []).filter((d) => d.deviceId !== 'none');
  const current = () => interfaceDevice(props.ioRoutes?.() ?? {});
  const report = () => props.nativeLatency?.() ?? null;
  const buffer = () => props.nativeBuffer?.() ?? null;
  return (
    <>
      <Section label="audio interface" hint={HINTS.audioInterface}>
        <select
          class="dj-set__select"
          aria-label="audio interface"
          ref={(el) => boundSelect(el, () => (devices(), current()))}
          onChange={(e) => props.onIoDevice?.(e.currentTarget.value)}
        >
          <For each={devices()}>{(d) => <option value={d.deviceId}>{d.label || d.deviceId}</option>}</For>
        </select>
      </Section>
      <Show when={props.bufferSupported?.()}>
        <Section label="sample rate" hint={HINTS.sampleRate}>
          <div class="dj-set__value">{known(report()?.sampleRate) ? `${Math.round(report()?.sampleRate as number)} Hz` : '—'}</div>
        </Section>
        <Section label="output buffer">
          <select
            class="dj-set__select"
            aria-label="output buffer"
            ref={(el) => boundSelect(el, () => (buffer() === null ? 'auto' : String(buffer())))}
            onChange={(e) => props.onNativeBuffer?.(e.currentTarget.value === 'auto' ? null : Number(e.currentTarget.value))}
          >
            <option value="auto">auto (low latency)</option>
            <For each={BUFFER_CHOICES}>{(n) => <option value={String(n)}>{`${n} frames`}</option>}</For>
          </select>
          <Show when={report()}>{(r) => <For each={latencyLines(r())}>{(line) => <div class="dj-set__hint">{line}</div>}</For>}</Show>
        </Section>
      </Show>
    </>
  );
}
