// The whole track in one strip: seeking, the end-of-track blink, the section tooltip and the
// section-kind menu request.

import { createSignal, Show } from 'solid-js';
import type { TrackSection } from '../../engine/types';
import { usePalette } from '../theme/ThemeProvider';
import { read } from './Button';
import { noContextMenu, useCanvasLoop } from './canvas';
import {
  drawOverview,
  END_WARNING_SECONDS,
  nearestHotCue,
  OVERVIEW_STRIP,
  overviewSectionAt,
  sectionTip,
  tipLeft,
} from './overview-frame';
import { opaqueContext, WaveRaster } from './raster';
import { readTimeline, type TimelineProps } from './Waveform';
import './timeline.css';

export interface WaveformOverviewProps extends TimelineProps {
  onSectionKindMenu?: (section: number, clientX: number, clientY: number) => void;
  endWarningSeconds?: number;
}

/** The section a right click in the strip names: the last one within 1 ms of its end. */
function sectionForMenu(sections: readonly TrackSection[], t: number): number {
  const last = sections[sections.length - 1] as TrackSection;
  if (t >= last.end - 0.001) return sections.length - 1;
  return sections.findIndex((s) => s.start <= t && t < s.end);
}

export function WaveformOverview(props: WaveformOverviewProps) {
  const palette = usePalette();
  const [tip, setTip] = createSignal<{ text: string; left: number } | null>(null);
  let dragging = false;
  const raster = new WaveRaster();
  let canvas: HTMLCanvasElement | undefined;

  useCanvasLoop(() => canvas, {
    tag: 'waveform-overview',
    frame: (ctx, size, now) =>
      drawOverview(
        ctx,
        size,
        readTimeline(props),
        palette.pal,
        props.viewOut?.current ?? null,
        now,
        raster,
        props.endWarningSeconds ?? END_WARNING_SECONDS,
      ),
  });

  const where = (e: PointerEvent | MouseEvent) => {
    const box = (canvas as HTMLCanvasElement).getBoundingClientRect();
    const duration = read(props.duration) || 0;
    const x = e.clientX - box.left;
    const y = e.clientY - box.top;
    const t = Math.min(duration, Math.max(0, (x / (box.width || 1)) * duration));
    return { x, y, t, box, duration, inStrip: y >= box.height - OVERVIEW_STRIP };
  };

  const onPointerDown = (e: PointerEvent) => {
    if (!canvas) return;
    const p = where(e);
    if (e.button === 2) {
      const sections = read(props.sections);
      if (props.onSectionKindMenu && sections && sections.length > 0 && p.duration > 0 && p.inStrip) {
        const i = sectionForMenu(sections, p.t);
        if (i >= 0) props.onSectionKindMenu(i, e.clientX, e.clientY);
      }
      return;
    }
    if (e.button !== 0) return;
    if (e.altKey && props.onSectionBoundary) {
      props.onSectionBoundary(p.t);
    } else if (e.shiftKey) {
      const tolerance = Math.max(4, 0.012 * p.box.width);
      const xOf = (t: number) => (p.duration > 0 ? (t / p.duration) * p.box.width : NaN);
      const slot = nearestHotCue(read(props.hotCues) ?? null, xOf, p.x, tolerance);
      if (slot !== null) props.onHotCueDelete?.(slot);
    } else if (props.onSeek) {
      canvas.setPointerCapture?.(e.pointerId);
      dragging = true;
      setTip(null);
      props.onSeek(p.t);
    }
  };

  const onPointerMove = (e: PointerEvent) => {
    if (!canvas) return;
    const p = where(e);
    if (dragging) {
      props.onSeek?.(p.t);
      return;
    }
    const sections = read(props.sections);
    if (sections && sections.length > 0 && p.duration > 0 && p.inStrip) {
      const i = overviewSectionAt(sections, p.duration, p.t);
      const s = sections[i];
      if (s) {
        setTip({ text: sectionTip(s), left: tipLeft(p.x, p.box.width) });
        return;
      }
    }
    setTip(null);
  };

  const onPointerEnd = () => {
    dragging = false;
  };

  return (
    <div
      class={props.class ? `dj-waveform-overview ${props.class}` : 'dj-waveform-overview'}
      onContextMenu={noContextMenu}
    >
      <canvas
        ref={(el) => {
          canvas = el;
          opaqueContext(el);
        }}
        role="img"
        aria-label="track overview"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onPointerLeave={() => setTip(null)}
      />
      <Show when={tip()}>
        {(t) => (
          <div class="dj-waveform-overview__tip" role="tooltip" style={{ left: `${t().left}px` }}>
            {t().text}
          </div>
        )}
      </Show>
    </div>
  );
}
