// One deck's spectrum, as a 2D curve or a 3D trail of the last 2 seconds that the pointer turns.

import { usePalette } from '../theme/ThemeProvider';
import { useCanvasLoop } from './canvas';
import {
  DeckSpectrumState,
  dragView,
  drawDeckSpectrum2d,
  drawDeckSpectrum3d,
  VIEW,
  type SpectrumAnalyser,
  type ViewAngles,
} from './deck-spectrum-frame';
import './meters.css';

export interface DeckSpectrumProps {
  spectrum: () => SpectrumAnalyser | null | undefined;
  view: () => '2d' | '3d';
  deckIndex?: number;
  class?: string;
}

export function DeckSpectrum(props: DeckSpectrumProps) {
  const palette = usePalette();
  const state = new DeckSpectrumState();
  let angles: ViewAngles = { yaw: VIEW.yaw, pitch: VIEW.pitch };
  let drag: { x: number; y: number } | null = null;
  let canvas: HTMLCanvasElement | undefined;

  useCanvasLoop(() => canvas, {
    tag: 'deck-spectrum',
    fallback: { width: 64, height: 64 },
    // Its trail and averages follow time while a spectrum comes; without one the picture rests.
    inputs: (now) => {
      const spectrum = props.spectrum() ?? null;
      return { spectrum, at: spectrum ? now : 0, view: props.view(), angles, pal: palette.pal, deck: props.deckIndex ?? 1 };
    },
    frame: (ctx, size, now, _ratio, i) => {
      state.update(i.spectrum, now);
      const color = i.pal.deckAccent(i.deck);
      if (i.view === '3d') drawDeckSpectrum3d(ctx, size, state, i.angles, color, i.pal);
      else drawDeckSpectrum2d(ctx, size, state, color, i.pal);
    },
  });

  const cursor = () => (props.view() === '3d' ? 'grab' : 'default');
  return (
    <div class={props.class ? `dj-deck-spec ${props.class}` : 'dj-deck-spec'}>
      <canvas
        ref={canvas}
        role="img"
        aria-label="deck spectrum"
        style={{ cursor: cursor() }}
        onPointerDown={(e) => {
          if (props.view() !== '3d') return;
          drag = { x: e.clientX, y: e.clientY };
          canvas?.setPointerCapture?.(e.pointerId);
          if (canvas) canvas.style.cursor = 'grabbing';
        }}
        onPointerMove={(e) => {
          if (!drag) return;
          angles = dragView(angles, e.clientX - drag.x, e.clientY - drag.y);
          drag = { x: e.clientX, y: e.clientY };
        }}
        onPointerUp={() => {
          drag = null;
          if (canvas) canvas.style.cursor = cursor();
        }}
        onPointerCancel={() => {
          drag = null;
          if (canvas) canvas.style.cursor = cursor();
        }}
      />
    </div>
  );
}
