// The phase bar's arithmetic and frame, and the structure strip's record.

import { cellPhase, phaseWithinList } from '../../engine/grid';
import type { TrackSection } from '../../engine/types';
import { withAlpha } from '../theme/color';
import type { CanvasPalette } from '../theme/palette';
import type { Ctx2D, Size } from './canvas';
import { sameEntries } from './raster';
import { labelShown, sectionAt, sectionLabel } from './timeline';

export type PhaseMode = 'beat' | 'bar' | 'phrase';

export interface PhaseRef {
  position: number;
  beatGrid: readonly number[];
  bpm: number;
  downbeats: readonly number[] | null;
  phrases: readonly number[] | null;
}

export interface PhaseDifference {
  /** Deck phase − lead phase, in (−0.5, 0.5]. */
  d: number;
  /** |d| up to `ok` is in phase, up to `warn` nearly. */
  ok: number;
  warn: number;
}

/** A phase difference brought into (−0.5, 0.5]. */
export function wrapPhase(d: number): number {
  if (d > 0.5) return d - 1;
  if (d <= -0.5) return d + 1;
  return d;
}

/** The phrase phase and length around the position; none before the first or from the last start. */
function phrasePhase(ref: PhaseRef): { phase: number; cell: number } | null {
  return ref.phrases ? phaseWithinList(ref.position, ref.phrases) : null;
}

function gridPhase(ref: PhaseRef, beats: number, mode: PhaseMode): number | null {
  const anchor = mode === 'bar' && ref.downbeats && ref.downbeats.length > 0 ? ref.downbeats[0] : ref.beatGrid[0];
  if (anchor === undefined || !(ref.bpm > 0)) return null;
  return cellPhase(ref.position, anchor, (beats * 60) / ref.bpm);
}

/** How far the deck's phase in the mode is from the lead's, with the tolerances that colour it. */
export function phaseDifference(deck: PhaseRef, lead: PhaseRef, mode: PhaseMode): PhaseDifference | null {
  if (mode === 'phrase') {
    const a = phrasePhase(deck);
    const b = phrasePhase(lead);
    if (!a || !b) return null;
    const p = deck.bpm > 0 ? a.cell / (60 / deck.bpm) : 1;
    const k = Math.max(1, p);
    return { d: wrapPhase(a.phase - b.phase), ok: 0.12 / k, warn: 0.3 / k };
  }
  const cell = mode === 'bar' ? 4 : 1;
  const a = gridPhase(deck, cell, mode);
  const b = gridPhase(lead, cell, mode);
  if (a === null || b === null) return null;
  return { d: wrapPhase(a - b), ok: 0.12 / cell, warn: 0.3 / cell };
}

/** What the phase bar last drew, so a frame that would draw the same draws nothing. */
export interface PhaseBarMemo {
  scene: readonly unknown[] | null;
}

export function drawPhaseBar(
  ctx: Ctx2D,
  size: Size,
  deck: PhaseRef,
  lead: PhaseRef | null,
  mode: PhaseMode,
  pal: CanvasPalette,
  memo: PhaseBarMemo = { scene: null },
): void {
  const { width: W, height: H } = size;
  const ratio = size.ratio ?? 1;
  const diff = lead ? phaseDifference(deck, lead, mode) : null;
  // The marker sits on a device pixel, so a steady phase difference keeps the bar unchanged.
  const x = diff ? Math.round((0.5 + diff.d) * W * ratio) / ratio : 0;
  const mag = diff ? Math.abs(diff.d) : 0;
  const color = !diff ? null : mag <= diff.ok ? pal.ok : mag <= diff.warn ? pal.warn : pal.danger;
  const scene = [W, H, ratio, pal, mode, x, color];
  if (memo.scene && sameEntries(memo.scene, scene)) return;
  memo.scene = scene;

  ctx.fillStyle = pal.bgDeep;
  ctx.fillRect(0, 0, W, H);
  ctx.fillStyle = withAlpha(pal.dim, 0.6);
  ctx.fillRect(Math.round(W / 2), 0, 1, H);
  if (mode === 'bar') {
    ctx.fillRect(Math.round(W / 4), 0, 1, H);
    ctx.fillRect(Math.round((3 * W) / 4), 0, 1, H);
  }
  if (!color) return;
  ctx.fillStyle = withAlpha(color, 0.55);
  const mid = W / 2;
  ctx.fillRect(Math.min(mid, x), 1, Math.abs(x - mid), H - 2);
  ctx.fillStyle = color;
  ctx.fillRect(Math.round(x) - 1, 0, 2, H);
}

/** The cell fraction a press at x asks the deck to move by against the lead. */
export function phaseSeekOffset(x: number, width: number): number {
  return Math.min(0.5, Math.max(-0.5, x / width - 0.5));
}

export interface StructureRecord {
  kind: string;
  shown: boolean;
  label: string;
  next: { kind: string; shown: boolean; label: string } | null;
  bars: number;
  /** Changes exactly when the strip's text or colours change. */
  key: string;
}

/** Median of successive downbeat differences (the upper middle); 0 with fewer than 2 downbeats. */
export function barLength(downbeats: readonly number[] | null | undefined): number {
  if (!downbeats || downbeats.length < 2) return 0;
  const diffs: number[] = [];
  for (let i = 1; i < downbeats.length; i += 1) diffs.push((downbeats[i] as number) - (downbeats[i - 1] as number));
  diffs.sort((a, b) => a - b);
  return diffs[Math.floor(diffs.length / 2)] as number;
}

export function structureRecord(
  position: number,
  sections: readonly TrackSection[] | null | undefined,
  bar: number,
  threshold: number,
): StructureRecord | null {
  const current = sectionAt(sections, position);
  if (!current || !sections) return null;
  const next = sections.find((s) => s.start > position + 0.000001) ?? null;
  const bars = next && bar > 0 ? Math.max(1, Math.ceil((next.start - position) / bar - 0.000000001)) : 0;
  const shown = labelShown(current, threshold);
  const nextShown = next ? labelShown(next, threshold) : false;
  return {
    kind: current.kind,
    shown,
    label: shown ? sectionLabel(current) : '·',
    next: next ? { kind: next.kind, shown: nextShown, label: nextShown ? sectionLabel(next) : 'next' } : null,
    bars,
    key: [current.kind, shown, next?.kind ?? '', nextShown, bars].join('|'),
  };
}
