// The master displays: spectrogram waterfall, oscilloscope and XY scope, each reading its
// analyser's latest data on every animation frame.

import { usePalette, useTheme } from '../theme/ThemeProvider';
import { useCanvasLoop } from './canvas';
import { drawOscilloscope, drawXyScope, ScopeBuffers, type MasterAnalyser } from './scope-frames';
import { SPECTRO_SPEED, SpectrogramState } from './spectrogram-frame';
import './meters.css';

type AnalyserProp = MasterAnalyser | null | undefined | (() => MasterAnalyser | null | undefined);

const readAnalyser = (a: AnalyserProp) => (typeof a === 'function' ? a() : a) ?? null;
const join = (base: string, extra?: string) => (extra ? `${base} ${extra}` : base);

export function Spectrogram(props: { analyser?: AnalyserProp; speed?: number; class?: string }) {
  const { id, theme } = useTheme();
  const state = new SpectrogramState();
  let canvas: HTMLCanvasElement | undefined;
  useCanvasLoop(() => canvas, {
    tag: 'spectrogram',
    fallback: { width: 200, height: 64 },
    frame: (ctx, _size, _now, ratio) => {
      const el = canvas as HTMLCanvasElement;
      state.frame(ctx, el.width, el.height, ratio, readAnalyser(props.analyser), id(), theme().palette, props.speed ?? SPECTRO_SPEED);
    },
  });
  return <canvas ref={canvas} role="img" aria-label="spectrogram waterfall" class={props.class} />;
}

export function Oscilloscope(props: { analyser?: AnalyserProp; windowSeconds?: number; class?: string }) {
  const palette = usePalette();
  const buffers = new ScopeBuffers();
  let canvas: HTMLCanvasElement | undefined;
  useCanvasLoop(() => canvas, {
    tag: 'oscilloscope',
    fallback: { width: 200, height: 64 },
    frame: (ctx, size) =>
      drawOscilloscope(ctx, size, readAnalyser(props.analyser), props.windowSeconds ?? 0.02, buffers, palette.pal),
  });
  return (
    <div class={join('dj-osc', props.class)}>
      <canvas ref={canvas} role="img" aria-label="oscilloscope" />
    </div>
  );
}

export function XyScope(props: { analyser?: AnalyserProp; class?: string }) {
  const palette = usePalette();
  const buffers = new ScopeBuffers();
  let canvas: HTMLCanvasElement | undefined;
  useCanvasLoop(() => canvas, {
    tag: 'xy-scope',
    fallback: { width: 64, height: 64 },
    frame: (ctx, size) => drawXyScope(ctx, size, readAnalyser(props.analyser), buffers, palette.pal),
  });
  return (
    <div class={join('dj-xy', props.class)}>
      <canvas ref={canvas} role="img" aria-label="XY oscilloscope (left channel vs right channel)" />
    </div>
  );
}
