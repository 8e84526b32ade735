// A media query as a reactive boolean.

import { createSignal, getOwner, onCleanup, type Accessor } from 'solid-js';

/** Starts as the query's current match and follows its changes until the owner is disposed. */
export function matchMediaSignal(query: string): Accessor<boolean> {
  const list = globalThis.matchMedia?.(query);
  const [matches, setMatches] = createSignal(list?.matches ?? false);
  if (list) {
    const onChange = (e: MediaQueryListEvent) => setMatches(e.matches);
    list.addEventListener('change', onChange);
    if (getOwner()) onCleanup(() => list.removeEventListener('change', onChange));
  }
  return matches;
}
