// The on-screen deck: it shows one deck's snapshot and sends every gesture to the deck's actions;
// it keeps only view state (open menus, pages, display modes). Its window listeners, installed
// with the panel and removed with it, close the menus on Escape and on a press outside them.
// Every text that comes from a file or a user (track names, cue labels) is a text node.

import { createMemo, createSignal, onCleanup, onMount, Show } from 'solid-js';
import type { DeckSnapshot } from '../../engine/engine';
import { parseKey, type MusicalKey } from '../../engine/keys';
import { rangeCovers, shownTempoRange, TEMPO_RANGE_STEPS, type DeckActions, type LoadStatus, type MasterRef } from '../../engine/session';
import type { KeyNotation, PhaseMode, WaveformStyle } from '../../engine/settings';
import { barStartTimes, phraseStartTimes } from '../../engine/structure';
import type { TrackSection } from '../../engine/types';
import { formatTime } from '../theme/format';
import { BpmModal } from '../widgets/BpmModal';
import { Button } from '../widgets/Button';
import { DeckSpectrum } from '../widgets/DeckSpectrum';
import { fieldMemos, settled } from '../widgets/fields';
import type { SpectrumAnalyser } from '../widgets/deck-spectrum-frame';
import { keyLabel } from '../widgets/key-labels';
import { KeyWheel } from '../widgets/KeyWheel';
import { PhaseBar } from '../widgets/PhaseBar';
import { StructureStrip } from '../widgets/StructureStrip';
import { Waveform, type ViewOut } from '../widgets/Waveform';
import { WaveformOverview } from '../widgets/WaveformOverview';
import { createAdvancedView, DeckAdvanced } from './DeckAdvanced';
import { CueMenu, SectionKindMenu } from './DeckMenus';
import {
  CUE_MENU_ROOM,
  hundredths,
  KIND_MENU_ROOM,
  menuPosition,
  pitchBounds,
  shownSections,
  tempoTexts,
  trackTempo,
  usableAnalysis,
} from './deck-view';
import { PitchFader } from './PitchFader';
import './deck.css';

export interface DeckPanelProps {
  index?: number;
  deck: DeckSnapshot;
  status?: LoadStatus;
  actions: DeckActions;
  keyNotation?: KeyNotation;
  waveform?: WaveformStyle;
  /** The deck's tempo range setting, percent. */
  tempoRange: number;
  masterKey?: MusicalKey | null;
  masterSet?: boolean;
  masterRef?: MasterRef | null;
  phaseMode?: PhaseMode;
  sectionLabelThreshold?: number;
  /** Sections shown instead of the analysis's. */
  sections?: readonly TrackSection[] | null;
  onSectionBoundary?: (t: number) => void;
  alwaysAdvanced?: boolean;
  dragOver?: boolean;
  onOpenFile?: () => void;
  /** External input is possible (inside the desktop shell). */
  inputSupported?: boolean;
  spectrum?: SpectrumAnalyser | null;
  label?: string;
  class?: string;
}

const CUE_TITLE =
  'cue: seek to the cue point · shift: set the cue point to the playhead · option/alt+shift: align the beat grid to the playhead · ⌘/ctrl+shift: mark the beat under the playhead as the downbeat';

interface CueMenuState {
  slot: number;
  x: number;
  y: number;
  /** The label the slot had when the menu opened: Escape puts it back. */
  label: string | null;
}

interface KindMenuState {
  section: number;
  x: number;
  y: number;
}

const windowSize = () => ({ width: window.innerWidth, height: window.innerHeight });

function statusText(s: Exclude<LoadStatus, null>): string {
  if (s.phase === 'error') return `✕ ${s.message}`;
  return s.phase === 'ready' ? 'ready' : s.phase === 'decoding' ? 'decoding…' : 'analyzing…';
}

export function DeckPanel(props: DeckPanelProps) {
  const index = () => props.index ?? 1;
  const label = () => props.label ?? `DECK ${index()}`;
  // Snapshots arrive with every telemetry event: each part of the panel follows only the fields
  // it shows.
  const fields = fieldMemos(() => props.deck);
  const deck = () => fields;
  const actions = () => props.actions;
  // Whether some deck leads is the engine's, not this deck's snapshot: asked again with each
  // snapshot, passed on when it changes.
  const masterSet = settled(() => {
    void props.deck;
    return props.masterSet === true;
  });
  const hasTrack = () => deck().track !== null;
  const analysis = () => deck().track?.analysis ?? null;
  const usable = createMemo(() => usableAnalysis(analysis()));
  const tempo = () => trackTempo(analysis());
  const isFile = () => deck().source === 'file';
  const duration = () => deck().track?.audio.duration ?? analysis()?.duration ?? 0;
  const sections = () => shownSections(props.sections, analysis());
  const downbeats = createMemo(() => barStartTimes(analysis(), deck().downbeatShift));
  const phrases = createMemo(() => phraseStartTimes(analysis(), deck().downbeatShift));
  const range = () => shownTempoRange(props.tempoRange, deck().rate);
  const bounds = () => pitchBounds(range());
  const viewOut: ViewOut = { current: null };

  const [sourceOpen, setSourceOpen] = createSignal(false);
  const [spectrumView, setSpectrumView] = createSignal<'2d' | '3d'>('2d');
  const [remaining, setRemaining] = createSignal(false);
  const [advanced, setAdvanced] = createSignal(false);
  const advancedView = createAdvancedView();
  const [wheelOpen, setWheelOpen] = createSignal(false);
  const [bpmOpen, setBpmOpen] = createSignal(false);
  const [cueMenu, setCueMenu] = createSignal<CueMenuState | null>(null);
  const [kindMenu, setKindMenu] = createSignal<KindMenuState | null>(null);
  let sourceArea: HTMLDivElement | undefined;
  let cueMenuEl: HTMLDivElement | undefined;
  let kindMenuEl: HTMLDivElement | undefined;

  const openCueMenu = (slot: number, x: number, y: number) => {
    setKindMenu(null);
    setCueMenu({ slot, ...menuPosition(x, y, windowSize(), CUE_MENU_ROOM), label: deck().hotCueLabels[slot] ?? null });
  };
  /** Escape or a press outside: the label goes back to what it was when the menu opened. */
  const dismissCueMenu = () => {
    const m = cueMenu();
    if (!m) return;
    setCueMenu(null);
    if ((deck().hotCueLabels[m.slot] ?? null) !== m.label) actions().setHotCueLabel(m.slot, m.label, true);
  };
  const openKindMenu = (section: number, x: number, y: number) => {
    dismissCueMenu();
    setKindMenu({ section, ...menuPosition(x, y, windowSize(), KIND_MENU_ROOM) });
  };

  onMount(() => {
    const outside = (el: Element | undefined, e: Event) => !el || !(e.target instanceof Node && el.contains(e.target));
    const onPointer = (e: PointerEvent) => {
      if (sourceOpen() && outside(sourceArea, e)) setSourceOpen(false);
      if (cueMenu() && outside(cueMenuEl, e)) dismissCueMenu();
      if (kindMenu() && outside(kindMenuEl, e)) setKindMenu(null);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setSourceOpen(false);
      dismissCueMenu();
      setKindMenu(null);
    };
    window.addEventListener('pointerdown', onPointer, true);
    window.addEventListener('keydown', onKey);
    onCleanup(() => {
      window.removeEventListener('pointerdown', onPointer, true);
      window.removeEventListener('keydown', onKey);
    });
  });

  const onCue = (e: MouseEvent) => {
    const a = actions();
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

  const chooseSource = (source: 'file' | 'input') => {
    setSourceOpen(false);
    if (source !== deck().source) actions().setSource(source);
  };

  const keyTitle = () => {
    const c = analysis()?.keyConfidence;
    return c !== undefined && Number.isFinite(c) ? `key confidence ${Math.round(c * 100)}% — open the circle of fifths` : 'open the circle of fifths';
  };
  const keyBadge = () => {
    const s = deck().keyShift;
    return s === 0 ? null : `${s > 0 ? '+' : '−'}${Math.abs(s)}`;
  };

  const timeText = () => {
    const d = duration();
    const p = deck().position;
    return `${formatTime(remaining() ? Math.max(0, d - p) : p)} / ${formatTime(d)}`;
  };

  const classes = () => {
    const names = ['dj-deck', `dj-deck--${index()}`];
    if (props.status?.phase === 'ready') names.push('dj-deck--flash');
    if (props.class) names.push(props.class);
    return names.join(' ');
  };

  const samples = () => {
    const audio = deck().track?.audio;
    const channel = audio?.channels[0];
    return audio && channel && channel.length > 0 ? { channel, sampleRate: audio.sampleRate } : null;
  };

  return (
    <section class={classes()} data-deck={deck().id} aria-label={label()}>
      <header class="dj-deck__head">
        <div class="dj-deck__source" ref={sourceArea}>
          <button
            type="button"
            class="dj-deck__label"
            title="deck source — file / external input"
            aria-haspopup="menu"
            aria-expanded={sourceOpen() ? 'true' : 'false'}
            onClick={() => setSourceOpen(!sourceOpen())}
          >
            {label()} ▾
          </button>
          <Show when={sourceOpen()}>
            <div class="dj-deck__source-menu" role="menu" aria-label="deck source">
              <button type="button" role="menuitemradio" aria-checked={isFile() ? 'true' : 'false'} onClick={() => chooseSource('file')}>
                file
              </button>
              <button
                type="button"
                role="menuitemradio"
                aria-checked={isFile() ? 'false' : 'true'}
                disabled={!props.inputSupported}
                onClick={() => chooseSource('input')}
              >
                external input
              </button>
              <Show when={!props.inputSupported}>
                <span class="dj-deck__source-note">desktop only</span>
              </Show>
            </div>
          </Show>
        </div>
        <Show
          when={isFile()}
          fallback={
            <>
              <span class="dj-deck__input" title="this deck plays its routed INPUT (no transport) — the channel strip still shapes it">
                EXTERNAL INPUT
              </span>
              <Show when={props.inputSupported}>
                <Button size="sm" active={spectrumView() === '2d'} title="2D spectrum (log frequency × dB)" onClick={() => setSpectrumView('2d')}>
                  2D
                </Button>
                <Button size="sm" active={spectrumView() === '3d'} title="3D spectrum (the 2 s time trail)" onClick={() => setSpectrumView('3d')}>
                  3D
                </Button>
              </Show>
            </>
          }
        >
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
                <span class="dj-bpm" title="double-click to correct the detected BPM">
                  <span
                    class="dj-bpm__track"
                    role="button"
                    tabindex="0"
                    aria-label="original BPM — double-click to correct (half / double / ±0.5 / ±0.01)"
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
            disabled={!deck().synced && (!hasTrack() || !masterSet() || !(tempo() > 0))}
            title={syncTitle()}
            onClick={() => actions().toggleSync()}
          >
            sync
          </Button>
          <Button
            size="sm"
            danger
            class="dj-deck__lead"
            active={deck().master}
            title="lead deck (reference track of the mix)"
            onClick={() => actions().setMaster(!deck().master)}
          >
            lead
          </Button>
        </Show>
      </header>

      <div class="dj-deck__timeline">
        <Show when={isFile()}>
          <PhaseBar
            class="dj-deck__phase"
            position={() => deck().position}
            beatGrid={() => analysis()?.beatGrid}
            bpm={tempo}
            downbeats={downbeats}
            phrases={phrases}
            mode={() => props.phaseMode ?? 'bar'}
            master={() => props.masterRef}
            onPhaseSeek={(cells) => actions().phaseAlign(cells, props.phaseMode ?? 'bar')}
          />
          <div class="dj-deck__wave">
            <Waveform
              peaks={() => analysis()?.peaks}
              bands={() => analysis()?.bands}
              bandLevels={() => analysis()?.bandLevels}
              bandInterval={() => analysis()?.bandInterval}
              style={() => props.waveform ?? 'rgb'}
              samples={samples}
              position={() => deck().position}
              rate={() => deck().rate}
              duration={duration}
              beatGrid={() => analysis()?.beatGrid}
              bpm={tempo}
              downbeats={downbeats}
              phrases={phrases}
              loop={() => deck().loop}
              hotCues={() => deck().hotCues}
              hotCueColors={() => deck().hotCueColors}
              hotCueKinds={() => deck().hotCueKinds}
              sections={sections}
              labelThreshold={() => props.sectionLabelThreshold}
              deckIndex={index()}
              viewOut={viewOut}
              onSeek={(t) => actions().seek(t)}
              onPhaseNudge={(beats) => actions().nudgePhase(beats)}
              onHotCueDelete={(slot) => actions().setHotCue(slot, null)}
              onSectionBoundary={(t) => props.onSectionBoundary?.(t)}
            />
          </div>
          <div class="dj-deck__overview">
            <WaveformOverview
              peaks={() => analysis()?.peaks}
              bands={() => analysis()?.bands}
              bandLevels={() => analysis()?.bandLevels}
              bandInterval={() => analysis()?.bandInterval}
              style={() => props.waveform ?? 'rgb'}
              position={() => deck().position}
              duration={duration}
              hotCues={() => deck().hotCues}
              hotCueColors={() => deck().hotCueColors}
              hotCueKinds={() => deck().hotCueKinds}
              sections={sections}
              labelThreshold={() => props.sectionLabelThreshold}
              deckIndex={index()}
              viewOut={viewOut}
              onSeek={(t) => actions().seek(t)}
              onHotCueDelete={(slot) => actions().setHotCue(slot, null)}
              onSectionKindMenu={openKindMenu}
            />
          </div>
        </Show>
        <div class="dj-deck__pitch">
          <PitchFader
            value={deck().rate}
            min={bounds().min}
            max={bounds().max}
            onChange={(rate) => actions().setRate(rate)}
            keylock={deck().keylock}
            onKeylock={() => actions().setKeylock(!deck().keylock)}
            onJog={(direction, fine) => actions().jog(direction, fine)}
            range={range()}
            ranges={TEMPO_RANGE_STEPS}
            setRange={(r) => rangeCovers(r, deck().rate) && actions().setTempoRange(r)}
          />
        </div>
        <Show when={!isFile() && props.inputSupported}>
          <DeckSpectrum spectrum={() => props.spectrum} view={spectrumView} deckIndex={index()} />
        </Show>
      </div>

      <Show when={props.status}>
        {(s) => (
          <div class={`dj-deck__status dj-deck__status--${s().phase === 'error' ? 'error' : 'ready'}`} role="status">
            {statusText(s())}
            <Show when={s().phase === 'decoding' || s().phase === 'analyzing'}>
              <span class={s().phase === 'decoding' ? 'dj-deck__step dj-deck__step--lit' : 'dj-deck__step dj-deck__step--done'} />
              <span class={s().phase === 'analyzing' ? 'dj-deck__step dj-deck__step--lit' : 'dj-deck__step'} />
            </Show>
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
          onClick={() => actions().toggle()}
        >
          {deck().state === 'playing' ? '⏸' : '▶ '}
        </Button>
        <Button size="sm" class="dj-deck__cue" active={deck().cue > 0} disabled={!hasTrack()} title={CUE_TITLE} onClick={onCue}>
          CUE
        </Button>
        <StructureStrip
          class="dj-deck__struct"
          position={() => deck().position}
          analysis={analysis}
          downbeats={downbeats}
          sections={sections}
          labelThreshold={() => props.sectionLabelThreshold}
        />
        <button
          type="button"
          class="dj-deck__time"
          aria-label={remaining() ? 'time remaining — click to show elapsed time' : 'playback position — click to show time remaining'}
          title={remaining() ? 'click to show elapsed time' : 'click to show time remaining'}
          onClick={() => setRemaining(!remaining())}
        >
          {timeText()}
        </button>
        <div class="dj-deck__key">
          <Button
            size="sm"
            title="key shift −1 semitone"
            aria-label="key shift down one semitone"
            disabled={!usable()}
            onClick={() => actions().shiftKey(-1)}
          >
            ◀
          </Button>
          <Button
            size="sm"
            class="dj-deck__keybtn"
            disabled={!usable()}
            title={keyTitle()}
            onClick={() => deck().effectiveKey && setWheelOpen(true)}
          >
            {deck().effectiveKey ? keyLabel(deck().effectiveKey as MusicalKey, props.keyNotation ?? 'camelot') : 'KEY'}
            <Show when={keyBadge()}>{(b) => <span class="dj-deck__keyshift">{b()}</span>}</Show>
          </Button>
          <Button
            size="sm"
            title="key shift +1 semitone"
            aria-label="key shift up one semitone"
            disabled={!usable()}
            onClick={() => actions().shiftKey(1)}
          >
            ▶
          </Button>
        </div>
        <button
          type="button"
          class="dj-deck__sep"
          aria-expanded={advanced() || props.alwaysAdvanced ? 'true' : 'false'}
          onClick={() => setAdvanced(!advanced())}
        >
          {advanced() || props.alwaysAdvanced ? '⬙' : '⬘'}
        </button>
      </div>

      <Show when={advanced() || props.alwaysAdvanced}>
        <DeckAdvanced view={advancedView} deck={deck()} actions={actions()} sections={sections()} onCueMenu={openCueMenu} />
      </Show>

      <Show when={!hasTrack() && isFile()}>
        <button
          type="button"
          class={props.dragOver ? 'dj-deck__hint dj-deck__hint--over' : 'dj-deck__hint'}
          onClick={() => props.onOpenFile?.()}
        >
          {props.dragOver ? `release to load → deck ${index()}` : 'drop an audio file'}
        </button>
      </Show>

      <Show when={cueMenu()} keyed>
        {(m) => (
          <CueMenu
            ref={(el) => (cueMenuEl = el)}
            x={m.x}
            y={m.y}
            slot={m.slot}
            label={m.label}
            color={deck().hotCueColors[m.slot] ?? m.slot + 1}
            set={deck().hotCues[m.slot] !== null}
            onLabel={(text, immediate) => actions().setHotCueLabel(m.slot, text, immediate)}
            onColor={(c) => actions().setHotCueColor(m.slot, c)}
            onDelete={() => actions().clearHotCue(m.slot)}
            onClose={() => setCueMenu(null)}
          />
        )}
      </Show>
      <Show when={kindMenu()} keyed>
        {(m) => (
          <SectionKindMenu
            ref={(el) => (kindMenuEl = el)}
            x={m.x}
            y={m.y}
            kind={sections()[m.section]?.kind ?? null}
            onPick={(kind) => {
              setKindMenu(null);
              actions().setSectionKind(m.section, kind);
            }}
          />
        )}
      </Show>

      <Show when={wheelOpen() && deck().effectiveKey}>
        <KeyWheel
          current={() => deck().effectiveKey}
          detected={() => parseKey(analysis()?.key)}
          masterKey={() => props.masterKey}
          notation={() => props.keyNotation ?? 'camelot'}
          onPick={(key) => actions().setKey(key)}
          onClose={() => setWheelOpen(false)}
        />
      </Show>
      <Show when={bpmOpen()}>
        <BpmModal
          current={tempo}
          detected={() => analysis()?.bpmDetected ?? null}
          onHalf={() => actions().setOriginalBpm(tempo() / 2)}
          onDouble={() => actions().setOriginalBpm(tempo() * 2)}
          onTwoThirds={() => actions().setOriginalBpm(tempo() / 1.5)}
          onTripleHalf={() => actions().setOriginalBpm(tempo() * 1.5)}
          onStep={(direction, step) => actions().setOriginalBpm(hundredths(tempo() + direction * step))}
          onTap={(bpm) => actions().setOriginalBpm(hundredths(bpm))}
          onApply={(bpm) => actions().setOriginalBpm(hundredths(bpm))}
          onReset={() => {
            const detected = analysis()?.bpmDetected;
            if (detected !== undefined && detected > 0) actions().setOriginalBpm(detected);
          }}
          onClose={() => setBpmOpen(false)}
        />
      </Show>
    </section>
  );
}
