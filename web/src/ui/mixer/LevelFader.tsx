// The deck volume fader with its level meter: press to set, drag to move, double-click for the
// default, Home/End and arrow keys. The label gives way to the value for 2 s after each change.

import { createEffect, createSignal, on, onCleanup, onMount, Show } from 'solid-js';
import { usePalette } from '../theme/ThemeProvider';
import { read, type MaybeFn } from '../widgets/Button';
import { createFrameFailureLog, everyFrame, FrameGate, noContextMenu, sizeCanvas } from '../widgets/canvas';
import { sliderKey } from '../widgets/slider-keys';
import { vuStep, type VuMemo, type VuState } from '../widgets/scope-frames';
import { drawLevelFader, FADER_WIDTH, fractionAt, type FaderMeter } from './level-fader-frame';
import './mixer.css';

export const FADER_FLASH_MS = 2000;
export const DOUBLE_CLICK_MS = 350;
const FALLBACK_LENGTH = 120;
/** A parent that changed its size by less than this keeps the drawing. */
const RESIZE_EPSILON = 0.5;
const KEY_STEP = 0.05;
const KEY_FINE = 0.01;

export interface LevelFaderProps {
  value: () => number;
  onChange: (value: number) => void;
  min?: number;
  max?: number;
  defaultValue?: number;
  label?: MaybeFn<string>;
  format?: (value: number) => string;
  horizontal?: MaybeFn<boolean>;
  stereo?: MaybeFn<boolean>;
  level?: () => number;
  levelL?: () => number;
  levelR?: () => number;
  width?: number;
  class?: string;
}

const clampTo = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Number.isFinite(v) ? v : lo));

export function LevelFader(props: LevelFaderProps) {
  const palette = usePalette();
  const min = () => props.min ?? 0;
  const max = () => props.max ?? 1;
  const span = () => max() - min() || 1;
  const horizontal = () => read(props.horizontal) === true;
  const stereo = () => read(props.stereo) === true;
  const thickness = () => props.width ?? FADER_WIDTH;
  const hasMeter = () => props.level !== undefined || props.levelL !== undefined || props.levelR !== undefined;
  const fraction = () => (clampTo(props.value(), min(), max()) - min()) / span();
  const format = (v: number) => (props.format ? props.format(v) : `${Math.round(clampTo(v, min(), max()) * 100)}%`);
  const label = () => read(props.label) ?? '';
  const [length, setLength] = createSignal(FALLBACK_LENGTH);
  const [flashing, setFlashing] = createSignal(false);
  let canvas: HTMLCanvasElement | undefined;
  let track: HTMLDivElement | undefined;
  let flashTimer: ReturnType<typeof setTimeout> | undefined;
  let drag: { x: number; y: number } | null = null;
  let lastPress = -Infinity;
  let styled = { width: 0, height: 0 };
  const memo: VuMemo = { scene: null };
  const gate = new FrameGate<object>();
  const peaks: [VuState, VuState] = [
    { peak: 0, last: null },
    { peak: 0, last: null },
  ];

  const flash = () => {
    setFlashing(true);
    clearTimeout(flashTimer);
    flashTimer = setTimeout(() => setFlashing(false), FADER_FLASH_MS);
  };
  const change = (v: number) => {
    flash();
    props.onChange(clampTo(v, min(), max()));
  };

  const failed = createFrameFailureLog('level-fader');
  const draw = (now: number) => {
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    const h = horizontal();
    const len = length();
    const ratio = globalThis.devicePixelRatio || 1;
    const css = h ? { width: len, height: thickness() } : { width: thickness(), height: len };
    // A meter's loop runs every frame; its canvas's style is set only when its size changes.
    // A resized canvas is blank: its next frame is drawn whatever it shows.
    const blank = sizeCanvas(canvas, css, ratio);
    if (blank) memo.scene = null;
    if (css.width !== styled.width || css.height !== styled.height) {
      styled = css;
      canvas.style.width = `${css.width}px`;
      canvas.style.height = `${css.height}px`;
    }
    let meter: FaderMeter | null = null;
    if (hasMeter()) {
      const readings = stereo() ? [props.levelL?.() ?? 0, props.levelR?.() ?? 0] : [props.level?.() ?? 0];
      meter = { stereo: stereo(), readings: readings.map((r, i) => vuStep(peaks[i] as VuState, r, now / 1000)), peaks: peaks.map((p) => p.peak) };
    }
    const [r0, r1] = meter?.readings ?? [];
    const [p0, p1] = meter?.peaks ?? [];
    if (!gate.shouldDraw({ h, len, ratio, thickness: thickness(), fraction: fraction(), pal: palette.pal, stereo: meter?.stereo, r0, r1, p0, p1 }, blank, 0)) return;
    try {
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawLevelFader(ctx, { length: len, thickness: thickness(), horizontal: h, ratio }, fraction(), meter, palette.pal, memo);
    } catch (err) {
      gate.forget();
      failed(err);
    }
  };

  onMount(() => {
    const apply = (box: { width: number; height: number } | undefined) => {
      const len = box ? (horizontal() ? box.width : box.height) : 0;
      const next = len > 0 ? len : FALLBACK_LENGTH;
      if (Math.abs(next - length()) > RESIZE_EPSILON) setLength(next);
    };
    const measure = () => apply(track?.getBoundingClientRect());
    // The length comes from the resize observer's reports, made after layout and before paint, so
    // the first painted frame has it without a layout forced while the frame mounts.
    const observer =
      typeof ResizeObserver === 'undefined' ? null : new ResizeObserver((entries) => apply(entries[entries.length - 1]?.contentRect));
    if (track && observer) observer.observe(track);
    else measure();
    createEffect(on(horizontal, measure, { defer: true }));
    let stop: (() => void) | null = null;
    // A meter moves every frame; a plain fader redraws only when what it shows changes.
    createEffect(() => {
      stop?.();
      stop = null;
      if (hasMeter()) stop = everyFrame(draw);
      else {
        void [fraction(), palette.pal, horizontal(), length(), thickness()];
        draw(performance.now());
      }
    });
    createEffect(on(() => props.value(), flash, { defer: true }));
    onCleanup(() => {
      stop?.();
      observer?.disconnect();
      clearTimeout(flashTimer);
    });
  });

  /** Pixels from the start (bottom or left) of the canvas to the pointer. */
  const along = (e: PointerEvent) => {
    const box = (canvas as HTMLCanvasElement).getBoundingClientRect();
    return horizontal() ? e.clientX - box.left : box.bottom - e.clientY;
  };

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || !canvas) return;
    e.preventDefault();
    canvas.focus();
    canvas.setPointerCapture?.(e.pointerId);
    drag = { x: e.clientX, y: e.clientY };
    if (e.timeStamp - lastPress < DOUBLE_CLICK_MS) {
      lastPress = -Infinity;
      change(props.defaultValue ?? max());
      return;
    }
    lastPress = e.timeStamp;
    change(min() + fractionAt(length(), along(e)) * span());
  };

  const onPointerMove = (e: PointerEvent) => {
    if (!drag) return;
    const moved = horizontal() ? e.clientX - drag.x : drag.y - e.clientY;
    drag = { x: e.clientX, y: e.clientY };
    if (moved !== 0) change(props.value() + (moved / Math.max(1, length())) * span());
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const key = sliderKey(e);
    if (!key) return;
    e.preventDefault();
    if ('end' in key) change(key.end === 0 ? min() : max());
    else change(props.value() + key.step * (key.fine ? KEY_FINE : KEY_STEP) * span());
  };

  const name = () => label() || 'channel level';
  return (
    <div
      class={`dj-level-fader${horizontal() ? ' dj-level-fader--h' : ''}${props.class ? ` ${props.class}` : ''}`}
      title={name()}
      onContextMenu={noContextMenu}
    >
      <div class="dj-level-fader__value">
        <Show when={label() && !flashing()} fallback={format(props.value())}>
          {label()}
        </Show>
      </div>
      <div class="dj-level-fader__track" ref={track}>
        <canvas
          ref={canvas}
          role="slider"
          tabIndex={0}
          aria-label={name()}
          aria-orientation={horizontal() ? 'horizontal' : 'vertical'}
          aria-valuemin={min()}
          aria-valuemax={max()}
          aria-valuenow={Number(clampTo(props.value(), min(), max()).toFixed(3))}
          aria-valuetext={format(props.value())}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={() => (drag = null)}
          onPointerCancel={() => (drag = null)}
          onLostPointerCapture={() => (drag = null)}
          onKeyDown={onKeyDown}
        />
      </div>
    </div>
  );
}
