// What the deck panel derives from a deck snapshot: beat-length pages, snapped lengths, tempos,
// the pitch fader's bounds, structure states and the display texts. Pure functions only.

import { parseKey } from '../../engine/keys';
import type { LoopRegion, TrackAnalysis, TrackSection } from '../../engine/types';
import { clamp, formatTime } from '../theme/format';

/** Loop and jump lengths in beats, shown in three pages of four. */
export const BEAT_LENGTHS = [1 / 32, 1 / 16, 1 / 8, 1 / 4, 1 / 2, 1, 2, 4, 8, 16, 32, 64] as const;
export const PAGE_SIZE = 4;
export const LAST_PAGE = BEAT_LENGTHS.length / PAGE_SIZE - 1;
export const DEFAULT_PAGE = 1;
/** "/2" stops at 1/32 beat and "*2" at 64 beats (with these margins). */
export const MIN_SCALED = 0.031251;
export const MAX_SCALED = 64 - 0.000001;
/** Loop edges within this many seconds of a phrase or section count as on it. */
const EDGE_TOLERANCE = 0.001;

/** "1/32" … "1/2" below one beat, the number from one beat on. */
export function lengthLabel(beats: number): string {
  return beats >= 1 ? String(beats) : `1/${Math.round(1 / beats)}`;
}

/** The nearest listed length, when within max(0.001, 10 %) of it; else null. */
export function snapLength(beats: number): number | null {
  if (!Number.isFinite(beats)) return null;
  let best: number = BEAT_LENGTHS[0];
  for (const l of BEAT_LENGTHS) if (Math.abs(l - beats) < Math.abs(best - beats)) best = l;
  return Math.abs(best - beats) <= Math.max(0.001, 0.1 * best) ? best : null;
}

/** The page (0–2) that holds a listed length. */
export const pageOf = (length: number) => Math.floor(BEAT_LENGTHS.indexOf(length as (typeof BEAT_LENGTHS)[number]) / PAGE_SIZE);

export const pageLengths = (page: number) => BEAT_LENGTHS.slice(page * PAGE_SIZE, (page + 1) * PAGE_SIZE);

/** A page the user picked, with the page the length was on when it was picked. */
export interface PageChoice {
  target: number | null;
  page: number;
}

/** The page of the snapped length, or null when it does not snap. */
export function targetPage(beats: number): number | null {
  const snapped = snapLength(beats);
  return snapped === null ? null : pageOf(snapped);
}

/**
 * The user's choice while the length stays on the page it was on (or nothing snaps), else the
 * length's page, else the middle page.
 */
export function shownPage(choice: PageChoice | null, target: number | null): number {
  if (choice && (target === null || choice.target === target)) return choice.page;
  return target ?? DEFAULT_PAGE;
}

/** The analysis when its key text parses: the BPM display and the key controls need it. */
export function usableAnalysis(a: TrackAnalysis | null | undefined): TrackAnalysis | null {
  return a && parseKey(a.key) ? a : null;
}

/** The track's tempo, 0 without one. */
export const trackTempo = (a: TrackAnalysis | null | undefined) => (a && a.bpm > 0 ? a.bpm : 0);

/** Length of the engaged loop in beats, 0 without a loop or a tempo. */
export function engagedBeats(loop: LoopRegion | null | undefined, tempo: number): number {
  return loop && tempo > 0 ? ((loop.end - loop.start) * tempo) / 60 : 0;
}

export function pitchBounds(range: number): { min: number; max: number } {
  return { min: Math.max(0, 1 - range / 100), max: Math.min(2, 1 + range / 100) };
}

/** The sections shown: the given ones, else the analysis's. */
const NO_SECTIONS: readonly TrackSection[] = [];

/** The sections the deck shows; with none, always the same empty list (the views compare it by identity). */
export function shownSections(given: readonly TrackSection[] | null | undefined, a: TrackAnalysis | null | undefined) {
  return given ?? a?.sections ?? NO_SECTIONS;
}

export function nextSection(sections: readonly TrackSection[], position: number): TrackSection | null {
  return sections.find((s) => s.start > position) ?? null;
}

const near = (a: number, b: number) => Math.abs(a - b) <= EDGE_TOLERANCE;

/** The loop is the current phrase: from a phrase start to the next one (or the track end). */
export function loopIsPhrase(loop: LoopRegion | null, phrases: readonly number[], duration: number): boolean {
  if (!loop) return false;
  const i = phrases.findIndex((p) => near(p, loop.start));
  if (i < 0) return false;
  return near(phrases[i + 1] ?? duration, loop.end);
}

export function loopIsSection(loop: LoopRegion | null, sections: readonly TrackSection[]): boolean {
  return !!loop && sections.some((s) => near(s.start, loop.start) && near(s.end, loop.end));
}

/** "128.00 → 131.84 +3.8 BPM" in parts: the difference's sign and text, and whether it is zero. */
export function tempoTexts(tempo: number, rate: number) {
  const current = tempo * rate;
  const diff = current - tempo;
  return {
    track: tempo.toFixed(2),
    current: current.toFixed(2),
    diff: `${diff < 0 ? '−' : '+'}${Math.abs(diff).toFixed(1)}`,
    zero: diff === 0,
  };
}

/** A corrected tempo to the nearest 0.01 BPM. */
export const hundredths = (bpm: number) => Math.round(bpm * 100) / 100;

/** The pad's colour class index: the slot's colour when within 1–16, else the pad number. */
export const padColor = (color: number | undefined, slot: number) =>
  color !== undefined && Number.isInteger(color) && color >= 1 && color <= 16 ? color : slot + 1;

export function padTitle(slot: number, at: number | null, label: string | null, loop: boolean): string {
  const n = slot + 1;
  const tag = label ? ` · « ${label} »` : '';
  const tail = 'shift + click: delete · right click: text / color / delete';
  if (at === null)
    return `hot cue ${n}${tag} — click: mark at playhead (nearest beat when quantize ON, loop start inside a loop) · shift + click: delete · right click: text / color / delete`;
  if (loop) return `hot cue ${n} @ ${formatTime(at)}${tag} + loop — click: jump to the loop start + re-activate it · ${tail}`;
  return `hot cue ${n} @ ${formatTime(at)}${tag} — click: jump · ${tail}`;
}

/** Longest cue label in UTF-16 units. */
export const LABEL_UNITS = 256;

/** A label cut to at most 256 UTF-16 units at a code point boundary (never half a pair). */
export function cutLabel(text: string): string {
  if (text.length <= LABEL_UNITS) return text;
  let end = LABEL_UNITS;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}

/** A menu's top-left corner: at the pointer, kept inside the window by its room. */
export function menuPosition(
  x: number,
  y: number,
  window: { width: number; height: number },
  room: { width: number; height: number },
): { x: number; y: number } {
  const MARGIN = 8;
  return {
    x: clamp(x, MARGIN, Math.max(MARGIN, window.width - room.width)),
    y: clamp(y, MARGIN, Math.max(MARGIN, window.height - room.height)),
  };
}

/** The cue menu's and the section-kind menu's room from the window's right and bottom edges. */
export const CUE_MENU_ROOM = { width: 240, height: 310 };
export const KIND_MENU_ROOM = { width: 170, height: 390 };
