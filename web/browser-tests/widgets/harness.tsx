// Mounts the widgets the browser tests probe: a deck's timeline views over a fixture analysis,
// and the master meters and scopes fed by NativeBackend from the native telemetry fixture.

import '../../src/shell-names';
import { render } from 'solid-js/web';
import { installFakeShell, settle } from '../../src/engine/fake-shell';
import { NativeBackend } from '../../src/engine/native-backend';
import { AUDIO_EVENT } from '../../src/engine/wire';
import type { TrackSection } from '../../src/engine/types';
import '../../src/ui/theme/base.css';
import { canvasPalette } from '../../src/ui/theme/palette';
import { ThemeProvider } from '../../src/ui/theme/ThemeProvider';
import { THEMES } from '../../src/ui/theme/themes';
import { Oscilloscope, Spectrogram, XyScope } from '../../src/ui/widgets/Scopes';
import { VuMeter } from '../../src/ui/widgets/VuMeter';
import { drawVu, type VuMemo } from '../../src/ui/widgets/scope-frames';
import { Waveform, type ViewOut } from '../../src/ui/widgets/Waveform';
import { WaveformOverview } from '../../src/ui/widgets/WaveformOverview';
import telemetry from '../../../tests/fixtures/audio/telemetry_scope.json';

const DURATION = 60;
const PAIRS = 600;

/** A quiet fixture analysis: peaks of ±0.25, so the top half of the view shows only marks. */
function analysis() {
  const peaks = new Float32Array(2 * PAIRS);
  for (let j = 0; j < PAIRS; j += 1) {
    peaks[2 * j] = -0.25;
    peaks[2 * j + 1] = 0.25;
  }
  const sections: TrackSection[] = [
    { start: 0, end: 21, kind: 'intro', confidence: 0.9 },
    { start: 21, end: 60, kind: 'drop', confidence: 0.9 },
  ];
  return { peaks, sections, beatGrid: Array.from({ length: 120 }, (_, i) => i * 0.5) };
}

function mountDeck(root: HTMLElement) {
  const a = analysis();
  const viewOut: ViewOut = { current: null };
  root.innerHTML = '';
  render(
    () => (
      <ThemeProvider initialTheme="mocha">
        <div style={{ width: '600px', height: '120px' }} id="wave">
          <Waveform
            peaks={() => a.peaks}
            duration={() => DURATION}
            position={() => 20}
            beatGrid={() => a.beatGrid}
            sections={() => a.sections}
            loop={() => ({ start: 18, end: 19.5 })}
            deckIndex={2}
            viewOut={viewOut}
          />
        </div>
        <div style={{ width: '600px', height: '40px' }} id="overview">
          <WaveformOverview peaks={() => a.peaks} duration={() => DURATION} position={() => 20} sections={() => a.sections} viewOut={viewOut} />
        </div>
      </ThemeProvider>
    ),
    root,
  );
}

async function mountMaster(root: HTMLElement) {
  const shell = installFakeShell();
  shell.answer('audio_start', () => ({ sampleRate: 48000, clock: 10 }));
  shell.answer('audio_latency', () => ({
    bufferFrames: 256,
    bufferMs: 5.33,
    sampleRate: 48000,
    rangeMin: 16,
    rangeMax: 4096,
    deviceLatencyMs: null,
  }));
  const backend = new NativeBackend();
  await settle();
  const levels = { l: 0, r: 0 };
  backend.subscribe((e) => {
    if (e.type === 'telemetry') {
      levels.l = e.masterLevelL ?? 0;
      levels.r = e.masterLevelR ?? 0;
    }
  });
  shell.emit(AUDIO_EVENT, telemetry);
  root.innerHTML = '';
  render(
    () => (
      <ThemeProvider initialTheme="mocha">
        <div id="meters" style={{ width: '320px' }}>
          <VuMeter level={() => levels.l} horizontal stretch segments={32} thickness={8} label="left level meter" />
          <VuMeter level={() => levels.r} horizontal stretch segments={32} thickness={8} label="right level meter" />
        </div>
        <div style={{ display: 'flex', height: '80px', width: '600px' }}>
          <div class="dj-spectro" id="spectro">
            <Spectrogram analyser={() => backend.masterAnalyserNode} />
          </div>
          <Oscilloscope analyser={() => backend.masterAnalyserNode} />
          <XyScope analyser={() => backend.masterAnalyserNode} />
        </div>
      </ThemeProvider>
    ),
    root,
  );
}

/**
 * Draws a meter through a run of levels and peaks twice, on one canvas that keeps its memo (so it
 * skips the frames that would show what it shows) and on one drawn whole every time; gives the
 * steps whose pixels differ. The sizes leave the segment edges between device pixels.
 */
function meterFrames(): string[] {
  const pal = canvasPalette((THEMES[0] as (typeof THEMES)[number]).palette);
  const ratio = window.devicePixelRatio;
  const steps: [number, number][] = [
    [0.6, 0.7], [0.61, 0.698], [0.3, 0.69], [0.95, 0.95], [0.95, 0.949], [0, 0.5], [0, 0.0005], [1, 1], [0.52, 0.9], [0.2, 0.2],
  ];
  const bad: string[] = [];
  for (const [horizontal, w, h, segments] of [[true, 317, 8, 32], [false, 8, 97, 16]] as const) {
    const size = { width: w, height: h, ratio };
    const canvas = () => {
      const c = document.createElement('canvas');
      c.width = Math.round(w * ratio);
      c.height = Math.round(h * ratio);
      const ctx = c.getContext('2d', { willReadFrequently: true }) as CanvasRenderingContext2D;
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      return ctx;
    };
    const kept = canvas();
    const fresh = canvas();
    const memo: VuMemo = { scene: null };
    for (const [level, peak] of steps) {
      drawVu(kept, size, horizontal, segments, level, peak, pal, memo);
      drawVu(fresh, size, horizontal, segments, level, peak, pal);
      const a = kept.getImageData(0, 0, kept.canvas.width, kept.canvas.height).data;
      const b = fresh.getImageData(0, 0, fresh.canvas.width, fresh.canvas.height).data;
      const at = a.findIndex((v, i) => v !== b[i]);
      if (at >= 0) bad.push(`${horizontal ? 'horizontal' : 'vertical'} level ${level} peak ${peak}: byte ${at}`);
    }
  }
  return bad;
}

declare global {
  interface Window {
    harness: { deck(): void; master(): Promise<void>; meterFrames(): string[] };
  }
}

const root = document.getElementById('root') as HTMLElement;
window.harness = { deck: () => mountDeck(root), master: () => mountMaster(root), meterFrames };
