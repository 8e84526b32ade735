// The master displays: spectrogram waterfall, oscilloscope and XY scope, each reading its
// analyser's latest data on every animation frame and drawing when it changed.

import { usePalette, useTheme } from '../theme/ThemeProvider';
import { ContentVersion, useCanvasLoop } from './canvas';
import { drawOscilloscope, drawXyScope, ScopeBuffers, XY_FADE, type MasterAnalyser } from './scope-frames';
import { SPECTRO_SPEED, SpectrogramState } from './spectrogram-frame';
import './meters.css';

type AnalyserProp = MasterAnalyser | null | undefined | (() => MasterAnalyser | null | undefined);

const readAnalyser = (a: AnalyserProp) => (typeof a === 'function' ? a() : a) ?? null;
const join = (base: string, extra?: string) => (extra ? `${base} ${extra}` : base);

/** Frames after which the XY trace's fade has taken the last of an older trace out of its 8 bits. */
const XY_SETTLE_FRAMES = Math.ceil(Math.log(255) / -Math.log(XY_FADE));

/** The version of what an analyser's readers take from it, through buffers of its size. */
function analyserData(probe: ScopeBuffers, seen: ContentVersion) {
  let bytes = new Uint8Array(0);
  return {
    frequency(a: MasterAnalyser): number {
      if (bytes.length !== a.frequencyBinCount) bytes = new Uint8Array(a.frequencyBinCount);
      a.getByteFrequencyData(bytes);
      return seen.of(bytes);
    },
    time(a: MasterAnalyser): number {
      probe.fit(a.fftSize);
      a.getFloatTimeDomainData(probe.left);
      return seen.of(probe.left);
    },
    stereo(a: MasterAnalyser): number {
      if (typeof a.getFloatStereoTimeDomain !== 'function') return 0;
      probe.fit(a.fftSize);
      a.getFloatStereoTimeDomain(probe.left, probe.right);
      return seen.of(probe.left, probe.right);
    },
  };
}

export function Spectrogram(props: { analyser?: AnalyserProp; speed?: number; class?: string }) {
  const { id, theme } = useTheme();
  const state = new SpectrogramState();
  const data = analyserData(new ScopeBuffers(), new ContentVersion());
  const speed = () => props.speed ?? SPECTRO_SPEED;
  let canvas: HTMLCanvasElement | undefined;
  useCanvasLoop(() => canvas, {
    tag: 'spectrogram',
    fallback: { width: 200, height: 64 },
    inputs: () => {
      const analyser = readAnalyser(props.analyser);
      return { analyser, data: analyser ? data.frequency(analyser) : 0, theme: id(), speed: speed() };
    },
    // The same spectrum scrolls on until it fills the width.
    settle: (size) => Math.ceil((size.width * (size.ratio ?? 1)) / Math.max(1, Math.round(speed() * (size.ratio ?? 1)))),
    frame: (ctx, _size, _now, ratio, i) => {
      const el = canvas as HTMLCanvasElement;
      state.frame(ctx, el.width, el.height, ratio, i.analyser, i.theme, theme().palette, i.speed);
    },
  });
  return <canvas ref={canvas} role="img" aria-label="spectrogram waterfall" class={props.class} />;
}

export function Oscilloscope(props: { analyser?: AnalyserProp; windowSeconds?: number; class?: string }) {
  const palette = usePalette();
  const buffers = new ScopeBuffers();
  const data = analyserData(new ScopeBuffers(), new ContentVersion());
  let canvas: HTMLCanvasElement | undefined;
  useCanvasLoop(() => canvas, {
    tag: 'oscilloscope',
    fallback: { width: 200, height: 64 },
    inputs: () => {
      const analyser = readAnalyser(props.analyser);
      return { analyser, data: analyser ? data.time(analyser) : 0, window: props.windowSeconds ?? 0.02, pal: palette.pal };
    },
    frame: (ctx, size, _now, _ratio, i) => drawOscilloscope(ctx, size, i.analyser, i.window, buffers, i.pal),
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
  const data = analyserData(new ScopeBuffers(), new ContentVersion());
  let canvas: HTMLCanvasElement | undefined;
  useCanvasLoop(() => canvas, {
    tag: 'xy-scope',
    fallback: { width: 64, height: 64 },
    inputs: () => {
      const analyser = readAnalyser(props.analyser);
      return { analyser, data: analyser ? data.stereo(analyser) : 0, pal: palette.pal };
    },
    settle: () => XY_SETTLE_FRAMES,
    frame: (ctx, size, _now, _ratio, i) => drawXyScope(ctx, size, i.analyser, buffers, i.pal),
  });
  return (
    <div class={join('dj-xy', props.class)}>
      <canvas ref={canvas} role="img" aria-label="XY oscilloscope (left channel vs right channel)" />
    </div>
  );
}
