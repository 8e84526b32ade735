// The rotary control: drag, wheel, keys and double-click call onChange with a new value; the dial
// follows value(). Its label shows the value for 2 s after any change or input.

import { createEffect, createMemo, createSignal, on, onCleanup, onMount, Show } from 'solid-js';
import { makeScale, scaleToPosition, scaleToValue, type ScaleOption } from '../../engine/laws';
import { usePalette } from '../theme/ThemeProvider';
import { read, type MaybeFn } from './Button';
import { sizeCanvas } from './canvas';
import { drawKnob } from './knob-frame';
import { sliderKey } from './slider-keys';
import './knob.css';

export const KNOB_SIZE = 56;
export const VALUE_FLASH_MS = 2000;
/** Pixels of vertical drag for the whole range. */
const DRAG_RANGE_PX = 100;
const WHEEL_STEP = 0.02;
const WHEEL_FINE = 0.004;
const KEY_STEPS = 50;
const FINE = 0.2;

export interface KnobProps {
  value: () => number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  scale?: ScaleOption;
  step?: number;
  defaultValue?: number;
  size?: number;
  label?: MaybeFn<string>;
  format?: (value: number) => string;
  disabled?: MaybeFn<boolean>;
  class?: string;
}

const twoDecimals = (v: number) => v.toFixed(2);

export function Knob(props: KnobProps) {
  const palette = usePalette();
  const scale = createMemo(() => makeScale(props.min, props.max, props.scale));
  const size = () => props.size ?? KNOB_SIZE;
  const disabled = () => read(props.disabled) === true;
  const label = () => read(props.label) ?? '';
  const format = (v: number) => (props.format ?? twoDecimals)(v);
  const [flashing, setFlashing] = createSignal(false);
  let canvas: HTMLCanvasElement | undefined;
  let flashTimer: ReturnType<typeof setTimeout> | undefined;
  let dragY: number | null = null;
  let drawnRatio = 0;

  const flash = () => {
    if (!label()) return;
    setFlashing(true);
    clearTimeout(flashTimer);
    flashTimer = setTimeout(() => setFlashing(false), VALUE_FLASH_MS);
  };
  const position = () => scaleToPosition(scale(), props.value());
  const valueAt = (p: number) => scaleToValue(scale(), p);
  const change = (v: number) => {
    flash();
    props.onChange(v);
  };

  const draw = () => {
    if (!canvas) return;
    const ctx = canvas.getContext('2d');
    const ratio = globalThis.devicePixelRatio || 1;
    sizeCanvas(canvas, { width: size(), height: size() }, ratio);
    drawnRatio = ratio;
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawKnob(ctx, size(), position(), palette.pal);
  };

  onMount(() => {
    createEffect(draw);
    // Any later change of the value, from the user, a controller or the engine, shows it.
    createEffect(on(() => props.value(), flash, { defer: true }));
    const onResize = () => {
      if ((globalThis.devicePixelRatio || 1) !== drawnRatio) draw();
    };
    const onWheel = (e: WheelEvent) => {
      if (disabled()) return;
      e.preventDefault();
      let step = e.shiftKey ? WHEEL_FINE : WHEEL_STEP;
      if (e.deltaMode === 1) step *= 2;
      change(valueAt(position() + (e.deltaY < 0 ? step : -step)));
    };
    window.addEventListener('resize', onResize);
    canvas?.addEventListener('wheel', onWheel, { passive: false });
    onCleanup(() => {
      window.removeEventListener('resize', onResize);
      canvas?.removeEventListener('wheel', onWheel);
      clearTimeout(flashTimer);
    });
  });

  const keyStep = (direction: number, fine: boolean) => {
    const f = fine ? FINE : 1;
    const sc = scale();
    const step = props.step ?? (sc.kind === 'linear' ? (sc.max - sc.min) / KEY_STEPS : null);
    if (step !== null) {
      change(Math.min(sc.max, Math.max(sc.min, props.value() + direction * step * f)));
    } else {
      change(valueAt(position() + (direction * f) / KEY_STEPS));
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (disabled()) return;
    const key = sliderKey(e);
    if (!key) return;
    e.preventDefault();
    if ('end' in key) change(valueAt(key.end));
    else keyStep(key.step, key.fine);
  };

  return (
    <div
      class={`dj-knob${disabled() ? ' dj-knob--disabled' : ''}${props.class ? ` ${props.class}` : ''}`}
      title={label()}
      onContextMenu={(e) => e.preventDefault()}
    >
      <Show when={label()}>
        <div class="dj-knob__label">
          <span class="dj-knob__label--text">{label()}</span>
          <Show when={flashing()}>
            <span class="dj-knob__label--value">{format(props.value())}</span>
          </Show>
        </div>
      </Show>
      <canvas
        ref={canvas}
        role="slider"
        aria-orientation="vertical"
        aria-label={label() || 'knob'}
        aria-valuemin={props.min}
        aria-valuemax={props.max}
        aria-valuenow={Math.round(props.value() * 1e4) / 1e4}
        tabIndex={disabled() ? -1 : 0}
        style={{ width: `${size()}px`, height: `${size()}px` }}
        onPointerDown={(e) => {
          if (disabled() || e.button !== 0) return;
          canvas?.setPointerCapture?.(e.pointerId);
          dragY = e.clientY;
          flash();
        }}
        onPointerMove={(e) => {
          if (disabled() || dragY === null) return;
          const delta = ((dragY - e.clientY) / DRAG_RANGE_PX) * (e.shiftKey ? 0.1 : 1);
          dragY = e.clientY;
          change(valueAt(position() + delta));
        }}
        onPointerUp={() => (dragY = null)}
        onPointerCancel={() => (dragY = null)}
        onLostPointerCapture={() => (dragY = null)}
        onDblClick={() => {
          if (disabled()) return;
          change(props.defaultValue ?? valueAt(0.5));
        }}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}
