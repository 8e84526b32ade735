// The crossfader between the side A and side B assignment buttons. A press sets the position at
// the pointer, a drag moves it, a double-click centres it; Home/End and the arrows step it.

import { createEffect, createSignal, For, on, onCleanup, onMount } from 'solid-js';
import type { CrossfadeCurve, CrossfadeSide } from '../../engine/mixer';
import { usePalette } from '../theme/ThemeProvider';
import { Button, read, type MaybeFn } from '../widgets/Button';
import { createFrameFailureLog, noContextMenu, sizeCanvas } from '../widgets/canvas';
import { sliderKey } from '../widgets/slider-keys';
import { CROSSFADER_HEIGHT, drawCrossfader } from './crossfader-frame';
import { DOUBLE_CLICK_MS } from './LevelFader';
import './mixer.css';

const FALLBACK_LENGTH = 200;
const KEY_STEP = 0.05;
const KEY_FINE = 0.01;
const MAX_ASSIGNABLE = 4;

export interface CrossfaderProps {
  position: () => number;
  curve?: () => CrossfadeCurve;
  onChange: (position: number) => void;
  deckCount: MaybeFn<number>;
  /** The side of deck n (1-based), or nothing. */
  side: (deck: number) => CrossfadeSide | null | undefined;
  onAssign: (deck: number, side: CrossfadeSide | null) => void;
  vertical?: MaybeFn<boolean>;
  height?: number;
  class?: string;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0.5));

export function Crossfader(props: CrossfaderProps) {
  const palette = usePalette();
  const vertical = () => read(props.vertical) === true;
  const thickness = () => props.height ?? CROSSFADER_HEIGHT;
  const decks = () => Array.from({ length: Math.min(MAX_ASSIGNABLE, Math.max(0, read(props.deckCount))) }, (_, i) => i + 1);
  const [length, setLength] = createSignal(FALLBACK_LENGTH);
  let canvas: HTMLCanvasElement | undefined;
  let track: HTMLDivElement | undefined;
  let drag: { x: number; y: number } | null = null;
  let lastPress = -Infinity;
  const failed = createFrameFailureLog('crossfader');

  const draw = () => {
    const ctx = canvas?.getContext('2d');
    if (!canvas || !ctx) return;
    const ratio = globalThis.devicePixelRatio || 1;
    const css = vertical() ? { width: thickness(), height: length() } : { width: length(), height: thickness() };
    sizeCanvas(canvas, css, ratio);
    canvas.style.width = `${css.width}px`;
    canvas.style.height = `${css.height}px`;
    try {
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      drawCrossfader(ctx, length(), thickness(), vertical(), props.position(), palette.pal);
    } catch (err) {
      failed(err);
    }
  };

  onMount(() => {
    let raf = 0;
    const measure = () => {
      cancelAnimationFrame(raf);
      raf = requestAnimationFrame(() => {
        const box = track?.getBoundingClientRect();
        const len = box ? (vertical() ? box.height : box.width) : 0;
        setLength(len > 0 ? len : FALLBACK_LENGTH);
      });
    };
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    if (track) observer?.observe(track);
    createEffect(on(vertical, measure, { defer: true }));
    createEffect(() => {
      void [props.position(), props.curve?.(), palette.pal, vertical(), length()];
      draw();
    });
    onCleanup(() => {
      cancelAnimationFrame(raf);
      observer?.disconnect();
    });
  });

  const set = (p: number) => props.onChange(clamp01(p));
  const along = (e: PointerEvent) => {
    const box = (canvas as HTMLCanvasElement).getBoundingClientRect();
    return vertical() ? e.clientY - box.top : e.clientX - box.left;
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const key = sliderKey(e);
    if (!key) return;
    e.preventDefault();
    set('end' in key ? key.end : props.position() + key.step * (key.fine ? KEY_FINE : KEY_STEP));
  };

  const assignButtons = (side: CrossfadeSide) => (
    <div class={`dj-crossfader__assign dj-crossfader__assign--${side}${decks().length <= 2 ? ' dj-crossfader__assign--stacked' : ''}`}>
      <For each={decks()}>
        {(n) => {
          const upper = side.toUpperCase();
          const lit = () => props.side(n) === side;
          return (
            <Button
              size="sm"
              active={lit}
              title={`deck ${n} → side ${upper}`}
              aria-label={`assign deck ${n} to side ${upper}`}
              aria-pressed={lit() ? 'true' : 'false'}
              onClick={() => props.onAssign(n, lit() ? null : side)}
            >
              {String(n)}
            </Button>
          );
        }}
      </For>
    </div>
  );

  return (
    <div class={`dj-crossfader${vertical() ? ' dj-crossfader--vertical' : ''}${props.class ? ` ${props.class}` : ''}`}>
      {assignButtons('a')}
      <span class="dj-crossfader__side">A</span>
      <div class="dj-crossfader__track" ref={track} onContextMenu={noContextMenu}>
        <canvas
          ref={canvas}
          role="slider"
          tabIndex={0}
          aria-label="mix crossfader"
          aria-orientation={vertical() ? 'vertical' : 'horizontal'}
          aria-valuemin={0}
          aria-valuemax={1}
          aria-valuenow={Number(clamp01(props.position()).toFixed(3))}
          onPointerDown={(e) => {
            if (e.button !== 0 || !canvas) return;
            e.preventDefault();
            canvas.focus();
            canvas.setPointerCapture?.(e.pointerId);
            drag = { x: e.clientX, y: e.clientY };
            if (e.timeStamp - lastPress < DOUBLE_CLICK_MS) {
              lastPress = -Infinity;
              set(0.5);
              return;
            }
            lastPress = e.timeStamp;
            set(along(e) / Math.max(1, length()));
          }}
          onPointerMove={(e) => {
            if (!drag) return;
            const moved = vertical() ? e.clientY - drag.y : e.clientX - drag.x;
            drag = { x: e.clientX, y: e.clientY };
            if (moved !== 0) set(props.position() + moved / Math.max(1, length()));
          }}
          onPointerUp={() => (drag = null)}
          onPointerCancel={() => (drag = null)}
          onLostPointerCapture={() => (drag = null)}
          onKeyDown={onKeyDown}
        />
      </div>
      <span class="dj-crossfader__side">B</span>
      {assignButtons('b')}
    </div>
  );
}
