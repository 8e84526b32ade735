// The option rows of the settings pages: each option's value, button label and, where it has one,
// the hint shown while it is selected; and the fixed hints under some sections.

import type { CrossfadeCurve } from '../../engine/mixer';
import type { KeyNotation, PhaseMode, SyncScope, WaveformStyle } from '../../engine/settings';

export interface SettingOption<T> {
  value: T;
  label: string;
  hint?: string;
}

export const PHASE_OPTIONS: readonly SettingOption<PhaseMode>[] = [
  { value: 'beat', label: 'BEAT', hint: 'one beat per full bar width' },
  { value: 'bar', label: 'BAR', hint: 'one bar (4 beats, downbeat to downbeat) per full bar width, with beat ticks at 1/4 · 1/2 · 3/4 — the default' },
  {
    value: 'phrase',
    label: 'PHRASE',
    hint: 'one phrase (the detected phrase grid) per full bar width — click / drag aligns the PHRASE phase against the lead (needs a phrase grid on both decks)',
  },
];

export const SYNC_OPTIONS: readonly SettingOption<SyncScope>[] = [
  { value: 'bpm', label: 'BPM', hint: "tempo only — the rate matches the lead's BPM" },
  { value: 'beats', label: 'BPM + BEAT GRID', hint: 'the tempo and the beat grid line up' },
  { value: 'bars', label: 'BPM + BEAT GRID + DOWNBEAT', hint: 'tempo, beats and the bar (downbeat) line up' },
  { value: 'phrases', label: 'BPM + PHRASE GRID', hint: 'tempo and the phrase starts line up (falls back to the bar, then the beat, per track)' },
];

export const CURVE_OPTIONS: readonly SettingOption<CrossfadeCurve>[] = [
  {
    value: 'constantPower',
    label: 'CONSTANT POWER',
    hint: 'the classic DJ curve — both sides stay near unity over the middle of the travel (a small dip, ≈ −2 dB per side, in the exact center)',
  },
  { value: 'transition', label: 'TRANSITION', hint: "each side stays at full level over most of the travel — the fade only happens at the ends (Xone:96 'transition')" },
  { value: 'fastCut', label: 'FAST-CUT', hint: "the cut is near-instantaneous at the ends of the travel — scratch / cut mixing (Xone:96 'fast-cut')" },
];

export const EQ_OPTIONS: readonly SettingOption<3 | 4>[] = [
  { value: 3, label: '3', hint: 'classic 3 bands — LOW 200 Hz shelf · MID 1 kHz peak · HIGH 8 kHz shelf' },
  { value: 4, label: '4', hint: 'Xone:96 split mid — LOW 180 Hz · LO MID 350 Hz · HI MID 1.1 kHz · HIGH 3 kHz' },
];

export const STRUCTURE_OPTIONS: readonly SettingOption<number>[] = [
  { value: 0, label: 'ALL' },
  { value: 0.25, label: '0.25' },
  { value: 0.5, label: '0.5' },
  { value: 0.75, label: '0.75' },
  { value: 1, label: '1.0' },
];

export const NOTATION_OPTIONS: readonly SettingOption<KeyNotation>[] = [
  { value: 'letters', label: 'lettres' },
  { value: 'solfege', label: 'solfège' },
  { value: 'camelot', label: 'camelot' },
  { value: 'openkey', label: 'open key' },
];

export const WAVEFORM_OPTIONS: readonly SettingOption<WaveformStyle>[] = [
  { value: 'rgb', label: 'RGB' },
  { value: 'bands', label: '3 bands' },
];

export const DECK_OPTIONS: readonly SettingOption<2 | 4>[] = [
  { value: 2, label: '2' },
  { value: 4, label: '4' },
];

export const SWITCH_OPTIONS: readonly SettingOption<boolean>[] = [
  { value: true, label: 'on' },
  { value: false, label: 'off' },
];

/** Structure-label thresholds count as chosen within this distance. */
export const STRUCTURE_EPSILON = 0.000000001;

export const HINTS = {
  structureLabels: "song-section labels hide when the section's confidence is below this (the stripes always render)",
  waveform: 'RGB = spectral color per column · 3 bands = bass / mid / high levels stacked (CDJ colors)',
  mixer: 'gain · volume · EQ · filter are displayed',
  fx: 'reverb · echo are displayed',
  master: 'master volume + monitor are displayed (desktop only)',
  decks: 'applied immediately — decks keep their tracks, position and mix',
  bpmRange: 'out-of-range detections are doubled / halved into the range',
  sync: "a deck in SYNC follows the lead's tempo live — when the lead changes its tempo, the synced decks match it. The scope above also sets how a one-shot sync aligns (tempo, beat grid, and the bar).",
  eq: 'applied to every channel — the knob values are kept when switching',
  audioInterface:
    'every route (main, monitor, deck sends, fx sends, inputs, mixer return) runs on this ONE interface — two interfaces would drift (independent clocks) and arrive out of sync',
  sampleRate: 'set by the interface (CoreAudio) — not selectable',
  microphone: 'without the microphone permission every input stays silent (macOS privacy: the capture streams open but deliver zeros)',
  audioInterfaces:
    'the browser hides your audio interfaces until this site is allowed to capture audio (the permission prompt is the microphone — nothing is recorded)',
  updateCheck: 'a simple check of the latest version at launch — the manual check stays available below',
  desktopOnly: 'desktop only — the browser routes nothing but the main output',
  refused: 'refused: unknown anchor — the previous route is kept',
} as const;
