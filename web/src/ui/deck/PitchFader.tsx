// The deck's tempo fader: the range row, the fader canvas (pointer, double click and keys) and the
// jog and key-lock buttons.

import { createEffect, createMemo, onCleanup, onMount } from 'solid-js';
import { clamp } from '../theme/format';
import { usePalette } from '../theme/ThemeProvider';
import { Button } from '../widgets/Button';
import { cssSize, sizeCanvas } from '../widgets/canvas';
import { drawPitchFader, valueAt } from './pitch-frame';

export interface PitchFaderProps {
  value: number;
  min: number;
  max: number;
  onChange: (value: number) => void;
  keylock: boolean;
  onKeylock: () => void;
  onJog: (direction: -1 | 1, fine: boolean) => void;
  /** The range shown, in percent. */
  range: number;
  ranges: readonly number[];
  setRange: (percent: number) => void;
  /** CSS pixels (80 by default). */
  width?: number;
  class?: string;
}

/** Arrow-key steps of the rate: 0.1 % and, with Shift, 0.01 %. */
export const ARROW_STEP = 0.001;
export const FINE_ARROW_STEP = 0.0001;
const DOUBLE_CLICK_MS = 350;
const FALLBACK_HEIGHT = 180;
/** Parent height changes below this many px do not redraw. */
const HEIGHT_EPSILON = 0.5;

export function PitchFader(props: PitchFaderProps) {
  const palette = usePalette();
  let canvas: HTMLCanvasElement | undefined;
  let track: HTMLDivElement | undefined;
  let height = FALLBACK_HEIGHT;
  let lastPress = -Infinity;
  let drag: { y: number; value: number } | null = null;

  const width = () => props.width ?? 80;
  const set = (v: number) => props.onChange(clamp(v, props.min, props.max));
  const parentHeight = () => track?.getBoundingClientRect().height || FALLBACK_HEIGHT;

  // The props follow the deck's snapshot, which changes every frame: the fader draws again only
  // when what it shows changes.
  const shown = createMemo(() => ({ value: props.value, min: props.min, max: props.max }), undefined, {
    equals: (a, b) => a.value === b.value && a.min === b.min && a.max === b.max,
  });

  const draw = () => {
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    const ratio = globalThis.devicePixelRatio || 1;
    const size = cssSize(width(), height);
    canvas.style.height = `${size.height}px`;
    sizeCanvas(canvas, size, ratio);
    try {
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawPitchFader(ctx, { ...size, ratio }, shown(), palette.pal);
    } catch (err) {
      console.error('[pitchfader] frame failed', err);
    }
  };

  createEffect(draw);

  // The track's height comes from the resize observer, which reports it after layout and before
  // paint, so the fader is drawn at its height in the first painted frame without forcing a
  // layout at mount. A track that its container does not size gets the fallback height itself.
  onMount(() => {
    const parent = track;
    if (!parent || typeof ResizeObserver === 'undefined') return;
    let first = true;
    const observer = new ResizeObserver((entries) => {
      const next = entries[entries.length - 1]?.contentRect.height ?? 0;
      const unsized = first && !(next > 0);
      first = false;
      // Resized in the next frame: a change of the observed box within its own report would be
      // reported as a resize loop.
      if (unsized) requestAnimationFrame(() => (parent.style.height = `${FALLBACK_HEIGHT}px`));
      if (!(next > 0)) return;
      if (Math.abs(next - height) <= HEIGHT_EPSILON) return;
      height = next;
      draw();
    });
    observer.observe(parent);
    onCleanup(() => observer.disconnect());
  });

  const onPointerDown = (e: PointerEvent) => {
    if (!canvas || e.button !== 0) return;
    const now = e.timeStamp;
    canvas.setPointerCapture?.(e.pointerId);
    if (now - lastPress <= DOUBLE_CLICK_MS) {
      lastPress = -Infinity;
      set((props.min + props.max) / 2);
      drag = null;
      return;
    }
    lastPress = now;
    const rect = canvas.getBoundingClientRect();
    const value = clamp(valueAt(e.clientY - rect.top, rect.height, props), props.min, props.max);
    set(value);
    drag = { y: e.clientY, value };
  };

  const onPointerMove = (e: PointerEvent) => {
    if (!drag) return;
    const moved = (e.clientY - drag.y) / parentHeight();
    set(drag.value + moved * (props.max - props.min));
  };

  const onPointerUp = () => {
    drag = null;
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? FINE_ARROW_STEP : ARROW_STEP;
    const moves: Record<string, () => number> = {
      Home: () => props.min,
      End: () => props.max,
      ArrowUp: () => props.value + step,
      ArrowRight: () => props.value + step,
      ArrowDown: () => props.value - step,
      ArrowLeft: () => props.value - step,
    };
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    set(move());
  };

  // Memos, like `shown`: the range buttons follow the deck's snapshot only when a range changes.
  const smaller = createMemo(() => [...props.ranges].reverse().find((r) => r < props.range));
  const larger = createMemo(() => props.ranges.find((r) => r > props.range));
  const cannotNarrow = createMemo(() => {
    const r = smaller();
    return r === undefined || Math.abs(props.value - 1) * 100 > r;
  });

  return (
    <div class={props.class ? `dj-pitch-fader ${props.class}` : 'dj-pitch-fader'} style={{ width: `${width()}px` }}>
      <div class="dj-pitch-fader__range">
        <Button
          size="sm"
          title="decrease pitch range"
          aria-label="decrease pitch range"
          disabled={cannotNarrow()}
          onClick={() => {
            const r = smaller();
            if (r !== undefined) props.setRange(r);
          }}
        >
          ◀
        </Button>
        <span class="dj-tempo">{`±${props.range}%`}</span>
        <Button
          size="sm"
          title="increase pitch range"
          aria-label="increase pitch range"
          disabled={larger() === undefined}
          onClick={() => {
            const r = larger();
            if (r !== undefined) props.setRange(r);
          }}
        >
          ▶
        </Button>
      </div>
      <div class="dj-pitch-fader__track" ref={track}>
      <canvas
        ref={canvas}
        class="dj-pitch-fader__canvas"
        role="slider"
        tabindex="0"
        aria-label="pitch fader"
        aria-orientation="vertical"
        aria-valuemin={props.min}
        aria-valuemax={props.max}
        aria-valuenow={props.value.toFixed(4)}
        style={{ width: `${width()}px` }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onKeyDown={onKeyDown}
      />
      </div>
      <div class="dj-pitch-fader__controls">
        <Button size="sm" title="jog backward (shift: 1 beat, click: 1/32 beat)" onClick={(e) => props.onJog(-1, !e.shiftKey)}>
          ◀|
        </Button>
        <Button
          size="sm"
          active={props.keylock}
          aria-pressed={props.keylock ? 'true' : 'false'}
          title={props.keylock ? 'keylock ON: click to disable' : 'keylock OFF: click to enable'}
          onClick={() => props.onKeylock()}
        >
          ♩
        </Button>
        <Button size="sm" title="jog forward (shift: 1 beat, click: 1/32 beat)" onClick={(e) => props.onJog(1, !e.shiftKey)}>
          |▶
        </Button>
      </div>
    </div>
  );
}
