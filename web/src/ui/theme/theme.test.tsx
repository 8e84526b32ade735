import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { render } from 'solid-js/web';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SECTION_KINDS } from '../../engine/structure';
import { parseColor, withAlpha } from './color';
import { formatDb, formatHz, formatTime } from './format';
import { canvasPalette, HOT_CUE_ORDER, PALETTE_KEYS, sectionCueIndex, THEME_VARIABLES } from './palette';
import { THEME_KEY, ThemeProvider, usePalette, useTheme, type ThemeContextValue } from './ThemeProvider';
import { THEMES } from './themes';


describe('theme list', () => {
  it('has 13 themes of all 33 colours, each one readable, mocha first', () => {
    expect(THEMES.map((t) => t.id)).toEqual([
      'mocha', 'macchiato', 'frappe', 'latte', 'nord', 'nord-light', 'rose-pine', 'rose-pine-moon',
      'rose-pine-dawn', 'midnight-gold', 'gilded-ivory', 'champagne-glow', 'sungold',
    ]);
    const unreadable = THEMES.flatMap((t) =>
      PALETTE_KEYS.filter((k) => parseColor(t.palette[k]) === null).map((k) => `${t.id}.${k}`),
    );
    expect(unreadable).toEqual([]);
    for (const t of THEMES) expect(Object.keys(t.palette).sort()).toEqual([...PALETTE_KEYS].sort());
  });

  it('publishes 53 variables, cue and section colours included', () => {
    expect(THEME_VARIABLES).toHaveLength(53);
    expect(new Set(THEME_VARIABLES.map(([v]) => v)).size).toBe(53);
    expect(THEME_VARIABLES.find(([v]) => v === '--dj-cue-16')?.[1]).toBe('surface2');
    expect(THEME_VARIABLES.find(([v]) => v === '--dj-section-pre-chorus')?.[1]).toBe('maroon');
  });

  it('gives each section kind the hot-cue index of its colour', () => {
    const want = { intro: 7, outro: 6, break: 13, trim: 16, verse: 4, 'pre-chorus': 12, chorus: 10,
      'post-chorus': 11, bridge: 8, instrumental: 9, breakdown: 3, buildup: 2, drop: 1, groove: 5 };
    expect(Object.fromEntries(SECTION_KINDS.map((k) => [k, sectionCueIndex(k)]))).toEqual(want);
    expect(HOT_CUE_ORDER).toHaveLength(16);
  });

  it('declares the default theme’s values in the style sheet’s root rule, borders #6c7086', () => {
    const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'base.css'), 'utf8');
    const root = /:root\s*{([^}]*)}/.exec(css)?.[1] ?? '';
    const declared = Object.fromEntries([...root.matchAll(/(--dj-[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2]]));
    const mocha = THEMES[0]!.palette;
    const want = Object.fromEntries(
      THEME_VARIABLES.map(([v, k]) => [v, k.startsWith('border') ? '#6c7086' : mocha[k]]),
    );
    expect(Object.fromEntries(Object.entries(declared).filter(([v]) => v !== '--dj-font'))).toEqual(want);
  });
});

describe('canvas palette', () => {
  const pal = canvasPalette(THEMES[0]!.palette);
  it.each([
    ['deckAccent', 5, '#89dceb'],
    ['deckAccent', 0, '#a6e3a1'],
    ['deckAccent', 2, '#fab387'],
    ['hotCue', 17, '#f38ba8'],
    ['hotCue', 0, '#585b70'],
    ['hotCue', 16, '#585b70'],
  ] as const)('%s(%s) = %s', (fn, n, want) => {
    expect(pal[fn](n)).toBe(want);
  });

  it('colours a section by its kind, and a kind outside the map in subtext0', () => {
    expect(pal.section('drop')).toBe('#f38ba8');
    expect(pal.section('solo')).toBe('#a6adc8');
    expect(pal.section('constructor')).toBe('#a6adc8');
  });
});

describe('colour texts', () => {
  it.each([
    ['#C07A2899', 1, 'rgba(192, 122, 40, 0.6)'],
    ['#000', 0.5, 'rgba(0, 0, 0, 0.5)'],
    ['rgba(255, 138, 20, 0.44)', 0.5, 'rgba(255, 138, 20, 0.22)'],
    ['rgb(10 20 30 / 50%)', 1, 'rgba(10, 20, 30, 0.5)'],
    ['#89b4fa', 0.25, 'rgba(137, 180, 250, 0.25)'],
    ['#ffffff00', 1, 'rgba(255, 255, 255, 0)'],
    ['teal', 0.3, 'rgba(128, 128, 128, 0.3)'],
    ['#12345', 1, 'rgba(128, 128, 128, 1)'],
    ['rgba(1, 2)', 1, 'rgba(128, 128, 128, 1)'],
  ] as const)('withAlpha(%s, %s) = %s', (color, alpha, want) => {
    expect(withAlpha(color, alpha)).toBe(want);
  });
});

describe('display texts', () => {
  it.each([
    [75.35, '1:15.3'],
    [3725.9, '1:02:05.9'],
    [-3, '0:00.0'],
    [NaN, '0:00.0'],
    [Infinity, '0:00.0'],
    [59.99, '0:59.9'],
    [2.3, '0:02.3'],
    [3600, '1:00:00.0'],
  ])('formatTime(%s) = %s', (s, want) => expect(formatTime(s)).toBe(want));

  it.each([
    [0, '-∞ dB'],
    [0.0001, '-∞ dB'],
    [NaN, '-∞ dB'],
    [1, '+0.0 dB'],
    [0.999, '+0.0 dB'], // −0.009 dB rounds to −0.0
    [0.5, '-6.0 dB'],
    [2, '+6.0 dB'],
  ])('formatDb(%s) = %s', (g, want) => expect(formatDb(g)).toBe(want));

  it.each([
    [12000, '12k'],
    [1500, '1.5k'],
    [445, '450'],
    [99.5, '100'],
    [20, '20'],
  ])('formatHz(%s) = %s', (hz, want) => expect(formatHz(hz)).toBe(want));
});

describe('ThemeProvider', () => {
  let dispose: (() => void) | undefined;
  let ctx: ThemeContextValue | undefined;
  const root = document.documentElement;

  function mount(initialTheme?: string) {
    const host = document.createElement('div');
    const Probe = () => {
      ctx = useTheme();
      const p = usePalette();
      (globalThis as { probePal?: typeof p }).probePal = p;
      return null;
    };
    dispose = render(() => <ThemeProvider initialTheme={initialTheme}><Probe /></ThemeProvider>, host);
  }

  beforeEach(() => localStorage.clear());
  afterEach(() => {
    dispose?.();
    vi.restoreAllMocks();
  });

  it('starts "mocha" for an unknown stored id and leaves the stored value alone', () => {
    localStorage.setItem(THEME_KEY, 'solarized');
    mount();
    expect(ctx!.id()).toBe('mocha');
    expect(localStorage.getItem(THEME_KEY)).toBe('solarized');
    expect(root.dataset.theme).toBe('mocha');
    expect(root.dataset.themeKind).toBe('dark');
  });

  it('prefers initialTheme over the stored id, and the stored id over the default', () => {
    localStorage.setItem(THEME_KEY, 'nord');
    mount('latte');
    expect(ctx!.id()).toBe('latte');
    dispose?.();
    mount('nope');
    expect(ctx!.id()).toBe('nord');
  });

  it('sets all 53 variables of every theme on the root element, and stores a change once', () => {
    mount();
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    for (const t of THEMES) {
      ctx!.setTheme(t.id);
      const missing = THEME_VARIABLES.filter(([v, k]) => root.style.getPropertyValue(v) !== t.palette[k]);
      expect(missing, t.id).toEqual([]);
      expect(root.dataset.theme).toBe(t.id);
      expect(root.dataset.themeKind).toBe(t.kind);
    }
    const writes = setItem.mock.calls.length;
    ctx!.setTheme('sungold'); // the current theme: nothing written
    ctx!.setTheme('no-such-theme');
    expect(setItem.mock.calls.length).toBe(writes);
    expect(localStorage.getItem(THEME_KEY)).toBe('sungold');
    const probe = (globalThis as { probePal?: { pal: { accent: string } } }).probePal!;
    expect(probe.pal.accent).toBe('#FF8A14');
  });

  it('still changes the theme when storage fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    mount();
    expect(ctx!.id()).toBe('mocha');
    ctx!.setTheme('nord');
    expect(ctx!.id()).toBe('nord');
    expect(root.dataset.theme).toBe('nord');
  });

  it('throws outside a provider', () => {
    expect(() => render(() => { useTheme(); return null; }, document.createElement('div'))).toThrow(/ThemeProvider/);
  });
});
