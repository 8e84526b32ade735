// The zoomed waveform: the frame function on an animation-frame loop, zoom buttons, and the
// pointer's phase drag, scrub, section-boundary and hot-cue gestures.

import { createSignal, onMount } from 'solid-js';
import type { TrackSection } from '../../engine/types';
import { usePalette } from '../theme/ThemeProvider';
import { Button, read, type MaybeFn } from './Button';
import { lookUpCanvasFont, noContextMenu, useCanvasLoop } from './canvas';
import { nearestHotCue } from './overview-frame';
import { pyramidFor } from '../../engine/pyramid';
import { opaqueContext, WaveRaster } from './raster';
import type { WaveformStyle } from './timeline';
import {
  canZoomIn,
  canZoomOut,
  drawWaveform,
  SPAN_INITIAL,
  waveformWindow,
  zoomIn,
  zoomOut,
  type TimeWindow,
  type WaveformInput,
} from './waveform-frame';
import './timeline.css';

/** Shared by a deck's two views: the zoomed view writes its window, the overview reads it. */
export interface ViewOut {
  current: TimeWindow | null;
}

/** The inputs both views read on every frame. */
export interface TimelineProps {
  peaks?: MaybeFn<ArrayLike<number> | null | undefined>;
  bands?: MaybeFn<ArrayLike<number> | null | undefined>;
  bandLevels?: MaybeFn<ArrayLike<number> | null | undefined>;
  bandInterval?: MaybeFn<number | undefined>;
  style?: MaybeFn<WaveformStyle | undefined>;
  duration: MaybeFn<number>;
  position: MaybeFn<number>;
  beatGrid?: MaybeFn<readonly number[] | null | undefined>;
  downbeats?: MaybeFn<readonly number[] | null | undefined>;
  phrases?: MaybeFn<readonly number[] | null | undefined>;
  sections?: MaybeFn<readonly TrackSection[] | null | undefined>;
  labelThreshold?: MaybeFn<number | undefined>;
  loop?: MaybeFn<{ start: number; end: number } | null | undefined>;
  hotCues?: MaybeFn<readonly (number | null)[] | null | undefined>;
  hotCueColors?: MaybeFn<readonly number[] | null | undefined>;
  hotCueKinds?: MaybeFn<readonly (string | null)[] | null | undefined>;
  deckIndex?: number;
  viewOut?: ViewOut;
  onSeek?: (t: number) => void;
  onSectionBoundary?: (t: number) => void;
  onHotCueDelete?: (slot: number) => void;
  class?: string;
}

export interface WaveformProps extends TimelineProps {
  rate?: MaybeFn<number | undefined>;
  samples?: MaybeFn<{ channel: Float32Array; sampleRate: number } | null | undefined>;
  bpm?: MaybeFn<number | undefined>;
  onPhaseNudge?: (beats: number) => void;
}

const EMPTY: readonly never[] = [];
/** Hot cues within this many px of a Shift-click are deleted. */
const HOT_CUE_HIT_PX = 6;
/** A phase drag reacts once the pointer is this far from its reference. */
const PHASE_DEADBAND_PX = 3;

/** The marks and wave data of both views, read from the properties. */
export function readTimeline(p: TimelineProps) {
  return {
    peaks: read(p.peaks) ?? null,
    bands: read(p.bands) ?? null,
    bandLevels: read(p.bandLevels) ?? null,
    bandInterval: read(p.bandInterval) ?? 0,
    style: read(p.style) ?? 'rgb',
    duration: read(p.duration) || 0,
    position: read(p.position) || 0,
    sections: read(p.sections) ?? null,
    labelThreshold: read(p.labelThreshold) ?? 0.5,
    hotCues: read(p.hotCues) ?? null,
    hotCueColors: read(p.hotCueColors) ?? EMPTY,
    hotCueKinds: read(p.hotCueKinds) ?? null,
  };
}

type ShownSamples = WaveformInput['samples'];

/**
 * The zoomed view's input from the properties; `last` is the samples record of the previous read,
 * kept while the channel, the rate and the pyramid stay the same (the pyramid is null until it is
 * built), so the record is an input the frame can compare.
 */
export function readWaveform(p: WaveformProps, last: ShownSamples = null): WaveformInput {
  const samples = read(p.samples);
  const pyramid = samples ? pyramidFor(samples.channel) : null;
  const same =
    samples && last && last.channel === samples.channel && last.sampleRate === samples.sampleRate && last.pyramid === pyramid;
  return {
    ...readTimeline(p),
    rate: read(p.rate) ?? 1,
    samples: !samples ? null : same ? last : { ...samples, pyramid },
    beatGrid: read(p.beatGrid) ?? EMPTY,
    downbeats: read(p.downbeats) ?? null,
    phrases: read(p.phrases) ?? null,
    loop: read(p.loop) ?? null,
    deckIndex: p.deckIndex ?? 1,
  };
}

type Drag =
  | { kind: 'idle' }
  | { kind: 'pending'; x: number; y: number; shift: boolean }
  | { kind: 'phase'; strength: number; refX: number; lastX: number; lastY: number }
  | { kind: 'scrub' };

export function Waveform(props: WaveformProps) {
  const palette = usePalette();
  const [span, setSpan] = createSignal(SPAN_INITIAL);
  let frozenCentre: number | null = null;
  let drag: Drag = { kind: 'idle' };
  const raster = new WaveRaster();
  let canvas: HTMLCanvasElement | undefined;

  let shown: ShownSamples = null;
  onMount(lookUpCanvasFont);
  useCanvasLoop(() => canvas, {
    tag: 'waveform',
    inputs: () => {
      const input = readWaveform(props, shown);
      shown = input.samples;
      return { ...input, pal: palette.pal, span: span(), frozenCentre };
    },
    frame: (ctx, size, _now, _ratio, input) => {
      const win = drawWaveform(ctx, size, input, input.pal, { span: input.span, frozenCentre: input.frozenCentre }, raster);
      if (props.viewOut) props.viewOut.current = win;
    },
  });

  const duration = () => read(props.duration) || 0;
  /** Track time under the client x, in the window the view shows now. */
  const timeAt = (clientX: number) => {
    const box = (canvas as HTMLCanvasElement).getBoundingClientRect();
    const input = { position: read(props.position) || 0, rate: read(props.rate) ?? 1 };
    const win = waveformWindow(input, { span: span(), frozenCentre });
    const t = win.t0 + ((clientX - box.left) / (box.width || 1)) * (win.t1 - win.t0);
    return Math.min(duration(), Math.max(0, t));
  };
  const phaseAvailable = () => !!props.onPhaseNudge && (read(props.bpm) ?? 0) > 0;

  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0 || !canvas) return;
    if (e.altKey && props.onSectionBoundary) {
      props.onSectionBoundary(timeAt(e.clientX));
      return;
    }
    if (!phaseAvailable() && !props.onSeek) {
      if (e.shiftKey && props.onHotCueDelete) {
        const box = canvas.getBoundingClientRect();
        const win = waveformWindow({ position: read(props.position) || 0, rate: read(props.rate) ?? 1 }, { span: span(), frozenCentre: null });
        const xOf = (t: number) => ((t - win.t0) / (win.t1 - win.t0)) * box.width;
        const slot = nearestHotCue(read(props.hotCues) ?? null, xOf, e.clientX - box.left, HOT_CUE_HIT_PX);
        if (slot !== null) props.onHotCueDelete(slot);
      }
      return;
    }
    drag = { kind: 'pending', x: e.clientX, y: e.clientY, shift: e.shiftKey };
    canvas.setPointerCapture?.(e.pointerId);
  };

  const onPointerMove = (e: PointerEvent) => {
    if (!canvas) return;
    if (drag.kind === 'pending') {
      if (phaseAvailable()) {
        drag = { kind: 'phase', strength: drag.shift ? 1 : 1 / 8, refX: drag.x, lastX: drag.x, lastY: drag.y };
      } else {
        frozenCentre = read(props.position) || 0;
        drag = { kind: 'scrub' };
      }
    }
    if (drag.kind === 'scrub') {
      props.onSeek?.(timeAt(e.clientX));
    } else if (drag.kind === 'phase') {
      const dx = Math.abs(e.clientX - drag.lastX);
      const dy = Math.abs(e.clientY - drag.lastY);
      drag.lastX = e.clientX;
      drag.lastY = e.clientY;
      const fromRef = e.clientX - drag.refX;
      if (dx < dy || Math.abs(fromRef) < PHASE_DEADBAND_PX) return;
      const box = canvas.getBoundingClientRect();
      const w = span() * (read(props.rate) ?? 1);
      const beats = ((fromRef / (box.width || 1)) * w * (read(props.bpm) ?? 0)) / 60;
      props.onPhaseNudge?.(-beats * drag.strength);
      drag.refX = e.clientX;
    }
  };

  const onPointerEnd = () => {
    drag = { kind: 'idle' };
    frozenCentre = null;
  };

  return (
    <div class={props.class ? `dj-waveform ${props.class}` : 'dj-waveform'} onContextMenu={noContextMenu}>
      <canvas
        ref={(el) => {
          canvas = el;
          opaqueContext(el);
        }}
        role="img"
        aria-label="waveform"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
      />
      <Button
        size="sm"
        class="dj-waveform__zoom dj-waveform__zoom--in"
        aria-label="zoom in"
        disabled={() => !canZoomIn(span(), duration())}
        onClick={() => setSpan(zoomIn(span()))}
      >
        +
      </Button>
      <Button
        size="sm"
        class="dj-waveform__zoom dj-waveform__zoom--out"
        aria-label="zoom out"
        disabled={() => !canZoomOut(span(), duration())}
        onClick={() => setSpan(zoomOut(span()))}
      >
        −
      </Button>
    </div>
  );
}
