// The deck grid with the mixer, the effect row and the master row on wide windows, and the same
// parts as swipeable pages on narrow ones; the overlay that asks a browser for its first gesture.

import { For, Show, createMemo, type JSX } from 'solid-js';
import { isDesktop } from '../../engine/desktop';
import type { Session } from '../../engine/session';
import { settings } from '../../engine/settings';
import { Button } from '../widgets/Button';
import { DeckPanel } from '../deck/DeckPanel';
import { DropZone } from '../deck/DropZone';
import { Crossfader } from '../mixer/Crossfader';
import { FxPanel } from '../mixer/FxPanel';
import { MasterSection } from '../mixer/MasterSection';
import { MixerChannels } from '../mixer/MixerChannels';
import { MonitorSection } from '../mixer/MonitorSection';
import { matchMediaSignal } from '../theme/media';
import { PAGE_TABS, isSwipeControl, mobilePages, shownPage, swipeTarget, type MobilePage } from './pages';
import './frame.css';

/** The compact layout: narrow windows show one page at a time. */
export const COMPACT_QUERY = '(width <= 1200px)';

export interface AppLayoutProps {
  session: Session;
  /** The deck under a desktop file drag or an explorer drag. */
  dragDeck: string | null;
  mobilePage: MobilePage;
  setMobilePage: (page: MobilePage) => void;
  onOpenFile: (deckIndex: number) => void;
}

export function AppLayout(props: AppLayoutProps) {
  const store = settings();
  const compact = matchMediaSignal(COMPACT_QUERY);
  const pages = createMemo(() => mobilePages(store.mixerVisible.get(), store.fxVisible.get()));
  const page = createMemo(() => shownPage(pages(), props.mobilePage));
  const decks = () => props.session.decks;
  // The monitor is usable while its bus has a device.
  const monitorUsable = () => store.monitorUsable();

  // One finger from touch start to end; null while no swipe runs.
  let swipe: { id: number; x: number; y: number } | null = null;
  const onTouchStart: JSX.EventHandler<HTMLElement, TouchEvent> = (e) => {
    swipe = null;
    const touch = e.touches[0];
    if (e.touches.length !== 1 || !touch || page() === 'mix' || isSwipeControl(e.target)) return;
    swipe = { id: touch.identifier, x: touch.clientX, y: touch.clientY };
  };
  const onTouchMove: JSX.EventHandler<HTMLElement, TouchEvent> = (e) => {
    if (!swipe) return;
    if (e.touches.length !== 1) {
      swipe = null;
      return;
    }
    const touch = Array.from(e.touches).find((t) => t.identifier === swipe?.id);
    if (!touch) return;
    const target = swipeTarget(pages(), page(), touch.clientX - swipe.x, touch.clientY - swipe.y);
    if (target === null) return;
    swipe = null;
    if (target !== 'stay') props.setMobilePage(target);
  };
  const endSwipe = () => {
    swipe = null;
  };

  const decksClass = () =>
    ['app__decks', store.mixerVisible.get() ? 'app__decks--mixer' : '', decks().length === 2 ? 'app__decks--2' : 'app__decks--4']
      .filter(Boolean)
      .join(' ');

  return (
    <>
      <nav class="app__pagetabs" aria-label="mobile pages">
        <For each={PAGE_TABS.filter(([id]) => pages().includes(id))}>
          {([id, label]) => (
            <Button class={`app__pagetab${page() === id ? ' is-active' : ''}`} onClick={() => props.setMobilePage(id)}>
              {label}
            </Button>
          )}
        </For>
      </nav>
      <main
        class="app__grid"
        data-page={page()}
        onTouchStart={onTouchStart}
        onTouchMove={onTouchMove}
        onTouchEnd={endSwipe}
        onTouchCancel={endSwipe}
      >
        <Show when={store.fxVisible.get()}>
          <div class="app__fxrow">
            <For each={[0, 1] as const}>
              {(index) => (
                <FxPanel
                  index={index}
                  fx={() => props.session.fx(index)}
                  deckCount={() => decks().length}
                  monitorConfigured={monitorUsable}
                  setFxEffect={(i, e) => props.session.setFxEffect(i, e)}
                  setFxPre={(i, on) => props.session.setFxPre(i, on)}
                  setFxLevel={(i, l) => props.session.setFxLevel(i, l)}
                  setFxOn={(i, on) => props.session.setFxOn(i, on)}
                  setFxParam={(i, k, p) => props.session.setFxParam(i, k, p)}
                  fxButton={(i, n) => props.session.fxButton(i, n)}
                  setFxCue={(i, on) => props.session.setFxCue(i, on)}
                  setFxDeck={(i, n, on) => props.session.setFxDeck(i, n, on)}
                />
              )}
            </For>
          </div>
        </Show>
        <div class="app__decks-room">
          <div class={decksClass()}>
            <For each={decks()}>
              {(deck) => (
                <DropZone
                  class={`app__cell app__cell--${deck.index}`}
                  label={`release to load → deck ${deck.index}`}
                  showLabel={deck.snapshot().track !== null}
                  dataDeck={deck.id}
                  nativeHover={props.dragDeck === deck.id}
                  onFiles={(files) => void props.session.drop(deck.id, files)}
                >
                  <DeckPanel
                    index={deck.index}
                    deck={deck.snapshot()}
                    status={deck.status()}
                    actions={deck.actions}
                    keyNotation={store.keyNotation.get()}
                    waveform={store.waveform.get()}
                    phaseMode={store.phaseMode.get()}
                    sectionLabelThreshold={store.structureLabels.get()}
                    tempoRange={props.session.tempoRange(deck.id)}
                    masterKey={deck.masterKey()}
                    masterSet={deck.masterSet()}
                    masterRef={deck.masterRef()}
                    alwaysAdvanced={compact()}
                    dragOver={props.dragDeck === deck.id}
                    onOpenFile={() => props.onOpenFile(deck.index)}
                    inputSupported={isDesktop()}
                    spectrum={props.session.deckSpectrum(deck.id)}
                  />
                </DropZone>
              )}
            </For>
            <Show when={store.mixerVisible.get()}>
              <section class="app__mixer" aria-label="mixer">
                <MixerChannels
                  channels={decks().map((d) => ({ index: d.index, state: d.snapshot, actions: d.actions }))}
                  monitorConfigured={monitorUsable}
                />
                <Crossfader
                  class="app__xfader"
                  position={props.session.crossfadePosition}
                  curve={() => store.crossfadeCurve.get()}
                  onChange={(p) => props.session.setCrossfadePosition(p)}
                  deckCount={() => decks().length}
                  side={(n) => props.session.crossfadeSides()[`deck-${n}`]}
                  onAssign={(n, side) => props.session.assignCrossfade(n, side)}
                  vertical={compact}
                />
              </section>
            </Show>
          </div>
        </div>
        <Show when={store.masterVisible.get()}>
          <div class="app__master">
            <MonitorSection
              snapshot={props.session.snapshot}
              supported={monitorUsable}
              onVolume={(v) => props.session.setMonitorVolume(v)}
              onCueMix={(m) => props.session.setMonitorCueMix(m)}
            />
            <MasterSection
              class="app__master__bar"
              snapshot={props.session.snapshot}
              onMasterGain={(g) => props.session.setMasterGain(g)}
              masterAnalyser={() => props.session.masterAnalyser()}
            />
          </div>
        </Show>
      </main>
      <Show when={!props.session.unlocked()}>
        <div
          class="app__lock"
          role="button"
          tabindex="0"
          onClick={() => void props.session.unlock()}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' && e.key !== ' ') return;
            e.preventDefault();
            void props.session.unlock();
          }}
        >
          <div class="app__lock__title">tap to enable audio</div>
          <div class="app__lock__hint">browsers block audio until the first interaction</div>
        </div>
      </Show>
    </>
  );
}
