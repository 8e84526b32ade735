// Deck count, BPM detection range, what sync matches, crossfader curve and channel EQ.

import { Knob } from '../widgets/Knob';
import { CURVE_OPTIONS, DECK_OPTIONS, EQ_OPTIONS, HINTS, SYNC_OPTIONS } from './settings-options';
import type { SettingsDialogProps } from './settings-props';
import { OptionRow, Section, SelectedHint } from './SettingsSection';

export const BPM_KNOB_MIN = 40;
export const BPM_KNOB_MAX = 220;
/** The detection range stays at least this wide. */
export const BPM_MIN_WIDTH = 5;

/** The range after turning MIN to v: MIN stays 5 BPM below MAX. */
export const withBpmMin = ([, max]: readonly [number, number], v: number): [number, number] => [Math.min(v, max - BPM_MIN_WIDTH), max];
/** The range after turning MAX to v: MAX stays 5 BPM above MIN. */
export const withBpmMax = ([min]: readonly [number, number], v: number): [number, number] => [min, Math.max(v, min + BPM_MIN_WIDTH)];

export function EnginePage(props: SettingsDialogProps) {
  const range = (): [number, number] => props.bpmRange?.() ?? [60, 180];
  const bpm = (v: number) => v.toFixed(0);
  return (
    <>
      <Section label="decks" hint={HINTS.decks}>
        <OptionRow options={DECK_OPTIONS} current={() => props.deckCount?.()} onChoose={(n) => props.onDeckCount?.(n)} />
      </Section>
      <Section label="BPM detection range" hint={HINTS.bpmRange}>
        <div class="dj-set__knobs">
          <Knob label="MIN" size={40} min={BPM_KNOB_MIN} max={BPM_KNOB_MAX} defaultValue={60} format={bpm} value={() => range()[0]} onChange={(v) => props.onBpmRange?.(withBpmMin(range(), v))} />
          <Knob label="MAX" size={40} min={BPM_KNOB_MIN} max={BPM_KNOB_MAX} defaultValue={180} format={bpm} value={() => range()[1]} onChange={(v) => props.onBpmRange?.(withBpmMax(range(), v))} />
        </div>
      </Section>
      <Section label="what SYNC matches on the lead">
        <OptionRow options={SYNC_OPTIONS} current={() => props.syncScope?.()} onChoose={(v) => props.onSyncScope?.(v)} />
        <SelectedHint options={SYNC_OPTIONS} current={() => props.syncScope?.()} />
        <div class="dj-set__hint">{HINTS.sync}</div>
      </Section>
      <Section label="crossfader curve">
        <OptionRow options={CURVE_OPTIONS} current={() => props.crossfadeCurve?.()} onChoose={(v) => props.onCrossfadeCurve?.(v)} />
        <SelectedHint options={CURVE_OPTIONS} current={() => props.crossfadeCurve?.()} />
      </Section>
      <Section label="channel EQ">
        <OptionRow options={EQ_OPTIONS} current={() => props.eqBands?.()} onChoose={(n) => props.onEqBands?.(n)} />
        <SelectedHint options={EQ_OPTIONS} current={() => props.eqBands?.()} />
        <div class="dj-set__hint">{HINTS.eq}</div>
      </Section>
    </>
  );
}
