// What every canvas widget shares: the part of the 2D context the frame functions draw with, the
// sizing rule (CSS size × device pixel ratio), the one animation-frame loop that runs every
// widget's frame with its rule of which frames draw, and the log of frames that fail.

import { onCleanup, onMount } from 'solid-js';
import { appendHidden } from './hidden';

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

let canvasFontLookedUp = false;

/**
 * Draws the labels' characters in `CANVAS_FONT` on a canvas of its own, once a page, so that the
 * font's faces are found and its glyphs made as the views mount: left to the first track's grid
 * labels, finding them (fontconfig's look-up of every family of the list, some 3 ms each) fell in
 * the frame the track turns ready, the busiest of its load, and took that frame over 50 ms on a
 * loaded machine. The canvas is in the document while it draws: a canvas outside it takes its font
 * from no style, and the faces it finds are not the ones the views' canvases look for.
 */
export function lookUpCanvasFont(): void {
  if (canvasFontLookedUp) return;
  canvasFontLookedUp = true;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 16;
  appendHidden(canvas);
  const ctx = canvas.getContext('2d');
  if (ctx) {
    ctx.font = CANVAS_FONT;
    ctx.fillText('0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ', 0, 9);
  }
  canvas.remove();
}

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

export interface CanvasLoopOptions<T extends object = object> {
  /** Size while the canvas and its parent have no size yet. */
  fallback?: Size;
  /** Tag of the failure log line, e.g. "spectrogram". */
  tag: string;
  /**
   * What the frame shows besides its size, read before each frame (`now` for inputs that follow
   * time): the data, the palette, the view state. A frame whose inputs hold the same entries as
   * the last drawn frame's, each by identity, draws nothing, so a widget whose inputs rest costs a
   * read and a comparison a frame. Without it every frame draws.
   */
  inputs?: (now: number) => T;
  /**
   * Frames that a picture carrying its past (a scrolling waterfall, a fading trace) still draws
   * once its inputs stop changing, until it shows what they alone give; none when not given.
   */
  settle?: (size: Size) => number;
  /**
   * Draws one frame. The transform is set to the device pixel ratio, so drawing is in CSS
   * pixels; `ratio` is given for widgets that work in device pixels.
   */
  frame: (ctx: CanvasRenderingContext2D, size: Size, now: number, ratio: number, inputs: T) => void;
}

/** Whether two input records hold the same entries (by identity; NaN equals NaN). */
export function sameInputs(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (!Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  return true;
}

/**
 * A number that names the content of a buffer a widget reads outside its inputs (an analyser's
 * samples): the same while the content stays the same, so the buffer can be among the inputs.
 */
export class ContentVersion {
  #copy = new Float64Array(0);
  #version = 0;

  /** The version of the parts' content, taken together. */
  of(...parts: ArrayLike<number>[]): number {
    if (!this.#holds(parts)) {
      const n = parts.reduce((sum, p) => sum + p.length, 0);
      if (this.#copy.length !== n) this.#copy = new Float64Array(n);
      let at = 0;
      for (const p of parts) {
        this.#copy.set(p, at);
        at += p.length;
      }
      this.#version += 1;
    }
    return this.#version;
  }

  #holds(parts: ArrayLike<number>[]): boolean {
    const copy = this.#copy;
    let at = 0;
    for (const p of parts) {
      if (at + p.length > copy.length) return false;
      for (let i = 0; i < p.length; i += 1, at += 1) if (!Object.is(copy[at], p[i])) return false;
    }
    return at === copy.length;
  }
}

/**
 * Decides which frames of a loop draw: those whose inputs differ from the last drawn frame's, a
 * resized (blank) canvas's, a failed frame's successor, and the settling frames after a change.
 */
export class FrameGate<T extends object> {
  #drawn: T | null = null;
  #settling = 0;

  /** Whether a frame with these inputs draws; `settle` frames follow the last change. */
  shouldDraw(inputs: T | undefined, blank: boolean, settle: number): boolean {
    if (inputs === undefined) return true;
    if (!blank && this.#drawn !== null && sameInputs(this.#drawn, inputs)) {
      if (this.#settling <= 0) return false;
      this.#settling -= 1;
      return true;
    }
    this.#drawn = inputs;
    this.#settling = settle;
    return true;
  }

  /** The next frame draws whatever its inputs (the last one failed). */
  forget(): void {
    this.#drawn = null;
  }
}

// The frames of every widget run in one animation-frame callback: a page shows a few dozen
// widgets, most of them resting, and a callback of its own for each cost the page's thread a call
// from the browser into the script per widget and frame.
const frameTasks = new Set<(now: number) => void>();
let frameRequest = 0;

function runFrame(now: number): void {
  frameRequest = requestAnimationFrame(runFrame);
  for (const task of frameTasks) {
    try {
      task(now);
    } catch (err) {
      // One widget's fault leaves the others' frames to run.
      console.error('[canvas] frame task failed', err);
    }
  }
}

/**
 * Runs `task` in every animation frame, in the one callback all widgets share, until the
 * answered stop is called; no frame is asked for while no task runs.
 */
export function everyFrame(task: (now: number) => void): () => void {
  frameTasks.add(task);
  if (frameRequest === 0) frameRequest = requestAnimationFrame(runFrame);
  return () => {
    frameTasks.delete(task);
    if (frameTasks.size > 0 || frameRequest === 0) return;
    cancelAnimationFrame(frameRequest);
    frameRequest = 0;
  };
}

/**
 * Runs a widget's frames (in the shared frame loop) and resize observer for as long as its owner
 * lives. The observer reports the canvas's CSS box (which the style sheet sizes from its parent)
 * after the frame's layout and before its paint, and the frame it reports is drawn at once at that
 * size: the first painted frame shows the widget at its size, and a canvas resized by a change in
 * its deck is redrawn in the frame of that change. Left to the next frame, the new pixel size laid
 * the page out once more there, where the masthead's job count often changed too: two layouts far
 * apart in one frame repaint the whole window. Reading the box at mount instead would force a
 * layout for every canvas of the page as it mounts, one after the other.
 */
export function useCanvasLoop<T extends object>(canvas: () => HTMLCanvasElement | undefined, opts: CanvasLoopOptions<T>): void {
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
    const gate = new FrameGate<T>();
    let size: Size | null = null;
    const draw = (now: number) => {
      if (!size) return;
      const ratio = globalThis.devicePixelRatio || 1;
      const blank = sizeCanvas(el, size, ratio);
      const box = { width: size.width, height: size.height, ratio };
      try {
        const inputs = opts.inputs?.(now);
        if (!gate.shouldDraw(inputs, blank, opts.settle?.(box) ?? 0)) return;
        ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
        opts.frame(ctx, box, now, ratio, inputs as T);
      } catch (err) {
        gate.forget();
        failed(err);
      }
    };
    let observer: ResizeObserver | null = null;
    if (typeof ResizeObserver === 'undefined') {
      size = boxOrFallback({ width: el.clientWidth, height: el.clientHeight });
    } else {
      observer = new ResizeObserver((entries) => {
        const box = entries[entries.length - 1]?.contentRect;
        if (size === null) size = boxOrFallback(box);
        else if (box && box.width > 0 && box.height > 0) size = cssSize(box.width, box.height);
        else return;
        draw(performance.now());
      });
      observer.observe(el);
    }
    const stop = everyFrame(draw);
    onCleanup(() => {
      stop();
      observer?.disconnect();
    });
  });
}

/** Suppresses the context menu (the views use the right button themselves or not at all). */
export const noContextMenu = (e: Event) => e.preventDefault();
