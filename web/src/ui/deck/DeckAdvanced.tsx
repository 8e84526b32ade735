// The deck's advanced area: quantise, and the loop, beat-jump and hot-cue pages.

import { createMemo, createSignal, For, type Signal } from 'solid-js';
import type { DeckSnapshot } from '../../engine/engine';
import type { DeckActions } from '../../engine/session';
import { phraseStartTimes } from '../../engine/structure';
import type { TrackSection } from '../../engine/types';
import { Button, Tabs } from '../widgets/Button';
import {
  engagedBeats,
  LAST_PAGE,
  lengthLabel,
  loopIsPhrase,
  loopIsSection,
  MAX_SCALED,
  MIN_SCALED,
  nextSection,
  padColor,
  padTitle,
  pageLengths,
  shownPage,
  snapLength,
  targetPage,
  trackTempo,
  type PageChoice,
} from './deck-view';

/** The area's view state, kept by the panel so that it outlives the area being hidden. */
export interface AdvancedView {
  tab: Signal<string>;
  loopPage: Signal<PageChoice | null>;
  jumpPage: Signal<PageChoice | null>;
}

export function createAdvancedView(): AdvancedView {
  return { tab: createSignal('loop'), loopPage: createSignal<PageChoice | null>(null), jumpPage: createSignal<PageChoice | null>(null) };
}

export interface DeckAdvancedProps {
  view: AdvancedView;
  deck: DeckSnapshot;
  actions: DeckActions;
  sections: readonly TrackSection[];
  /** A right click on a set pad asks for the cue menu at the pointer. */
  onCueMenu: (slot: number, x: number, y: number) => void;
}

const TABS = [
  ['loop', 'loop'],
  ['jump', 'jump'],
  ['hotcues', 'hot cues'],
] as const;

const beatsText = (l: number) => `${lengthLabel(l)} ${l > 1 ? 'beats' : 'beat'}`;

/** Whether a pre-trigger of this kind is armed. */
const armedPre = (pre: unknown, kind: string) => typeof pre === 'object' && pre !== null && (pre as { kind?: unknown }).kind === kind;

/** One row of four lengths with its page arrows; the page follows the length unless the user moved it. */
function LengthPages(props: {
  choice: Signal<PageChoice | null>;
  length: () => number;
  noun: 'loop' | 'jump';
  disabled: () => boolean;
  lit: (l: number) => boolean;
  armed?: (l: number) => boolean;
  onPick: (l: number) => void;
}) {
  const [choice, setChoice] = props.choice;
  const target = () => targetPage(props.length());
  const page = () => shownPage(choice(), target());
  const move = (by: number) => setChoice({ target: target(), page: Math.min(LAST_PAGE, Math.max(0, page() + by)) });
  return (
    <div class="dj-deck__row dj-deck__pages" data-page={page()}>
      <Button
        size="sm"
        title={`previous ${props.noun} lengths`}
        aria-label={`previous ${props.noun} lengths`}
        disabled={props.disabled() || page() === 0}
        onClick={() => move(-1)}
      >
        ◀
      </Button>
      <For each={pageLengths(page())}>
        {(l) => (
          <Button
            size="sm"
            class={props.armed?.(l) ? 'dj-deck__len dj-deck__btn--armed' : 'dj-deck__len'}
            active={props.lit(l)}
            aria-pressed={props.armed?.(l) || props.lit(l) ? 'true' : 'false'}
            title={`${props.noun} ${beatsText(l)}`}
            disabled={props.disabled()}
            onClick={() => props.onPick(l)}
          >
            {lengthLabel(l)}
          </Button>
        )}
      </For>
      <Button
        size="sm"
        title={`next ${props.noun} lengths`}
        aria-label={`next ${props.noun} lengths`}
        disabled={props.disabled() || page() === LAST_PAGE}
        onClick={() => move(1)}
      >
        ▶
      </Button>
    </div>
  );
}

/** A button lit with the armed style while `armed` holds. */
function ArmButton(props: { text: string; armed: boolean; disabled: boolean; title: string; onClick: () => void }) {
  return (
    <Button
      size="sm"
      class={props.armed ? 'dj-deck__btn--armed' : undefined}
      aria-pressed={props.armed ? 'true' : 'false'}
      disabled={props.disabled}
      title={props.title}
      onClick={() => props.onClick()}
    >
      {props.text}
    </Button>
  );
}

export function DeckAdvanced(props: DeckAdvancedProps) {
  const [tab, setTab] = props.view.tab;
  const deck = () => props.deck;
  const a = () => deck().track?.analysis ?? null;
  const tempo = () => trackTempo(a());
  const noTempo = () => !(tempo() > 0);
  const loop = () => deck().loop;
  const engaged = () => engagedBeats(loop(), tempo());
  const engagedSnap = () => (loop() ? snapLength(engaged()) : null);
  const phrases = createMemo(() => phraseStartTimes(a(), deck().downbeatShift));
  const duration = () => deck().track?.audio.duration ?? a()?.duration ?? 0;
  const next = () => nextSection(props.sections, deck().position);
  const hasTrack = () => deck().track !== null;
  const allSet = () => deck().hotCues.every((c) => c !== null);

  const isPhraseLoop = () => loopIsPhrase(loop(), phrases(), duration());
  const isSectionLoop = () => loopIsSection(loop(), props.sections);
  const preLoop = () => armedPre(deck().phrasePre, 'loop');
  const preSection = () => armedPre(deck().phrasePre, 'sectionLoop');

  const padClick = (slot: number, e: MouseEvent) => {
    if (e.shiftKey) props.actions.setHotCue(slot, null);
    else props.actions.goHotCue(slot);
  };
  const padMenu = (slot: number, e: MouseEvent) => {
    e.preventDefault();
    if (deck().hotCues[slot] !== null) props.onCueMenu(slot, e.clientX, e.clientY);
  };

  return (
    <div class="dj-deck__adv">
      <Button
        size="sm"
        class="dj-deck__q"
        active={deck().loopQuantize}
        disabled={noTempo()}
        title={
          deck().loopQuantize
            ? 'quantize: ON — the loop start snaps to the nearest beat of the grid, a mid-beat jump waits for the next beat; click to turn quantize OFF'
            : 'quantize: OFF — everything engages exactly at the playhead; click for ON'
        }
        onClick={() => props.actions.cycleQuantize()}
      >
        Q
      </Button>
      <Tabs
        tabs={TABS}
        activeTab={tab}
        onSelect={setTab}
        ariaLabel="loop / jump / hot cues"
        class="dj-deck__tabbed"
        activeClassPrefix="dj-deck__tabbed--tab-"
      >
        <div class="dj-deck__page dj-deck__page--loop" role="group" aria-label="loop">
          <LengthPages
            choice={props.view.loopPage}
            noun="loop"
            length={() => (loop() ? engaged() : deck().loopLength)}
            disabled={noTempo}
            armed={(l) => engagedSnap() === l}
            lit={(l) => !loop() && snapLength(deck().loopLength) === l}
            onPick={(l) => props.actions.setLoop(engagedSnap() === l ? null : l)}
          />
          <div class="dj-deck__row">
            <Button
              size="sm"
              disabled={!loop()}
              title="move the loop BACK by one loop length (the playhead follows — engaged loop only)"
              onClick={() => props.actions.shiftLoop(-1)}
            >
              |◀
            </Button>
            <Button
              size="sm"
              disabled={!loop() || engaged() <= MIN_SCALED}
              title="halve the loop length (1/32 beat minimum)"
              onClick={() => props.actions.scaleLoop(0.5)}
            >
              /2
            </Button>
            <Button
              size="sm"
              disabled={!loop() || engaged() >= MAX_SCALED}
              title="double the loop length (64 beats maximum)"
              onClick={() => props.actions.scaleLoop(2)}
            >
              *2
            </Button>
            <Button
              size="sm"
              disabled={!loop()}
              title="move the loop FORWARD by one loop length (the playhead follows — engaged loop only)"
              onClick={() => props.actions.shiftLoop(1)}
            >
              ▶|
            </Button>
          </div>
          <div class="dj-deck__row dj-deck__structure" role="group" aria-label="phrase and section loops">
            <ArmButton
              text="¶"
              armed={isPhraseLoop()}
              disabled={phrases().length === 0}
              title={
                isPhraseLoop()
                  ? 'the loop IS the current phrase — click to DISARM the loop'
                  : 'loop the CURRENT phrase (from its start to the next phrase start — the playhead keeps going)'
              }
              onClick={() => (isPhraseLoop() ? props.actions.setLoop(null) : props.actions.loopCurrent('phrase'))}
            />
            <ArmButton
              text="PRE ¶"
              armed={preLoop()}
              disabled={phrases().length === 0}
              title={
                preLoop()
                  ? 'pre-trigger armed — at the next phrase start: engage a 1-phrase loop; click to disarm'
                  : 'arm: at the next phrase start engage a loop of one phrase'
              }
              onClick={() => (preLoop() ? props.actions.cancelPhrasePre() : props.actions.armPhrasePre({ kind: 'loop', phrases: 1 }))}
            />
            <ArmButton
              text="§"
              armed={isSectionLoop()}
              disabled={props.sections.length === 0}
              title={
                isSectionLoop()
                  ? 'the loop IS the current section — click to DISARM the loop'
                  : 'loop the CURRENT section (from its start to its end — the playhead keeps going)'
              }
              onClick={() => (isSectionLoop() ? props.actions.setLoop(null) : props.actions.loopCurrent('section'))}
            />
            <ArmButton
              text="PRE §"
              armed={preSection()}
              disabled={next() === null}
              title={
                preSection()
                  ? `pre-trigger armed — at the next section start (${next()?.kind ?? '…'}): engage a loop over it; click to disarm`
                  : `arm: when the playhead reaches the next section start (${next()?.kind ?? '…'}) engage a loop over that section`
              }
              onClick={() => (preSection() ? props.actions.cancelPhrasePre() : props.actions.armNextSectionLoop())}
            />
          </div>
        </div>

        <div class="dj-deck__page dj-deck__page--jump" role="group" aria-label="beat jump">
          <LengthPages
            choice={props.view.jumpPage}
            noun="jump"
            length={() => deck().jumpLength}
            disabled={noTempo}
            lit={(l) => snapLength(deck().jumpLength) === l}
            onPick={(l) => props.actions.setJumpLength(l)}
          />
          <div class="dj-deck__row">
            <Button size="sm" disabled={noTempo()} title="jump the playhead BACK by one jump length" onClick={() => props.actions.jump(-1)}>
              |◀
            </Button>
            <Button
              size="sm"
              disabled={noTempo() || deck().jumpLength <= MIN_SCALED}
              title="halve the jump length (1/32 beat minimum)"
              onClick={() => props.actions.scaleJumpLength(0.5)}
            >
              /2
            </Button>
            <Button
              size="sm"
              disabled={noTempo() || deck().jumpLength >= MAX_SCALED}
              title="double the jump length (64 beats maximum)"
              onClick={() => props.actions.scaleJumpLength(2)}
            >
              *2
            </Button>
            <Button size="sm" disabled={noTempo()} title="jump the playhead FORWARD by one jump length" onClick={() => props.actions.jump(1)}>
              ▶|
            </Button>
          </div>
          <div class="dj-deck__row dj-deck__structure" role="group" aria-label="phrase and section jumps">
            <Button
              size="sm"
              disabled={phrases().length === 0}
              title="jump to the PREVIOUS phrase start (quantize ON: fires at the next beat)"
              onClick={() => props.actions.jumpPhrase(-1)}
            >
              ¶◀
            </Button>
            <Button
              size="sm"
              disabled={phrases().length === 0}
              title="jump to the NEXT phrase start (quantize ON: fires at the next beat)"
              onClick={() => props.actions.jumpPhrase(1)}
            >
              ▶¶
            </Button>
            <Button
              size="sm"
              disabled={props.sections.length === 0}
              title="jump to the PREVIOUS section start — a second tap within one beat goes one section further back (quantize ON: fires at the next beat)"
              onClick={() => props.actions.jumpSection(-1)}
            >
              §◀
            </Button>
            <Button
              size="sm"
              disabled={props.sections.length === 0}
              title="jump to the NEXT section start (quantize ON: fires at the next beat)"
              onClick={() => props.actions.jumpSection(1)}
            >
              ▶§
            </Button>
          </div>
        </div>

        <div
          class="dj-deck__page dj-deck__page--hotcues"
          role="group"
          aria-label="hot cues — click: jump or mark · shift + click: delete · right click (set cue): text / color / delete"
        >
          <div class="dj-deck__pads">
            <For each={[0, 1, 2, 3, 4, 5, 6, 7]}>
              {(slot) => {
                const at = () => deck().hotCues[slot] ?? null;
                const kind = () => deck().hotCueKinds[slot] ?? null;
                const classes = () => {
                  const names = ['dj-cue', `dj-cue--${padColor(deck().hotCueColors[slot], slot)}`];
                  const k = kind();
                  if (k) names.push(`dj-cue--kind-${k}`);
                  return names.join(' ');
                };
                return (
                  <Button
                    size="sm"
                    class={classes()}
                    active={at() !== null}
                    disabled={!hasTrack()}
                    title={padTitle(slot, at(), deck().hotCueLabels[slot] ?? null, !!deck().hotCueLoops[slot])}
                    onClick={(e) => padClick(slot, e)}
                    onContextMenu={(e) => padMenu(slot, e)}
                  >
                    {deck().hotCueLoops[slot] ? `${slot + 1}↺` : String(slot + 1)}
                  </Button>
                );
              }}
            </For>
          </div>
          <Button
            size="sm"
            class="dj-deck__auto"
            disabled={props.sections.length === 0 || allSet()}
            title="fill the EMPTY slots with the structure-derived cues (a cue per section start — a same-kind section right after the previous one keeps only its first — your cues are never overwritten)"
            aria-label="apply the structure cues to the empty hot cue slots"
            onClick={() => props.actions.applyStructureCues()}
          >
            AUTO
          </Button>
        </div>
      </Tabs>
    </div>
  );
}
