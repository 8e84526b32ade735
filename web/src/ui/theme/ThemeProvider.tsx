// The active theme: chosen at start, stored under its own key, published to the style sheet as
// `--dj-…` variables on the root element and to canvas widgets as a CanvasPalette.

import { createContext, createMemo, createRenderEffect, createSignal, useContext, type Accessor, type JSX } from 'solid-js';
import { canvasPalette, THEME_VARIABLES, type CanvasPalette, type Theme } from './palette';
import { THEMES } from './themes';

export const THEME_KEY = 'morva:theme';
export const DEFAULT_THEME_ID = 'mocha';

export interface ThemeContextValue {
  id: Accessor<string>;
  theme: Accessor<Theme>;
  /** Makes a listed theme current and stores it; an unknown or the current id does nothing. */
  setTheme: (id: string) => void;
  themes: readonly Theme[];
}

const ThemeContext = createContext<ThemeContextValue>();

function findTheme(id: unknown): Theme | undefined {
  return typeof id === 'string' ? THEMES.find((t) => t.id === id) : undefined;
}

function readStored(): string | null {
  try {
    return globalThis.localStorage?.getItem(THEME_KEY) ?? null;
  } catch {
    return null;
  }
}

function writeStored(id: string): void {
  try {
    globalThis.localStorage?.setItem(THEME_KEY, id);
  } catch {
    // Private mode or a full quota: the theme still changes for this run.
  }
}

/** The given id when it is listed, else the stored one when listed, else the default. */
export function initialThemeId(initial: string | undefined): string {
  return (findTheme(initial) ?? findTheme(readStored()) ?? (THEMES[0] as Theme)).id;
}

/** Sets every theme variable, `data-theme` and `data-theme-kind` on the element. */
export function applyTheme(root: HTMLElement, theme: Theme): void {
  for (const [name, key] of THEME_VARIABLES) root.style.setProperty(name, theme.palette[key]);
  root.dataset.theme = theme.id;
  root.dataset.themeKind = theme.kind;
}

export function ThemeProvider(props: { initialTheme?: string; children?: JSX.Element }) {
  const [id, setId] = createSignal(initialThemeId(props.initialTheme));
  const theme = createMemo(() => findTheme(id()) as Theme);
  const setTheme = (next: string) => {
    if (!findTheme(next) || next === id()) return;
    setId(next);
    writeStored(next);
  };
  createRenderEffect(() => applyTheme(document.documentElement, theme()));
  const value: ThemeContextValue = { id, theme, setTheme, themes: THEMES };
  return <ThemeContext.Provider value={value}>{props.children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error('useTheme: no ThemeProvider above this component');
  return ctx;
}

/** `pal` is the current theme's CanvasPalette, read reactively. */
export function usePalette(): { readonly pal: CanvasPalette } {
  const { theme } = useTheme();
  const pal = createMemo(() => canvasPalette(theme().palette));
  return {
    get pal() {
      return pal();
    },
  };
}
