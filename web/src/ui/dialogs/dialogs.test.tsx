import { createSignal, Show } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it, vi } from 'vitest';
import { ConfirmModal } from './ConfirmModal';
import { openDialogs } from './dialog-stack';
import { LibraryPicker } from './LibraryPicker';
import { PromptModal } from './PromptModal';
import { consumeUpdateFlag, isNewerVersion, notesSince, parseVersion, ReleaseNotes, UPDATED_FROM_KEY, whatsNew } from './release-notes';

function mount(view: () => unknown) {
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(view as () => never, root);
  return { root, dispose: () => (dispose(), root.remove()) };
}

const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
const buttonNamed = (root: ParentNode, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;

describe('version helpers', () => {
  it.each([
    [' v1.2.3 ', { major: 1, minor: 2, patch: 3 }],
    ['0.10.0', { major: 0, minor: 10, patch: 0 }],
    ['1.2', null],
    ['1.2.3-beta', null],
    ['v', null],
    ['', null],
  ])('parseVersion(%j)', (text, want) => expect(parseVersion(text)).toEqual(want));

  it.each([
    ['0.10.0', '0.9.9', true],
    ['v0.5.0', '0.5.0', false],
    ['0.5.0', 'no version', false],
    ['1.0.0', '0.99.99', true],
    ['0.4.9', '0.5.0', false],
    ['0.5.1', 'v0.5.0', true],
  ])('isNewerVersion(%j, %j) is %s', (a, b, want) => expect(isNewerVersion(a, b)).toBe(want));

  it('lists the releases after 0.3.0 newest first, and the notes are ordered and parse', () => {
    expect(notesSince('0.3.0').map((r) => r.version)).toEqual(['v0.5.0', 'v0.4.0']);
    expect(ReleaseNotes.map((r) => r.version)).toEqual(['v0.5.0', 'v0.4.0', 'v0.3.0', 'v0.2.0', 'v0.1.1', 'v0.1.0']);
    for (let i = 1; i < ReleaseNotes.length; i += 1) expect(isNewerVersion(ReleaseNotes[i - 1]!.version, ReleaseNotes[i]!.version)).toBe(true);
  });

  it('counts an empty "What\'s new" list as none', () => {
    expect(whatsNew('v0.5.0')).toBeNull();
    expect(whatsNew('v9.0.0')).toBeNull();
    expect(whatsNew(null)).toBeNull();
    expect(whatsNew('0.4.0')?.map((r) => r.version)).toEqual(['v0.5.0']);
  });
});

describe('consumeUpdateFlag', () => {
  const storage = (value: string | null) => {
    const map = new Map<string, string>(value === null ? [] : [[UPDATED_FROM_KEY, value]]);
    return { getItem: (k: string) => map.get(k) ?? null, removeItem: (k: string) => void map.delete(k), map };
  };

  it.each([
    ['no mark', null, true, '0.5.0', null],
    ['an update from 0.3.0', '0.3.0', true, '0.5.0', '0.3.0'],
    ['a relaunch without a new version', '0.5.0', true, '0.5.0', null],
    ['a browser', '0.3.0', false, '0.5.0', null],
  ])('%s', async (_name, mark, desktop, running, want) => {
    const s = storage(mark);
    const got = await consumeUpdateFlag({ storage: s, desktop, appVersion: async () => running });
    expect(got).toBe(want);
    expect(s.map.has(UPDATED_FROM_KEY)).toBe(false);
  });

  it('logs a failure and shows nothing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const got = await consumeUpdateFlag({ storage: storage('0.1.0'), desktop: true, appVersion: () => Promise.reject(new Error('no shell')) });
    expect(got).toBeNull();
    expect(error).toHaveBeenCalledWith('updater: consumeUpdateFlag failed', expect.any(Error));
    error.mockRestore();
  });
});

describe('dialogs', () => {
  it('the topmost dialog takes Escape, then the one below it', () => {
    const outer = vi.fn();
    const inner = vi.fn();
    const other = vi.fn();
    // A later window listener of some panel must not see the key while a dialog is open.
    window.addEventListener('keydown', other);
    const [innerOpen, setInnerOpen] = createSignal(true);
    const { dispose } = mount(() => (
      <>
        <ConfirmModal title="outer" onConfirm={() => {}} onCancel={outer} />
        <Show when={innerOpen()}>
          <ConfirmModal title="inner" onConfirm={() => {}} onCancel={() => (inner(), setInnerOpen(false))} />
        </Show>
      </>
    ));
    expect(openDialogs()).toBe(2);
    escape();
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
    escape();
    expect(outer).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    dispose();
    expect(openDialogs()).toBe(0);
    escape();
    expect(other).toHaveBeenCalledTimes(1);
    window.removeEventListener('keydown', other);
  });

  it('a click on the overlay cancels, a click in the box does not', () => {
    const onCancel = vi.fn();
    const { root, dispose } = mount(() => <ConfirmModal title="t" message="m" danger onConfirm={() => {}} onCancel={onCancel} />);
    (root.querySelector('.dj-confirm__message') as HTMLElement).click();
    expect(onCancel).not.toHaveBeenCalled();
    (root.querySelector('.dj-confirm') as HTMLElement).click();
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(root.querySelector('[role="alertdialog"]')).not.toBeNull();
    const confirm = buttonNamed(root, 'Confirm');
    expect(confirm.className).toContain('dj-btn--danger');
    expect(confirm.className).toContain('dj-btn--active');
    dispose();
  });

  it('a prompt of blanks cannot be confirmed by Enter or the button; a text is passed trimmed', () => {
    const onConfirm = vi.fn();
    const { root, dispose } = mount(() => <PromptModal title="name" initialValue="   " onConfirm={onConfirm} onCancel={() => {}} />);
    const input = root.querySelector('input') as HTMLInputElement;
    const ok = buttonNamed(root, 'OK');
    expect(ok.disabled).toBe(true);
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    ok.click();
    expect(onConfirm).not.toHaveBeenCalled();
    input.value = '  set one ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    expect(ok.disabled).toBe(false);
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(onConfirm).toHaveBeenCalledWith('set one');
    dispose();
  });

  it('a prompt takes a new initial value with the focus', () => {
    const [initial, setInitial] = createSignal('first');
    const { root, dispose } = mount(() => <PromptModal title="name" initialValue={initial} onConfirm={() => {}} onCancel={() => {}} />);
    const input = root.querySelector('input') as HTMLInputElement;
    expect(input.value).toBe('first');
    setInitial('second');
    expect(input.value).toBe('second');
    expect(document.activeElement).toBe(input);
    dispose();
  });

  it('the picker filters, says when nothing matches, keeps rows by id and picks', () => {
    const onPick = vi.fn();
    const [items, setItems] = createSignal([
      { id: 'a', name: 'Warm Up' },
      { id: 'b', name: 'Peak Time' },
    ]);
    const { root, dispose } = mount(() => <LibraryPicker title="add" items={items} onPick={onPick} onClose={() => {}} />);
    const search = root.querySelector('input') as HTMLInputElement;
    const rows = () => [...root.querySelectorAll('.dj-libpick__row')] as HTMLElement[];
    const peak = rows()[1];
    const type = (q: string) => {
      search.value = q;
      search.dispatchEvent(new Event('input', { bubbles: true }));
    };
    type(' PEAK ');
    expect(rows().map((r) => r.textContent)).toEqual(['Peak Time']);
    expect(rows()[0]).toBe(peak);
    type('zzz');
    expect(root.textContent).toContain('no libraries found');
    type('');
    expect(rows()).toHaveLength(2);
    const again = rows()[1];
    setItems([{ id: 'a', name: 'Warm Up' }, { id: 'b', name: 'Peak Time' }, { id: 'c', name: '<b>x</b>' }]);
    expect(rows()[1]).toBe(again);
    expect(rows()[2]!.textContent).toBe('<b>x</b>');
    rows()[1]!.click();
    expect(onPick).toHaveBeenCalledWith('b');
    dispose();
  });
});
