// The compact layout's pages and the swipe between them, as plain functions of their inputs.

export type MobilePage = 't1' | 't2' | 'mix' | 'fx';

export const PAGE_TABS: readonly (readonly [MobilePage, string])[] = [
  ['t1', 'DECK'],
  ['t2', 'TRANSPORT'],
  ['mix', 'MIX'],
  ['fx', 'FX'],
];

/** The pages in order: both deck pages, then the mixer and the effects when they are shown. */
export function mobilePages(mixer: boolean, fx: boolean): MobilePage[] {
  const pages: MobilePage[] = ['t1', 't2'];
  if (mixer) pages.push('mix');
  if (fx) pages.push('fx');
  return pages;
}

/** The page shown: the chosen one while it is in the list, else the first. */
export function shownPage(pages: readonly MobilePage[], chosen: MobilePage): MobilePage {
  return pages.includes(chosen) ? chosen : 't1';
}

/** Touches that begin on these never start a swipe: the control takes the gesture. */
const CONTROL_TAGS = new Set(['BUTTON', 'A', 'SELECT', 'INPUT', 'TEXTAREA', 'CANVAS']);
const CONTROL_BLOCKS = ['dj-knob', 'dj-level-fader', 'dj-pitch-fader', 'dj-crossfader', 'dj-phasebar', 'dj-tablist', 'dj-select'];
const CONTROL_SELECTOR = CONTROL_BLOCKS.map((c) => `.${c}`).join(',');

export function isSwipeControl(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (CONTROL_TAGS.has(target.tagName.toUpperCase())) return true;
  return target.closest(CONTROL_SELECTOR) !== null;
}

export const SWIPE_MIN_PX = 60;
export const SWIPE_RATIO = 1.5;

/**
 * The page a finger's travel asks for, or null while the travel is not yet a swipe: the
 * horizontal distance must exceed 1.5 times the vertical one and 60 px. A leftward swipe shows the
 * next page, a rightward one the previous; nothing happens beyond either end.
 */
export function swipeTarget(pages: readonly MobilePage[], current: MobilePage, dx: number, dy: number): MobilePage | 'stay' | null {
  const ax = Math.abs(dx);
  if (!(ax > SWIPE_RATIO * Math.abs(dy) && ax > SWIPE_MIN_PX)) return null;
  const at = pages.indexOf(current);
  const next = pages[at + (dx < 0 ? 1 : -1)];
  return at < 0 || next === undefined ? 'stay' : next;
}
