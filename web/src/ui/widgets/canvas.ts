// What every canvas widget shares: the part of the 2D context the frame functions draw with, the
// sizing rule (CSS size × device pixel ratio), the animation-frame loop, and the log of frames
// that fail.

import { onCleanup, onMount } from 'solid-js';

/** The drawing calls and state the frame functions use; a recording fake implements the same. */
export type Ctx2D = Pick<
  CanvasRenderingContext2D,
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'lineCap'
  | 'lineJoin'
  | 'font'
  | 'textAlign'
  | 'textBaseline'
  | 'globalAlpha'
  | 'globalCompositeOperation'
  | 'fillRect'
  | 'clearRect'
  | 'beginPath'
  | 'closePath'
  | 'moveTo'
  | 'lineTo'
  | 'arc'
  | 'quadraticCurveTo'
  | 'rect'
  | 'fill'
  | 'stroke'
  | 'fillText'
  | 'measureText'
  | 'save'
  | 'restore'
  | 'setTransform'
  | 'setLineDash'
  | 'putImageData'
>;

export interface Size {
  /** CSS pixels. */
  width: number;
  height: number;
  /** Device pixels per CSS pixel (1 when not given). */
  ratio?: number;
}

/** Canvas text of the timeline views. */
export const CANVAS_FONT = '9px ui-sans-serif, system-ui, sans-serif';

/** Milliseconds between repeated lines about a frame that keeps failing. */
const REPEAT_LOG_MS = 10_000;

/**
 * Logs a failing frame as "[tag] frame failed" with the error: the first failure at once, later
 * ones at most once per 10 s, with how many failed since the last line.
 */
export function createFrameFailureLog(
  tag: string,
  now: () => number = () => performance.now(),
  log: (...args: unknown[]) => void = console.error,
): (err: unknown) => void {
  let lastLine = -Infinity;
  let unlogged = 0;
  return (err) => {
    const t = now();
    if (t - lastLine < REPEAT_LOG_MS) {
      unlogged += 1;
      return;
    }
    if (unlogged > 0) log(`[${tag}] frame failed`, err, `(${unlogged + 1} failures since the last report)`);
    else log(`[${tag}] frame failed`, err);
    lastLine = t;
    unlogged = 0;
  };
}

/** Sets the canvas's pixel size to the CSS size × ratio (rounded, at least 1); true when it changed. */
export function sizeCanvas(canvas: HTMLCanvasElement, css: Size, ratio: number): boolean {
  const w = Math.max(1, Math.round(css.width * ratio));
  const h = Math.max(1, Math.round(css.height * ratio));
  if (canvas.width === w && canvas.height === h) return false;
  canvas.width = w;
  canvas.height = h;
  return true;
}

/** CSS box size rounded, at least 1 in each direction. */
export function cssSize(width: number, height: number): Size {
  return { width: Math.max(1, Math.round(width)), height: Math.max(1, Math.round(height)) };
}

export interface CanvasLoopOptions {
  /** Size while the canvas and its parent have no size yet. */
  fallback?: Size;
  /** Tag of the failure log line, e.g. "spectrogram". */
  tag: string;
  /**
   * Draws one frame. The transform is set to the device pixel ratio, so drawing is in CSS
   * pixels; `ratio` is given for widgets that work in device pixels.
   */
  frame: (ctx: CanvasRenderingContext2D, size: Size, now: number, ratio: number) => void;
}

/**
 * Runs a widget's animation-frame loop and resize observer for as long as its owner lives. The
 * observer records the canvas's CSS box (which the style sheet sizes from its parent), at most
 * once per frame; the loop applies it before drawing.
 *
 * The first size comes from the observer's first report, which arrives after the frame's layout
 * and before its paint: the frame it reports is drawn at once, so the first painted frame shows
 * the widget at its size. Reading the box at mount instead would force a layout for every canvas
 * of the page as it mounts, one after the other.
 */
export function useCanvasLoop(canvas: () => HTMLCanvasElement | undefined, opts: CanvasLoopOptions): void {
  onMount(() => {
    const el = canvas();
    if (!el) return;
    const ctx = el.getContext('2d');
    if (!ctx) return;
    const failed = createFrameFailureLog(opts.tag);
    // A canvas without a box of its own (not laid out yet, or hidden) takes its parent's or the fallback.
    const boxOrFallback = (box: { width: number; height: number } | undefined): Size => {
      if (box && box.width > 0 && box.height > 0) return cssSize(box.width, box.height);
      const parent = el.parentElement?.getBoundingClientRect();
      return parent && parent.width > 0 && parent.height > 0 ? cssSize(parent.width, parent.height) : (opts.fallback ?? cssSize(1, 1));
    };
    let size: Size | null = null;
    let pending: Size | null = null;
    const draw = (now: number) => {
      if (pending) {
        size = pending;
        pending = null;
      }
      if (!size) return;
      const ratio = globalThis.devicePixelRatio || 1;
      sizeCanvas(el, size, ratio);
      try {
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        opts.frame(ctx, { width: size.width, height: size.height, ratio }, now, ratio);
      } catch (err) {
        failed(err);
      }
    };
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver === 'undefined') {
      size = boxOrFallback({ width: el.clientWidth, height: el.clientHeight });
    } else {
      observer = new ResizeObserver((entries) => {
        const box = entries[entries.length - 1]?.contentRect;
        if (size === null) {
          size = boxOrFallback(box);
          draw(performance.now());
        } else if (box && box.width > 0 && box.height > 0) {
          pending = cssSize(box.width, box.height);
        }
      });
      observer.observe(el);
    }
    let raf = 0;
    const tick = (now: number) => {
      raf = requestAnimationFrame(tick);
      draw(now);
    };
    raf = requestAnimationFrame(tick);
    onCleanup(() => {
      cancelAnimationFrame(raf);
      observer?.disconnect();
    });
  });
}

/** Suppresses the context menu (the views use the right button themselves or not at all). */
export const noContextMenu = (e: Event) => e.preventDefault();
