// One stack for every open dialog. Escape belongs to the topmost dialog alone: a single window
// listener in the capture phase takes the key before any other handler and hands it to the
// dialog opened last, so stacked dialogs (a confirmation over the settings) never depend on the
// order in which their listeners were registered.

import { onCleanup, onMount } from 'solid-js';

interface Layer {
  onEscape: () => void;
}

/** Open dialogs, the topmost last. Page thread only. */
const layers: Layer[] = [];

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== 'Escape') return;
  const top = layers[layers.length - 1];
  if (!top) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  top.onEscape();
}

/** Puts a dialog on top of the stack; the returned function takes it off again. */
export function pushDialog(onEscape: () => void): () => void {
  const layer: Layer = { onEscape };
  if (layers.length === 0) window.addEventListener('keydown', onKeyDown, true);
  layers.push(layer);
  return () => {
    const i = layers.indexOf(layer);
    if (i < 0) return;
    layers.splice(i, 1);
    if (layers.length === 0) window.removeEventListener('keydown', onKeyDown, true);
  };
}

/** Keeps the calling component's dialog on the stack from its mount to its cleanup. */
export function useDialogLayer(onEscape: () => void): void {
  onMount(() => onCleanup(pushDialog(onEscape)));
}

/** How many dialogs are open. */
export function openDialogs(): number {
  return layers.length;
}
