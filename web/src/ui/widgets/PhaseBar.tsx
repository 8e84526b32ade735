// How far the deck's beat, bar or phrase phase is from the lead's; a press asks to align it.

import { usePalette } from '../theme/ThemeProvider';
import { read, type MaybeFn } from './Button';
import { useCanvasLoop } from './canvas';
import { drawPhaseBar, phaseSeekOffset, type PhaseBarMemo, type PhaseMode, type PhaseRef } from './phase-frame';
import './timeline.css';

export interface PhaseBarProps {
  position: MaybeFn<number>;
  beatGrid?: MaybeFn<readonly number[] | null | undefined>;
  bpm?: MaybeFn<number | undefined>;
  downbeats?: MaybeFn<readonly number[] | null | undefined>;
  phrases?: MaybeFn<readonly number[] | null | undefined>;
  mode?: MaybeFn<PhaseMode | undefined>;
  master?: MaybeFn<PhaseRef | null | undefined>;
  onPhaseSeek?: (cells: number) => void;
  class?: string;
}

const NO_BEATS: readonly number[] = [];

export function PhaseBar(props: PhaseBarProps) {
  const palette = usePalette();
  let canvas: HTMLCanvasElement | undefined;
  let pressed = false;
  const memo: PhaseBarMemo = { scene: null };

  useCanvasLoop(() => canvas, {
    tag: 'phasebar',
    inputs: () => ({
      position: read(props.position) || 0,
      beatGrid: read(props.beatGrid) ?? NO_BEATS,
      bpm: read(props.bpm) ?? 0,
      downbeats: read(props.downbeats) ?? null,
      phrases: read(props.phrases) ?? null,
      master: read(props.master) ?? null,
      mode: read(props.mode) ?? 'bar',
      pal: palette.pal,
    }),
    frame: (ctx, size, _now, _ratio, i) => {
      const deck: PhaseRef = { position: i.position, beatGrid: i.beatGrid, bpm: i.bpm, downbeats: i.downbeats, phrases: i.phrases };
      drawPhaseBar(ctx, size, deck, i.master, i.mode, i.pal, memo);
    },
  });

  const report = (e: PointerEvent) => {
    const box = (canvas as HTMLCanvasElement).getBoundingClientRect();
    props.onPhaseSeek?.(phaseSeekOffset(e.clientX - box.left, box.width || 1));
  };

  return (
    <canvas
      ref={canvas}
      class={props.class ? `dj-phasebar ${props.class}` : 'dj-phasebar'}
      aria-label="phase difference to the lead (click to align)"
      onPointerDown={(e) => {
        pressed = true;
        canvas?.setPointerCapture?.(e.pointerId);
        report(e);
      }}
      onPointerMove={(e) => {
        if (pressed) report(e);
      }}
      onPointerUp={() => (pressed = false)}
      onPointerCancel={() => (pressed = false)}
    />
  );
}
