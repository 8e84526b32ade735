import { render } from 'solid-js/web';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UsbExportDialog, VOLUME_KEY } from './UsbExportDialog';

let host: HTMLDivElement;
let dispose = () => {};
beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  localStorage.clear();
});
afterEach(() => {
  dispose();
  host.remove();
});

function open(trackCount = 3) {
  const onCancel = vi.fn();
  const onExport = vi.fn();
  dispose = render(() => <UsbExportDialog library={{ id: 'c1', name: 'Set', trackCount }} onCancel={onCancel} onExport={onExport} />, host);
  const buttons = [...host.querySelectorAll('button')];
  return { onCancel, onExport, input: host.querySelector('input')!, cancel: buttons[0]!, exportButton: buttons[1]! };
}

describe('UsbExportDialog', () => {
  it('asks for the volume, remembers it and emits the request once', () => {
    localStorage.setItem(VOLUME_KEY, '/media/old');
    const d = open(3);
    expect(host.querySelector('h2')!.textContent).toBe('Export USB (OneLibrary)');
    expect(host.querySelector('p')!.textContent).toBe(
      'Export the library Set (3 tracks) : the audio is copied into Contents/Artist/Album/ on the volume (the rekordbox standard), then the OneLibrary DB + the ANLZ files are written under PIONEER/. Additive — the rest of the volume is never touched.',
    );
    expect(host.querySelector('label')!.textContent).toContain('Volume (PIONEER/ + Contents/ written here)');
    expect(d.input.placeholder).toBe('/Volumes/…');
    expect(d.input.value).toBe('/media/old');
    d.input.value = '  /media/stick ';
    d.input.dispatchEvent(new Event('input', { bubbles: true }));
    d.exportButton.click();
    expect(d.onExport).toHaveBeenCalledWith({ volumeRoot: '/media/stick', crateId: 'c1', crateName: 'Set' });
    expect(localStorage.getItem(VOLUME_KEY)).toBe('/media/stick');
    expect(d.exportButton.disabled).toBe(true);
    d.exportButton.click();
    expect(d.onExport).toHaveBeenCalledTimes(1);
  });

  it('closes on Escape before other handlers, on the backdrop and on Cancel; not on a click inside', () => {
    const d = open(1);
    expect(host.querySelector('p')!.textContent).toContain('(1 track)');
    expect(d.exportButton.disabled).toBe(true);
    const other = vi.fn();
    window.addEventListener('keydown', other);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    window.removeEventListener('keydown', other);
    expect(d.onCancel).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    (host.querySelector('[role=dialog]') as HTMLElement).click();
    expect(d.onCancel).toHaveBeenCalledTimes(1);
    (host.firstElementChild as HTMLElement).click();
    d.cancel.click();
    expect(d.onCancel).toHaveBeenCalledTimes(3);
    expect(d.onExport).not.toHaveBeenCalled();
  });
});
