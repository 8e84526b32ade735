// Palettes and what is derived from them: the colour orders of decks, hot cues and song sections,
// the `--dj-…` variables of the style sheet and the palette that canvas widgets draw with.

import { SECTION_KINDS, type SectionKind } from '../../engine/structure';

export const PALETTE_KEYS = [
  'base',
  'mantle',
  'crust',
  'surface0',
  'surface1',
  'surface2',
  'overlay0',
  'overlay1',
  'overlay2',
  'subtext0',
  'subtext1',
  'border0',
  'border1',
  'border2',
  'text',
  'rosewater',
  'flamingo',
  'pink',
  'mauve',
  'red',
  'maroon',
  'peach',
  'yellow',
  'green',
  'teal',
  'sky',
  'sapphire',
  'blue',
  'lavender',
  'deck1',
  'deck2',
  'deck3',
  'deck4',
] as const;

export type PaletteKey = (typeof PALETTE_KEYS)[number];

/** 33 CSS colours: "#rgb", "#rrggbb", "#rrggbbaa" (either case) or an rgb()/rgba() text. */
export type Palette = Record<PaletteKey, string>;

export interface Theme {
  id: string;
  name: string;
  kind: 'dark' | 'light';
  palette: Palette;
}

/** Hot-cue colours by colour index 1..16 (entry 0 is index 1). */
export const HOT_CUE_ORDER: readonly PaletteKey[] = [
  'red',
  'peach',
  'yellow',
  'green',
  'teal',
  'sapphire',
  'blue',
  'lavender',
  'sky',
  'pink',
  'mauve',
  'maroon',
  'rosewater',
  'flamingo',
  'subtext0',
  'surface2',
];

export const SECTION_COLOR_KEYS: Readonly<Record<SectionKind, PaletteKey>> = {
  intro: 'blue',
  outro: 'sapphire',
  break: 'rosewater',
  trim: 'surface2',
  verse: 'green',
  'pre-chorus': 'maroon',
  chorus: 'pink',
  'post-chorus': 'mauve',
  bridge: 'lavender',
  instrumental: 'sky',
  breakdown: 'yellow',
  buildup: 'peach',
  drop: 'red',
  groove: 'teal',
};

/** The hot-cue colour index (1..16) that shows a section's colour: for cues made from sections. */
export function sectionCueIndex(kind: SectionKind): number {
  return HOT_CUE_ORDER.indexOf(SECTION_COLOR_KEYS[kind]) + 1;
}

function sectionColorKey(kind: string): PaletteKey | undefined {
  return Object.prototype.hasOwnProperty.call(SECTION_COLOR_KEYS, kind)
    ? SECTION_COLOR_KEYS[kind as SectionKind]
    : undefined;
}

/** Wraps n into 1..count: count + 1 gives 1, 0 gives count. */
function wrapIndex(n: number, count: number): number {
  const i = Math.trunc(Number.isFinite(n) ? n : 1) - 1;
  return (((i % count) + count) % count) + 1;
}

/** [variable, palette key] of every themed custom property, in table order (53 in all). */
export const THEME_VARIABLES: readonly (readonly [string, PaletteKey])[] = [
  ['--dj-bg', 'base'],
  ['--dj-bg-deep', 'mantle'],
  ['--dj-bg-chrome', 'crust'],
  ['--dj-panel', 'surface0'],
  ['--dj-raise', 'surface1'],
  ['--dj-raise-hi', 'surface2'],
  ['--dj-border0', 'border0'],
  ['--dj-border1', 'border1'],
  ['--dj-border2', 'border2'],
  ['--dj-borderhi', 'overlay2'],
  ['--dj-text', 'text'],
  ['--dj-text-mute', 'subtext1'],
  ['--dj-text-dim', 'subtext0'],
  ['--dj-text-dimp', 'overlay0'],
  ['--dj-accent', 'blue'],
  ['--dj-ok', 'green'],
  ['--dj-warn', 'yellow'],
  ['--dj-danger', 'red'],
  ['--dj-orange', 'peach'],
  ['--dj-deck-1', 'deck1'],
  ['--dj-deck-2', 'deck2'],
  ['--dj-deck-3', 'deck3'],
  ['--dj-deck-4', 'deck4'],
  ...HOT_CUE_ORDER.map((key, i) => [`--dj-cue-${i + 1}`, key] as const),
  ...SECTION_KINDS.map((kind) => [`--dj-section-${kind}`, SECTION_COLOR_KEYS[kind]] as const),
];

/** What canvas widgets draw with; recomputed when the theme changes. */
export interface CanvasPalette {
  text: string;
  mute: string;
  dim: string;
  textDimp: string;
  bg: string;
  bgDeep: string;
  panel: string;
  raise: string;
  border0: string;
  border1: string;
  border2: string;
  borderHi: string;
  accent: string;
  ok: string;
  warn: string;
  danger: string;
  teal: string;
  pink: string;
  /** Deck colour n, n wrapped into 1..4. */
  deckAccent: (n: number) => string;
  /** Hot-cue colour index n, wrapped into 1..16. */
  hotCue: (n: number) => string;
  /** The colour of a section kind; subtext0 for a kind outside the map. */
  section: (kind: string) => string;
}

export function canvasPalette(p: Palette): CanvasPalette {
  const decks = [p.deck1, p.deck2, p.deck3, p.deck4];
  const cues = HOT_CUE_ORDER.map((key) => p[key]);
  return {
    text: p.text,
    mute: p.subtext1,
    dim: p.subtext0,
    textDimp: p.overlay0,
    bg: p.base,
    bgDeep: p.mantle,
    panel: p.surface0,
    raise: p.surface1,
    border0: p.border0,
    border1: p.border1,
    border2: p.border2,
    borderHi: p.overlay2,
    accent: p.blue,
    ok: p.green,
    warn: p.yellow,
    danger: p.red,
    teal: p.teal,
    pink: p.pink,
    deckAccent: (n) => decks[wrapIndex(n, 4) - 1] as string,
    hotCue: (n) => cues[wrapIndex(n, 16) - 1] as string,
    section: (kind) => {
      const key = sectionColorKey(kind);
      return key ? p[key] : p.subtext0;
    },
  };
}
