// The headphone (cue) bus: its volume and the mix between the cue and the master signal. Shown
// only while the monitor output is routed to a device.

import { Show } from 'solid-js';
import type { EngineSnapshot } from '../../engine/engine';
import { GAIN_CEILING } from '../../engine/laws';
import { formatDb } from '../theme/format';
import { read, type MaybeFn } from '../widgets/Button';
import { settled } from '../widgets/fields';
import { Knob } from '../widgets/Knob';
import { GAIN_SCALE } from './ChannelStrip';
import './mixer.css';

/** The Mix knob's text at a position (0 = all cue, 1 = all master). */
export function cueMixText(position: number): string {
  if (position <= 0.005) return 'cue';
  if (position >= 0.995) return 'master';
  return `${Math.round((1 - position) * 100)} / ${Math.round(position * 100)}`;
}

export interface MonitorSectionProps {
  snapshot: () => EngineSnapshot;
  onVolume: (volume: number) => void;
  onCueMix: (cueMix: number) => void;
  supported: MaybeFn<boolean>;
  size?: number;
  class?: string;
}

export function MonitorSection(props: MonitorSectionProps) {
  const volume = settled(() => props.snapshot().monitor.volume);
  const mix = settled(() => 1 - props.snapshot().monitor.cueMix);
  return (
    <Show when={read(props.supported)}>
      <section class={`dj-monitor${props.class ? ` ${props.class}` : ''}`} aria-label="monitor">
        <div class="dj-monitor__label">monitor</div>
        <Knob
          label="Vol"
          size={props.size}
          min={0}
          max={GAIN_CEILING}
          scale={GAIN_SCALE}
          defaultValue={1}
          value={volume}
          format={formatDb}
          onChange={(v) => props.onVolume(v)}
        />
        <Knob
          label="Mix"
          size={props.size}
          min={0}
          max={1}
          scale={{ center: 0.5 }}
          defaultValue={0.5}
          value={mix}
          format={cueMixText}
          onChange={(p) => props.onCueMix(1 - p)}
        />
      </section>
    </Show>
  );
}
