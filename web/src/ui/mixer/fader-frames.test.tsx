import { render } from 'solid-js/web';
import { createSignal } from 'solid-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { canvasPalette } from '../theme/palette';
import { THEMES } from '../theme/themes';
import { ThemeProvider } from '../theme/ThemeProvider';
import { RecordingContext } from '../widgets/recording-context';
import { crossfaderThumb } from './crossfader-frame';
import { drawLevelFader, FADER_SEGMENTS, thumbOffset } from './level-fader-frame';
import { FADER_FLASH_MS, LevelFader } from './LevelFader';

const pal = canvasPalette(THEMES[0]!.palette);

/** The meter segments drawn: fills of segment length along a vertical fader of 160 px. */
function segments(ctx: RecordingContext) {
  const slot = 160 / FADER_SEGMENTS;
  return ctx.calls.filter((c) => c.op === 'fillRect' && Math.abs((c.args[3] as number) - (slot - 1)) < 1e-9);
}

describe('level fader frame', () => {
  it.each([
    ['mono', false, [0.5], 1, 12],
    ['stereo', true, [0.5, 0.9], 2, 4],
  ] as const)('a %s meter draws %i strip(s)', (_name, stereo, readings, strips, width) => {
    const ctx = new RecordingContext();
    drawLevelFader(ctx, { length: 160, thickness: 36, horizontal: false }, 0.5, { stereo, readings, peaks: readings }, pal);
    const drawn = segments(ctx);
    expect(drawn).toHaveLength(FADER_SEGMENTS * strips);
    expect(new Set(drawn.map((c) => c.args[2]))).toEqual(new Set([width]));
    // Lit segments take the level colours from the bottom; the right strip reads its own level.
    const lit = (x: number) => drawn.filter((c) => c.args[0] === x && c.fill !== pal.raise).length;
    const xs = [...new Set(drawn.map((c) => c.args[0] as number))];
    expect(xs.map(lit)).toEqual(readings.map((r) => Math.floor(r * FADER_SEGMENTS)));
  });

  it.each([
    ['the same frame', {}, false],
    ['a reading that lights one more segment', { readings: [0.5, 0.97] }, true],
    ['a reading within the same segment', { readings: [0.5, 0.91] }, false],
    ['a falling peak', { peaks: [0.5, 0.89] }, true],
    ['a moved thumb', { fraction: 0.6 }, true],
    ['another pixel ratio', { ratio: 2 }, true],
  ] as const)('with a memo, %s draws again: %s', (_name, change, drawn) => {
    const memo = { scene: null };
    const frame = (o: { readings?: readonly number[]; peaks?: readonly number[]; fraction?: number; ratio?: number }) => {
      const ctx = new RecordingContext();
      const meter = { stereo: true, readings: o.readings ?? [0.5, 0.9], peaks: o.peaks ?? [0.5, 0.9] };
      drawLevelFader(ctx, { length: 160, thickness: 36, horizontal: false, ratio: o.ratio ?? 1 }, o.fraction ?? 0.5, meter, pal, memo);
      return ctx.calls.length;
    };
    expect(frame({})).toBeGreaterThan(0);
    expect(frame(change) > 0).toBe(drawn);
  });

  it('puts the thumb 7 px inside both ends, the maximum at the top', () => {
    expect(thumbOffset(160, 0)).toBe(7);
    expect(thumbOffset(160, 1)).toBe(153);
    const ctx = new RecordingContext();
    drawLevelFader(ctx, { length: 160, thickness: 36, horizontal: false }, 1, null, pal);
    const thumb = ctx.calls.find((c) => c.op === 'fillRect' && c.fill === pal.raise && c.args[2] === 28);
    expect(thumb?.args).toEqual([4, 0, 28, 14]);
  });

  it.each([
    [0, 7],
    [0.5, 100],
    [1, 193],
  ])('crossfader thumb at %f of 200 px is at %f', (p, want) => expect(crossfaderThumb(200, p)).toBe(want));
});

describe('level fader', () => {
  afterEach(() => vi.useRealTimers());

  it('shows the value for 2 s after each change, then its label again', () => {
    vi.useFakeTimers();
    const [value, setValue] = createSignal(1);
    const root = document.createElement('div');
    document.body.append(root);
    const dispose = render(() => <ThemeProvider><LevelFader label="Vol" value={value} onChange={setValue} /></ThemeProvider>, root);
    const text = () => root.querySelector('.dj-level-fader__value')?.textContent;
    const slider = root.querySelector('[role="slider"]') as HTMLElement;
    expect(text()).toBe('Vol');
    expect(slider.getAttribute('aria-label')).toBe('Vol');
    slider.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true }));
    expect(value()).toBeCloseTo(0.95, 9);
    expect(text()).toBe('95%');
    vi.advanceTimersByTime(FADER_FLASH_MS - 1);
    expect(text()).toBe('95%');
    vi.advanceTimersByTime(1);
    expect(text()).toBe('Vol');
    slider.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', shiftKey: true, bubbles: true }));
    expect(value()).toBeCloseTo(0.94, 9);
    slider.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true }));
    expect(value()).toBe(0);
    expect(slider.getAttribute('aria-valuenow')).toBe('0');
    dispose();
    root.remove();
  });
});
