// The drag gesture that carries an explorer entry to a deck: it starts after 5 px, shows a ghost
// with the label under the pointer, and ends once, by a drop or a cancellation.

export const DRAG_START_PX = 5;
export const GHOST_OFFSET = { x: 12, y: 10 };

export interface TrackDragHandlers {
  onMove?: (x: number, y: number) => void;
  onDrop: (x: number, y: number) => void;
  onCancel?: () => void;
}

export function startTrackDrag(label: string, startX: number, startY: number, h: TrackDragHandlers): { cancel: () => void } {
  let started = false;
  let ended = false;
  let ghost: HTMLElement | null = null;

  const place = (x: number, y: number) => {
    if (ghost) ghost.style.transform = `translate(${x + GHOST_OFFSET.x}px, ${y + GHOST_OFFSET.y}px)`;
  };
  const end = (then?: () => void) => {
    if (ended) return;
    ended = true;
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerup', onUp);
    window.removeEventListener('pointercancel', onCancel);
    window.removeEventListener('blur', onCancel);
    document.documentElement.removeEventListener('pointerleave', onCancel);
    window.removeEventListener('keydown', onKey);
    ghost?.remove();
    ghost = null;
    then?.();
  };
  const onMove = (e: PointerEvent) => {
    const dx = e.clientX - startX;
    const dy = e.clientY - startY;
    if (!started && dx * dx + dy * dy >= DRAG_START_PX * DRAG_START_PX) {
      started = true;
      ghost = document.createElement('div');
      ghost.className = 'app__track-ghost';
      ghost.textContent = label;
      document.body.appendChild(ghost);
    }
    if (!started) return;
    place(e.clientX, e.clientY);
    h.onMove?.(e.clientX, e.clientY);
  };
  const onUp = (e: PointerEvent) => end(started ? () => h.onDrop(e.clientX, e.clientY) : undefined);
  const onCancel = () => end(h.onCancel);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') onCancel();
  };
  window.addEventListener('pointermove', onMove);
  window.addEventListener('pointerup', onUp);
  window.addEventListener('pointercancel', onCancel);
  window.addEventListener('blur', onCancel);
  document.documentElement.addEventListener('pointerleave', onCancel);
  window.addEventListener('keydown', onKey);
  return { cancel: onCancel };
}
