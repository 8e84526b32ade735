// A segmented level meter with a falling peak line.

import { createSignal, onCleanup, onMount } from 'solid-js';
import { usePalette } from '../theme/ThemeProvider';
import { useCanvasLoop } from './canvas';
import { drawVu, vuStep, type VuMemo, type VuState } from './scope-frames';
import './meters.css';

export interface VuMeterProps {
  level: () => number;
  horizontal?: boolean;
  /** Fill the parent's width (horizontal) or height instead of `length`. */
  stretch?: boolean;
  segments?: number;
  length?: number;
  thickness?: number;
  label?: string;
  class?: string;
}

const MIN_STRETCHED = 20;

export function VuMeter(props: VuMeterProps) {
  const palette = usePalette();
  const state: VuState = { peak: 0, last: null };
  const memo: VuMemo = { scene: null };
  const [length, setLength] = createSignal(props.length ?? 96);
  let canvas: HTMLCanvasElement | undefined;

  onMount(() => {
    const parent = canvas?.parentElement;
    const measure = () => {
      if (!props.stretch || !parent) return setLength(props.length ?? 96);
      const box = parent.getBoundingClientRect();
      setLength(Math.max(MIN_STRETCHED, Math.round(props.horizontal ? box.width : box.height)));
    };
    measure();
    window.addEventListener('resize', measure);
    const observer = props.stretch && parent && typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    if (parent) observer?.observe(parent);
    onCleanup(() => {
      window.removeEventListener('resize', measure);
      observer?.disconnect();
    });
  });

  useCanvasLoop(() => canvas, {
    tag: 'vu-meter',
    // The peak falls with time, so it is stepped to the frame's time before the inputs are compared.
    inputs: (now) => ({
      level: vuStep(state, props.level(), now / 1000),
      peak: state.peak,
      horizontal: props.horizontal === true,
      segments: props.segments ?? 16,
      pal: palette.pal,
    }),
    frame: (ctx, size, _now, _ratio, i) => drawVu(ctx, size, i.horizontal, i.segments, i.level, i.peak, i.pal, memo),
  });

  const thickness = () => props.thickness ?? 8;
  return (
    <canvas
      ref={canvas}
      role="img"
      aria-label={props.label ?? 'level meter'}
      class={`dj-vu${props.horizontal ? ' dj-vu--h' : ''}${props.class ? ` ${props.class}` : ''}`}
      style={{
        width: `${props.horizontal ? length() : thickness()}px`,
        height: `${props.horizontal ? thickness() : length()}px`,
      }}
    />
  );
}
