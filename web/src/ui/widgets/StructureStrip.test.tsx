import { render } from 'solid-js/web';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { StructureStrip } from './StructureStrip';

afterEach(() => vi.unstubAllGlobals());

describe('the structure strip', () => {
  it('lays its faces out hidden for one frame as the first strip mounts, once a page', () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    const root = document.createElement('div');
    document.body.append(root);
    const dispose = render(
      () => (
        <>
          <StructureStrip position={0} />
          <StructureStrip position={0} />
        </>
      ),
      root,
    );
    const samples = () => document.body.querySelectorAll('.dj-struct[aria-hidden="true"]');
    expect(samples()).toHaveLength(1);
    const sample = samples()[0] as HTMLElement;
    expect([sample.style.position, sample.style.visibility]).toEqual(['absolute', 'hidden']);
    expect([...sample.children].map((c) => c.className)).toEqual(['dj-struct__cur', 'dj-struct__arrow', 'dj-struct__dim']);
    // Laid out in the next frame, gone in the one after.
    frames.shift()!(0);
    expect(samples()).toHaveLength(1);
    frames.shift()!(16);
    expect(samples()).toHaveLength(0);
    const again = render(() => <StructureStrip position={0} />, root);
    expect(samples()).toHaveLength(0);
    again();
    dispose();
    root.remove();
  });
});
