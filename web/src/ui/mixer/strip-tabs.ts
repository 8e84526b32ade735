// Whether a channel strip shows its groups one tab at a time. The groups' sizes are always those
// of the untabbed layout (a tabbed strip shows one group, so its own size says nothing about the
// others), and a tabbed strip untabs only when the groups fit with room to spare: without both,
// the strip would flip between the two layouts on every measurement.

/** Room the groups need beyond their own sizes, and the strip's inner margin. */
export const STRIP_GAPS = 16;
export const STRIP_MARGIN = 4;
/** Extra room a tabbed strip needs before it shows all its groups again. */
export const STRIP_HYSTERESIS = 12;

export interface StripMeasure {
  narrow: boolean;
  /** The strip's own box. */
  width: number;
  height: number;
  /** The untabbed groups along the strip's axis: gain, EQ knobs, filter. */
  groups: readonly number[];
}

export function shouldTab(m: StripMeasure, tabbed: boolean): boolean {
  const need = m.groups.reduce((a, b) => a + b, 0) + STRIP_GAPS;
  const room = (m.narrow ? m.width : m.height) - STRIP_MARGIN;
  return tabbed ? need + STRIP_HYSTERESIS > room : need > room;
}

export type StripTab = 'gain' | 'eq' | 'vol' | 'filter';

/** The selected tab after the screen became narrow or wide. */
export function tabAfterScreenChange(tab: StripTab, narrow: boolean, picked: boolean): StripTab {
  if (narrow && !picked && tab === 'gain') return 'eq';
  if (!narrow && tab === 'vol') return 'eq';
  return tab;
}
