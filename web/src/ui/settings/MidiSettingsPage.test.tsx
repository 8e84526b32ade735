import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it, vi } from 'vitest';
import type { LearnState, MappingRowView } from '../../midi/runtime';
import { TARGETS } from '../../midi/targets';
import { MidiSettingsPage, type MidiSettingsProps } from './MidiSettingsPage';

const targets = TARGETS.map((t) => ({ param: t.id, label: t.label, group: t.group ?? t.scope, isDeck: t.scope === 'deck' }));
const noop = () => {};

function props(over: Partial<MidiSettingsProps> = {}): MidiSettingsProps {
  return {
    available: false, enabled: false, inputs: [], outputs: [], entries: [], openEntryId: null, profiles: [], mappings: [],
    targets, monitor: [], learnState: { mode: 'idle' }, importError: null,
    onEnable: noop, onDisable: noop, onOpenEntry: noop, onAddController: noop, onRemoveController: noop, onSetEntryInput: noop,
    onSetEntryOutput: noop, onSetEntryChannel: noop, onSetEntryProfile: noop, onCreateProfile: noop, onDeleteProfile: noop,
    onRenameProfile: noop, onImportProfile: noop, onExportProfile: noop, onAddRow: noop, onUpdateRow: noop, onRemoveRow: noop,
    onStartLearn: noop, onCancelLearn: noop, ...over,
  };
}

function mount(p: MidiSettingsProps) {
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(() => <MidiSettingsPage {...p} />, root);
  return { root, dispose, text: () => root.textContent ?? '' };
}

const button = (root: HTMLElement, label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label)!;

const row = (over: Partial<MappingRowView>): MappingRowView => ({
  id: 'r', sourceLabel: 'CC 1', targetLabel: 'Play', param: 'deck.transport.play', isDeck: true, isBank: false, deck: 1,
  deckOptions: [1, 2, '{bank}'], mode: 'trigger', modeOptions: ['trigger', 'latch'], curve: null, feedback: false, ...over,
});

describe('MidiSettingsPage', () => {
  it('without a runtime shows the hints and nothing to act on', () => {
    const { text, dispose } = mount(props());
    expect(text()).toContain('MIDI not available in this browser (Chromium required) — profile import / export stays usable');
    expect(text()).toContain('no controller — « + add controller » binds a device to a profile');
    expect(text()).toContain('no events — enable a MIDI input');
    dispose();
  });

  it('shows an entry, opens it through the runtime and chooses "— no device —"', () => {
    const onOpenEntry = vi.fn();
    const onSetEntryInput = vi.fn();
    const entry = { id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni' as const, profileId: 'xone-k3' };
    const profiles = [{ id: 'xone-k3', name: 'Allen & Heath / Xone:K3', bundled: true }];
    const closed = mount(props({ available: true, entries: [entry], profiles, onOpenEntry }));
    expect(closed.text()).toContain('No device');
    expect(closed.text()).toContain('unplugged');
    (closed.root.querySelector('.dj-midi__header') as HTMLElement).click();
    expect(onOpenEntry).toHaveBeenCalledWith('c1');
    closed.dispose();

    const open = mount(props({ available: true, entries: [entry], profiles, openEntryId: 'c1', inputs: [{ id: 'cm-1', name: 'K3' }], onSetEntryInput }));
    expect(open.text()).toContain('ready');
    expect(button(open.root, 'Rename').disabled).toBe(true);
    expect(button(open.root, 'Delete').disabled).toBe(true);
    expect(open.text()).toContain('Allen & Heath / Xone:K3 (bundled)');
    const select = open.root.querySelector('select') as HTMLSelectElement;
    select.value = '';
    select.dispatchEvent(new Event('change'));
    expect(onSetEntryInput).toHaveBeenCalledWith('c1', null);
    open.dispose();
  });

  it('marks the row that captured, and puts unknown targets on the "other" page', () => {
    const [learn, setLearn] = createSignal<LearnState>({ mode: 'done', mappingId: 'a' });
    const entry = { id: 'c1', inputId: null, outputId: null, channel: 'omni' as const, profileId: 'p' };
    const p = props({
      available: true, entries: [entry], openEntryId: 'c1', profiles: [{ id: 'p', name: 'P', bundled: false }],
      mappings: [row({ id: 'a' }), row({ id: 'b' }), row({ id: 'x', param: 'deck.nothing', targetLabel: 'deck.nothing' })],
    });
    const root = document.createElement('div');
    document.body.append(root);
    const dispose = render(() => <MidiSettingsPage {...p} learnState={learn()} />, root);
    expect(root.textContent).toContain('no rows on this page — « + row » adds a blank row (source to be assigned via « learn »)');
    button(root, 'deck · transport').click();
    expect([...root.querySelectorAll('tbody button')].map((b) => b.textContent).filter((t) => t !== '✕')).toEqual(['captured ✓', 'Learn']);
    setLearn({ mode: 'capturing', mappingId: 'b' });
    expect(root.textContent).toContain('listening… (300 ms of silence after input)');
    expect([...root.querySelectorAll('tbody button')].map((b) => b.textContent).filter((t) => t !== '✕')).toEqual(['Learn', 'Stop']);
    button(root, 'other').click();
    expect(root.querySelectorAll('tbody tr')).toHaveLength(1);
    expect(root.querySelector('tbody select')?.getAttribute('title')).toBe('unknown target — pick a known param (or remove the row)');
    dispose();
  });
});
