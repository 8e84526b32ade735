import { describe, expect, it, vi } from 'vitest';
import { startTrackDrag } from './drag';

const move = (x: number, y: number) => window.dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y }));
const up = (x: number, y: number) => window.dispatchEvent(new PointerEvent('pointerup', { clientX: x, clientY: y }));

describe('startTrackDrag', () => {
  it('a 4 px move is no drag; after 6 px the ghost follows and the release drops', () => {
    const short = { onDrop: vi.fn(), onCancel: vi.fn() };
    startTrackDrag('One', 100, 100, short);
    move(104, 100);
    up(104, 100);
    expect(short.onDrop).not.toHaveBeenCalled();
    expect(document.querySelector('.app__track-ghost')).toBeNull();

    const long = { onDrop: vi.fn(), onMove: vi.fn(), onCancel: vi.fn() };
    startTrackDrag('One', 100, 100, long);
    move(106, 100);
    const ghost = document.querySelector<HTMLElement>('.app__track-ghost');
    expect(ghost?.textContent).toBe('One');
    expect(ghost?.style.transform).toBe('translate(118px, 110px)');
    up(106, 100);
    up(106, 100);
    expect(long.onDrop).toHaveBeenCalledTimes(1);
    expect(long.onDrop).toHaveBeenCalledWith(106, 100);
    expect(document.querySelector('.app__track-ghost')).toBeNull();
  });

  it('Escape cancels once', () => {
    const h = { onDrop: vi.fn(), onCancel: vi.fn() };
    startTrackDrag('One', 0, 0, h);
    move(10, 10);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    up(10, 10);
    expect(h.onCancel).toHaveBeenCalledTimes(1);
    expect(h.onDrop).not.toHaveBeenCalled();
  });
});
