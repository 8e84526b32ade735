// Theme, key notation, phase bar, structure labels, waveform style and which sections show.

import { For } from 'solid-js';
import { useTheme } from '../theme/ThemeProvider';
import { HINTS, NOTATION_OPTIONS, PHASE_OPTIONS, STRUCTURE_EPSILON, STRUCTURE_OPTIONS, SWITCH_OPTIONS, WAVEFORM_OPTIONS } from './settings-options';
import type { SettingsDialogProps } from './settings-props';
import { OptionRow, Section, SelectedHint } from './SettingsSection';

export function DisplayPage(props: SettingsDialogProps) {
  const theme = useTheme();
  return (
    <>
      <Section label="theme">
        <select class="dj-set__select" aria-label="theme" value={theme.id()} onChange={(e) => theme.setTheme(e.currentTarget.value)}>
          <For each={theme.themes}>{(t) => <option value={t.id} selected={t.id === theme.id()}>{t.name}</option>}</For>
        </select>
      </Section>
      <Section label="key notation">
        <OptionRow options={NOTATION_OPTIONS} current={() => props.notation?.()} onChoose={(v) => props.onNotation?.(v)} />
      </Section>
      <Section label="phase bar">
        <OptionRow options={PHASE_OPTIONS} current={() => props.phaseMode?.()} onChoose={(v) => props.onPhaseMode?.(v)} />
        <SelectedHint options={PHASE_OPTIONS} current={() => props.phaseMode?.()} />
      </Section>
      <Section label="structure labels" hint={HINTS.structureLabels}>
        <OptionRow
          options={STRUCTURE_OPTIONS}
          current={() => props.structureLabels?.()}
          matches={(v, c) => c !== undefined && Math.abs(v - c) <= STRUCTURE_EPSILON}
          onChoose={(v) => props.onStructureLabels?.(v)}
        />
      </Section>
      <Section label="waveform" hint={HINTS.waveform}>
        <OptionRow options={WAVEFORM_OPTIONS} current={() => props.waveform?.()} onChoose={(v) => props.onWaveform?.(v)} />
      </Section>
      <Section label="mixer section" hint={HINTS.mixer} wideOnly>
        <OptionRow options={SWITCH_OPTIONS} current={() => props.mixer?.()} onChoose={(v) => props.onMixer?.(v)} />
      </Section>
      <Section label="fx section" hint={HINTS.fx} wideOnly>
        <OptionRow options={SWITCH_OPTIONS} current={() => props.fxVisible?.()} onChoose={(v) => props.onFxVisible?.(v)} />
      </Section>
      <Section label="master / monitor section" hint={HINTS.master} wideOnly>
        <OptionRow options={SWITCH_OPTIONS} current={() => props.masterVisible?.()} onChoose={(v) => props.onMasterVisible?.(v)} />
      </Section>
    </>
  );
}
