// The keys every slider-like control answers: Home and End go to the ends, the arrows step (up
// and right raise, down and left lower), Shift makes the step fine.

export type SliderKey = { end: 0 | 1 } | { step: 1 | -1; fine: boolean };

/** What the key asks of a slider, or null for a key it leaves alone. */
export function sliderKey(e: KeyboardEvent): SliderKey | null {
  switch (e.key) {
    case 'Home':
      return { end: 0 };
    case 'End':
      return { end: 1 };
    case 'ArrowUp':
    case 'ArrowRight':
      return { step: 1, fine: e.shiftKey };
    case 'ArrowDown':
    case 'ArrowLeft':
      return { step: -1, fine: e.shiftKey };
    default:
      return null;
  }
}
