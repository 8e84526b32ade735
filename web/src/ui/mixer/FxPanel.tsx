// One effect unit: the effect choice, send tap, level, on/off, three knobs with the effect's
// three buttons under them, the monitor CUE and the deck routing buttons.

import { createMemo, For, Index, Show } from 'solid-js';
import { CHORUS_RATE_PRESETS, CHORUS_SYNC_CYCLES, EFFECT_KINDS, FX_BUTTONS, KNOB_LABELS, REVERB_SIZE_PRESETS, STUTTER_RESOLUTIONS, type FxSnapshot } from '../../engine/fx';
import type { EffectKind } from '../../engine/wire';
import { sameRecord } from '../../library/records';
import { Button, read, type MaybeFn } from '../widgets/Button';
import { settled } from '../widgets/fields';
import { Knob } from '../widgets/Knob';
import './mixer.css';

const MAX_ROUTED = 4;

export interface FxButtonView {
  text: string;
  lit: boolean;
  /** The name given to `fxButton`. */
  name: string;
}

/** The text and lit state of button i (0–2) of the unit's effect. */
export function fxButtonView(fx: FxSnapshot, effect: EffectKind, i: number): FxButtonView {
  const name = FX_BUTTONS[effect][i] as string;
  switch (`${effect}:${i}`) {
    case 'reverb:0':
      return { name, text: fx.sizePreset >= 0 ? (REVERB_SIZE_PRESETS[fx.sizePreset]?.label ?? 'CUST') : 'CUST', lit: fx.sizePreset >= 0 };
    case 'reverb:1':
      return { name, text: 'FREEZE', lit: fx.freeze };
    case 'reverb:2':
      return { name, text: 'SHIMMER', lit: fx.shimmer };
    case 'echo:0':
      return { name, text: 'TAP', lit: false };
    case 'echo:1':
      return { name, text: 'HOLD', lit: fx.hold };
    case 'echo:2':
      return { name, text: 'INVERT', lit: fx.invert };
    case 'chorus:0': {
      if (fx.ratePreset < 0) return { name, text: 'CUST', lit: false };
      const text = fx.sync ? (CHORUS_SYNC_CYCLES[fx.ratePreset] ?? CHORUS_SYNC_CYCLES[1]).label : (CHORUS_RATE_PRESETS[fx.ratePreset]?.label ?? 'CUST');
      return { name, text, lit: true };
    }
    case 'chorus:1':
      return { name, text: 'WIDE', lit: fx.wide };
    case 'chorus:2':
      return { name, text: 'SYNC', lit: fx.sync };
    case 'stutter:0':
      return { name, text: (STUTTER_RESOLUTIONS[fx.resPreset] ?? STUTTER_RESOLUTIONS[2]).label, lit: fx.resPreset >= 0 };
    case 'stutter:1':
      return { name, text: 'HOLD', lit: fx.hold };
    default:
      return { name, text: 'FILTER', lit: fx.filter };
  }
}

export interface FxPanelProps {
  index: 0 | 1;
  fx: () => FxSnapshot | undefined;
  deckCount: MaybeFn<number>;
  monitorConfigured: MaybeFn<boolean>;
  setFxEffect(index: 0 | 1, effect: EffectKind | null): void;
  setFxPre(index: 0 | 1, on: boolean): void;
  setFxLevel(index: 0 | 1, level: number): void;
  setFxOn(index: 0 | 1, on: boolean): void;
  setFxParam(index: 0 | 1, knob: number, position: number): void;
  fxButton(index: 0 | 1, name: string): void;
  setFxCue(index: 0 | 1, on: boolean): void;
  setFxDeck(index: 0 | 1, deckNumber: number, on: boolean): void;
  size?: number;
  class?: string;
}

export function FxPanel(props: FxPanelProps) {
  const unit = () => props.index + 1;
  // The unit's snapshot is a new object with every telemetry event; the panel follows it only
  // when something in it changed, so a frame without changes costs the panel nothing.
  const fx = settled(() => props.fx(), sameRecord);
  const effect = (): EffectKind => fx()?.effect ?? 'reverb';
  const none = () => !fx()?.effect;
  const level = createMemo(() => fx()?.level ?? 0);
  const decks = () => Array.from({ length: Math.min(MAX_ROUTED, Math.max(0, read(props.deckCount))) }, (_, i) => i + 1);
  const routed = (n: number) => fx()?.decks.includes(`deck-${n}`) === true;

  return (
    <section class={`dj-fx dj-fx--${unit()}${props.class ? ` ${props.class}` : ''}`} aria-label={`fx ${unit()}`}>
      <div class="dj-fx__head">
        <span class="dj-fx__title">{`FX ${unit()}`}</span>
        <select
          class="dj-fx__effect"
          aria-label={`fx ${unit()} effect`}
          value={effect()}
          onChange={(e) => props.setFxEffect(props.index, e.currentTarget.value as EffectKind)}
        >
          <For each={EFFECT_KINDS}>{(kind) => <option value={kind} selected={kind === effect()}>{kind.toUpperCase()}</option>}</For>
        </select>
        <Button
          size="sm"
          active={() => fx()?.sendPre === true}
          title="send tap: POST fader (the mix position) — click for PRE (post EQ/filter, before the fader)"
          onClick={() => props.setFxPre(props.index, !fx()?.sendPre)}
        >
          {fx()?.sendPre ? 'PRE' : 'POST'}
        </Button>
      </div>
      <div class="dj-fx__body">
        <div class="dj-fx__main">
          <Knob
            label="LEVEL"
            size={props.size}
            min={0}
            max={1}
            value={level}
            format={(v) => `${Math.round(v * 100)}%`}
            onChange={(v) => props.setFxLevel(props.index, v)}
          />
          <Button size="sm" active={() => fx()?.on === true} title="on/off (the wet return)" onClick={() => props.setFxOn(props.index, !fx()?.on)}>
            {fx()?.on ? 'ON' : 'OFF'}
          </Button>
        </div>
        <Index each={[0, 1, 2]}>
          {(i) => {
            const position = createMemo(() => fx()?.params[effect()][i()] ?? 0);
            const view = () => {
              const f = fx();
              return f ? fxButtonView(f, effect(), i()) : { name: '', text: '', lit: false };
            };
            return (
              <div class="dj-fx__column">
                <Knob
                  label={() => KNOB_LABELS[effect()][i()] ?? ''}
                  size={props.size}
                  min={0}
                  max={1}
                  disabled={none}
                  value={position}
                  onChange={(p) => props.setFxParam(props.index, i(), p)}
                />
                <Button size="sm" active={() => view().lit} disabled={none} title={() => view().text} onClick={() => props.fxButton(props.index, view().name)}>
                  {view().text}
                </Button>
              </div>
            );
          }}
        </Index>
      </div>
      <div class="dj-fx__foot">
        <Show when={read(props.monitorConfigured)}>
          <Button
            size="sm"
            active={() => fx()?.cue === true}
            title="CUE — send this fx slot's WET return to the monitor (cue) bus (hear the effect while setting it up)"
            onClick={() => props.setFxCue(props.index, !fx()?.cue)}
          >
            CUE
          </Button>
        </Show>
        <div class="dj-fx__decks">
          <For each={decks()}>
            {(n) => (
              <Button
                size="sm"
                active={() => routed(n)}
                title={`deck ${n} → fx ${unit()}`}
                aria-label={`route deck ${n} to fx ${unit()}`}
                aria-pressed={routed(n) ? 'true' : 'false'}
                onClick={() => props.setFxDeck(props.index, n, !routed(n))}
              >
                {String(n)}
              </Button>
            )}
          </For>
        </div>
      </div>
    </section>
  );
}
