// One mixer channel: the gain group (CUE and GAIN), the EQ group (band knobs from high to low and
// the volume fader with the deck's meter) and the filter group (LP, HP, DJ and the FILTER knob).
// When the groups do not fit, the strip shows them one tab at a time.

import { createEffect, createMemo, createSignal, For, on, onCleanup, onMount, Show } from 'solid-js';
import type { DeckFilter, EqBand, FilterMode } from '../../engine/deck';
import type { DeckSnapshot } from '../../engine/engine';
import { djFilter, GAIN_CEILING } from '../../engine/laws';
import { formatDb, formatHz } from '../theme/format';
import { matchMediaSignal } from '../theme/media';
import { Button, read, Tabs, type MaybeFn, type TabSpec } from '../widgets/Button';
import { fieldMemos } from '../widgets/fields';
import { Knob } from '../widgets/Knob';
import { LevelFader } from './LevelFader';
import { shouldTab, tabAfterScreenChange, type StripMeasure, type StripTab } from './strip-tabs';
import './mixer.css';

export const NARROW_QUERY = '(width <= 1200px)';
export const GAIN_SCALE = { center: 1, space: 'db' } as const;
const EQ_MIN = -36;
const EQ_MAX = 6;
export const FILTER_MIN_HZ = 40;
export const FILTER_MAX_HZ = 18000;

export const EQ_LABELS: Record<EqBand, string> = { low: 'LOW', loMid: 'LO MID', mid: 'MID', hiMid: 'HI MID', high: 'HIGH' };

/** The band knobs of a channel, top to bottom. */
export function eqBandsTopDown(bands: 3 | 4): EqBand[] {
  return bands === 4 ? ['high', 'hiMid', 'loMid', 'low'] : ['high', 'mid', 'low'];
}

/** What choosing a filter mode sends. */
export const FILTER_MODE_CHANGE: Record<FilterMode, Partial<DeckFilter>> = {
  lowpass: { mode: 'lowpass', frequency: FILTER_MAX_HZ },
  highpass: { mode: 'highpass', frequency: FILTER_MIN_HZ },
  dj: { mode: 'dj', dj: 0.5 },
};
const FILTER_MODES: readonly [FilterMode, string][] = [
  ['lowpass', 'LP'],
  ['highpass', 'HP'],
  ['dj', 'DJ'],
];

const TABS: readonly TabSpec[] = [
  ['gain', 'GAIN'],
  ['eq', 'EQ'],
  ['vol', 'VOL'],
  ['filter', 'FILTER', 'FLTR'],
];

const eqText = (db: number) => `${db >= 0 ? '+' : ''}${db.toFixed(1)}`;
const hzText = (hz: number) => `${formatHz(hz)} Hz`;

export interface ChannelActions {
  setMonitor(on: boolean): void;
  setGain(value: number): void;
  setEq(band: EqBand, db: number): void;
  setVolume(value: number): void;
  setFilter(change: Partial<DeckFilter>): void;
}

/** One strip's measurement in the untabbed layout: on, read, off. */
interface StripMeasurer {
  begin(): void;
  read(): StripMeasure | null;
  end(m: StripMeasure | null): void;
}

// Strips due for a measurement, measured together in one frame callback: every strip switches to
// the measuring layout before the first read, so the whole mixer is laid out for it once rather
// than once per strip.
const dueStrips = new Set<StripMeasurer>();
let stripFrame = 0;
function measureStripLater(strip: StripMeasurer): void {
  dueStrips.add(strip);
  if (stripFrame !== 0) return;
  stripFrame = requestAnimationFrame(() => {
    stripFrame = 0;
    const strips = [...dueStrips];
    dueStrips.clear();
    for (const one of strips) one.begin();
    const measured = strips.map((one) => one.read());
    strips.forEach((one, i) => one.end(measured[i] ?? null));
  });
}

export interface ChannelStripProps {
  deck: () => DeckSnapshot;
  actions: ChannelActions;
  /** Knob size in px. */
  size?: number;
  mirrored?: boolean;
  monitorConfigured: MaybeFn<boolean>;
  class?: string;
}

export function ChannelStrip(props: ChannelStripProps) {
  const narrow = matchMediaSignal(NARROW_QUERY);
  // Snapshots arrive with every telemetry event: the strip follows only the fields it shows.
  const fields = fieldMemos(props.deck);
  const deck = () => fields;
  const [tab, setTab] = createSignal<StripTab>(narrow() ? 'eq' : 'gain');
  const [tabbed, setTabbed] = createSignal(false);
  const [measuring, setMeasuring] = createSignal(false);
  let picked = false;
  let strip: HTMLDivElement | undefined;
  let gainGroup: HTMLDivElement | undefined;
  let eqKnobs: HTMLDivElement | undefined;
  let filterGroup: HTMLDivElement | undefined;

  // Each control reads its own value through a memo: a snapshot arrives with every telemetry
  // event, and a knob redraws and shows its value only when that value changed.
  const gain = createMemo(() => deck().gain);
  const volume = createMemo(() => deck().volume);
  const frequency = createMemo(() => deck().filter.frequency);
  const djPosition = createMemo(() => deck().filter.dj);
  const monitor = createMemo(() => deck().monitor);
  const bandCount = createMemo(() => deck().eqBands);
  const bands = createMemo(() => eqBandsTopDown(bandCount()));
  const level = createMemo(() => deck().level);
  const levelL = createMemo(() => deck().levelL);
  const levelR = createMemo(() => deck().levelR);

  const stereo = () => {
    const d = deck();
    return d.source === 'input' || (d.track?.audio.channels.length ?? 0) > 1;
  };

  // The groups are measured in the untabbed layout, laid out for the synchronous reads and never
  // painted, so a tabbed strip knows what untabbing would need.
  const measurer: StripMeasurer = {
    begin: () => setMeasuring(true),
    read: () => {
      if (!strip || !gainGroup || !eqKnobs || !filterGroup) return null;
      const box = strip.getBoundingClientRect();
      const along = (el: HTMLElement) => (narrow() ? el.getBoundingClientRect().width : el.getBoundingClientRect().height);
      return { narrow: narrow(), width: box.width, height: box.height, groups: [along(gainGroup), along(eqKnobs), along(filterGroup)] };
    },
    end: (m) => {
      setMeasuring(false);
      if (m) setTabbed(shouldTab(m, tabbed()));
    },
  };

  onMount(() => {
    const later = () => measureStripLater(measurer);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(later);
    if (strip) observer?.observe(strip);
    // Not measured here: the mount runs inside the render's batch, where the measuring layout
    // would not apply until after the read (the EQ knobs would read the fader's height).
    later();
    createEffect(on(bandCount, later, { defer: true }));
    createEffect(
      on(
        narrow,
        (n) => {
          setTab((t) => tabAfterScreenChange(t, n, picked));
          later();
        },
        { defer: true },
      ),
    );
    onCleanup(() => {
      dueStrips.delete(measurer);
      observer?.disconnect();
    });
  });

  const filterMode = createMemo(() => deck().filter.mode);
  // Only a change between the DJ knob and the cut-off knob builds a new knob; turning it does not.
  const filterKnob = (
    <Show
      when={filterMode() === 'dj'}
      fallback={
        <Knob
          label="FILTER"
          size={props.size}
          min={FILTER_MIN_HZ}
          max={FILTER_MAX_HZ}
          scale="log"
          defaultValue={filterMode() === 'lowpass' ? FILTER_MAX_HZ : FILTER_MIN_HZ}
          value={frequency}
          format={hzText}
          onChange={(frequency) => props.actions.setFilter({ frequency })}
        />
      }
    >
      <Knob
        label="FILTER"
        size={props.size}
        min={0}
        max={1}
        scale={{ center: 0.5 }}
        defaultValue={0.5}
        value={djPosition}
        format={(p) => hzText(djFilter(p).frequency)}
        onChange={(dj) => props.actions.setFilter({ dj })}
      />
    </Show>
  );

  const classes = () => {
    const names = ['dj-channel__strip'];
    if (props.mirrored) names.push('dj-channel__strip--mirrored');
    if (measuring()) names.push('dj-channel__strip--measuring');
    if (props.class) names.push(props.class);
    return names.join(' ');
  };

  return (
    <Tabs
      tabs={TABS}
      activeTab={tab}
      onSelect={(id) => {
        picked = true;
        setTab(id as StripTab);
      }}
      ariaLabel="channel groups"
      class={classes()}
      tabsClass="dj-channel__tabbed"
      activeClassPrefix="dj-channel__tabbed--tab-"
      tabbed={() => tabbed() && !measuring()}
      ref={(el) => (strip = el)}
    >
      <div class="dj-channel__groups">
        <div class="dj-group dj-gain-row dj-channel__panel dj-channel__panel--gain" ref={gainGroup}>
          <Show when={read(props.monitorConfigured)}>
            <Button
              size="sm"
              class="dj-channel__cue"
              active={monitor}
              title="CUE — send this deck's post-gain / pre-fader signal to the monitor (cue) bus; the gain trim still shapes it"
              onClick={() => props.actions.setMonitor(!monitor())}
            >
              CUE
            </Button>
          </Show>
          <Knob
            label="GAIN"
            size={props.size}
            min={0}
            max={GAIN_CEILING}
            scale={GAIN_SCALE}
            defaultValue={1}
            value={gain}
            format={formatDb}
            onChange={(v) => props.actions.setGain(v)}
          />
        </div>
        <div class="dj-group dj-channel__eq">
          <div class="dj-channel__eq-knobs dj-channel__panel dj-channel__panel--eq" ref={eqKnobs}>
            <For each={bands()}>
              {(band) => {
                const db = createMemo(() => deck().eq[band]);
                return (
                <Knob
                  class="dj-eq-fader"
                  label={EQ_LABELS[band]}
                  size={props.size}
                  min={EQ_MIN}
                  max={EQ_MAX}
                  scale={{ center: 0 }}
                  defaultValue={0}
                  value={db}
                  format={eqText}
                  onChange={(v) => props.actions.setEq(band, v)}
                />
                );
              }}
            </For>
          </div>
          <div class="dj-channel__vol dj-channel__panel dj-channel__panel--vol">
            <LevelFader
              label="Vol"
              min={0}
              max={1}
              defaultValue={1}
              value={volume}
              onChange={(v) => props.actions.setVolume(v)}
              level={level}
              levelL={levelL}
              levelR={levelR}
              stereo={stereo}
              horizontal={narrow}
            />
          </div>
        </div>
        <div class="dj-group dj-filter-row dj-channel__panel dj-channel__panel--filter" ref={filterGroup}>
          <div class="dj-filter-row__modes">
            <For each={FILTER_MODES}>
              {([mode, text]) => (
                <Button size="sm" active={() => deck().filter.mode === mode} onClick={() => props.actions.setFilter(FILTER_MODE_CHANGE[mode])}>
                  {text}
                </Button>
              )}
            </For>
          </div>
          {filterKnob}
        </div>
      </div>
    </Tabs>
  );
}
