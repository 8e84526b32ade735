// The on-screen deck: it shows one deck's snapshot and sends every gesture to the deck's actions;
// it keeps only view state (open menus, pages, display modes).

import { createMemo, createSignal, Show } from 'solid-js';
import type { DeckSnapshot } from '../../engine/engine';
import type { MusicalKey } from '../../engine/keys';
import type { DeckActions, LoadStatus, MasterRef } from '../../engine/session';
import type { KeyNotation, PhaseMode, WaveformStyle } from '../../engine/settings';
import type { TrackSection } from '../../engine/types';
import type { SpectrumAnalyser } from '../widgets/deck-spectrum-frame';
import { BpmModal } from '../widgets/BpmModal';
import { Button } from '../widgets/Button';
import { hundredths, tempoTexts, trackTempo, usableAnalysis } from './deck-view';
import './deck.css';

export interface DeckPanelProps {
  index?: number;
  deck: DeckSnapshot;
  status?: LoadStatus;
  actions: DeckActions;
  keyNotation?: KeyNotation;
  waveform?: WaveformStyle;
  tempoRange: number;
  masterKey?: MusicalKey | null;
  masterSet?: boolean;
  masterRef?: MasterRef | null;
  phaseMode?: PhaseMode;
  sectionLabelThreshold?: number;
  sections?: readonly TrackSection[] | null;
  onSectionBoundary?: (t: number) => void;
  alwaysAdvanced?: boolean;
  dragOver?: boolean;
  onOpenFile?: () => void;
  inputSupported?: boolean;
  spectrum?: SpectrumAnalyser | null;
  label?: string;
  class?: string;
}

const CUE_TITLE =
  'cue: seek to the cue point · shift: set the cue point to the playhead · option/alt+shift: align the beat grid to the playhead · ⌘/ctrl+shift: mark the beat under the playhead as the downbeat';

export function DeckPanel(props: DeckPanelProps) {
  const index = () => props.index ?? 1;
  const deck = () => props.deck;
  const hasTrack = () => deck().track !== null;
  const analysis = () => deck().track?.analysis ?? null;
  const usable = createMemo(() => usableAnalysis(analysis()));
  const tempo = () => trackTempo(analysis());
  const isFile = () => deck().source === 'file';

  const onCue = (e: MouseEvent) => {
    const a = props.actions;
    if (e.metaKey || e.ctrlKey) {
      if (e.shiftKey) a.markDownbeatAtPlayhead();
    } else if (e.shiftKey) {
      if (e.altKey) a.alignGridAtPlayhead();
      else a.setCueAtPlayhead();
    } else a.seek(deck().cue);
  };

  const syncTitle = () => {
    const d = deck();
    if (d.synced && d.syncBlip) return 'SYNC paused (you moved the phase) — still following the tempo; click to release the sync';
    if (d.synced) return 'SYNC on — this deck follows the lead; click to stop following';
    return 'SYNC — follow the lead (BPM + beat grid + downbeat, per the transport setting)';
  };

  const [bpmOpen, setBpmOpen] = createSignal(false);

  const classes = () => {
    const names = ['dj-deck', `dj-deck--${index()}`];
    if (props.status?.phase === 'ready') names.push('dj-deck--flash');
    if (props.class) names.push(props.class);
    return names.join(' ');
  };

  return (
    <section class={classes()} data-deck={deck().id} aria-label={props.label ?? `DECK ${index()}`}>
      <header class="dj-deck__head">
        <span class="dj-deck__label">{props.label ?? `DECK ${index()}`}</span>
        <Show when={isFile()}>
          <Show
            when={deck().track}
            fallback={
              <button type="button" class="dj-deck__nofile" title="load a file into this deck" onClick={() => props.onOpenFile?.()}>
                — no file —
              </button>
            }
          >
            {(t) => <span class="dj-deck__name">{t().name}</span>}
          </Show>
          <Show when={usable() && tempo() > 0}>
            {(_) => {
              const t = () => tempoTexts(tempo(), deck().rate);
              return (
                <span
                  class="dj-bpm"
                  role="button"
                  tabindex="0"
                  aria-label="original BPM — double-click to correct (half / double / ±0.5 / ±0.01)"
                  title="double-click to correct the detected BPM"
                >
                  <span
                    class="dj-bpm__track"
                    onDblClick={() => setBpmOpen(true)}
                    onKeyDown={(e) => e.key === 'Enter' && setBpmOpen(true)}
                  >
                    {t().track}
                  </span>
                  <span class="dj-bpm__arrow">→</span>
                  <span class="dj-bpm__current">{t().current}</span>
                  <span class={t().zero ? 'dj-bpm__diff dj-bpm__diff--zero' : 'dj-bpm__diff'}>{t().diff}</span>
                  <span class="dj-bpm__unit">BPM</span>
                </span>
              );
            }}
          </Show>
          <Button
            size="sm"
            class="dj-deck__sync"
            active={deck().synced}
            blink={deck().synced && deck().syncBlip}
            disabled={!deck().synced && (!hasTrack() || !props.masterSet || !(tempo() > 0))}
            title={syncTitle()}
            onClick={() => props.actions.toggleSync()}
          >
            sync
          </Button>
          <Button
            size="sm"
            danger
            class="dj-deck__lead"
            active={deck().master}
            title="lead deck (reference track of the mix)"
            onClick={() => props.actions.setMaster(!deck().master)}
          >
            lead
          </Button>
        </Show>
      </header>

      <Show when={props.status}>
        {(s) => (
          <div class={`dj-deck__status dj-deck__status--${s().phase === 'error' ? 'error' : 'ready'}`}>
            {(() => {
              const st = s();
              return st.phase === 'error' ? `✕ ${st.message}` : st.phase === 'ready' ? 'ready' : st.phase === 'decoding' ? 'decoding…' : 'analyzing…';
            })()}
          </div>
        )}
      </Show>

      <div class="dj-deck__transport">
        <Button
          size="lg"
          solid
          class="dj-deck__play"
          disabled={!hasTrack()}
          title={deck().state === 'playing' ? '⏸ PAUSE' : '▶ PLAY'}
          onClick={() => props.actions.toggle()}
        >
          {deck().state === 'playing' ? '⏸' : '▶ '}
        </Button>
        <Button size="sm" class="dj-deck__cue" active={deck().cue > 0} disabled={!hasTrack()} title={CUE_TITLE} onClick={onCue}>
          CUE
        </Button>
      </div>

      <Show when={!hasTrack() && isFile()}>
        <button
          type="button"
          class={props.dragOver ? 'dj-deck__hint dj-deck__hint--over' : 'dj-deck__hint'}
          onClick={() => props.onOpenFile?.()}
        >
          {props.dragOver ? `release to load → deck ${index()}` : 'drop an audio file'}
        </button>
      </Show>
      <Show when={bpmOpen()}>
        <BpmModal
          current={tempo}
          detected={() => analysis()?.bpmDetected ?? null}
          onHalf={() => props.actions.setOriginalBpm(tempo() / 2)}
          onDouble={() => props.actions.setOriginalBpm(tempo() * 2)}
          onTwoThirds={() => props.actions.setOriginalBpm(tempo() / 1.5)}
          onTripleHalf={() => props.actions.setOriginalBpm(tempo() * 1.5)}
          onStep={(direction, step) => props.actions.setOriginalBpm(hundredths(tempo() + direction * step))}
          onTap={(bpm) => props.actions.setOriginalBpm(hundredths(bpm))}
          onApply={(bpm) => props.actions.setOriginalBpm(hundredths(bpm))}
          onReset={() => {
            const detected = analysis()?.bpmDetected;
            if (detected !== undefined && detected > 0) props.actions.setOriginalBpm(detected);
          }}
          onClose={() => setBpmOpen(false)}
        />
      </Show>
    </section>
  );
}
