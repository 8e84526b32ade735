// The keys that open and close the side panels: ">" the engine state console, "<" the state
// machine panel. A held key does not repeat them, and text typed into a field never acts.

export type PanelShortcut = 'console' | 'machine';

/** Whether the key goes to something the user types into. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA';
}

/** The panel a key press toggles, or null. */
export function panelShortcut(e: KeyboardEvent): PanelShortcut | null {
  if (e.repeat || e.ctrlKey || e.metaKey || e.altKey || isTypingTarget(e.target)) return null;
  if (e.key === '>') return 'console';
  if (e.key === '<') return 'machine';
  return null;
}
