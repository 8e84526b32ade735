// The settings dialog's MIDI page bound to the current controller runtime: every value read from
// it and every action forwarded to it, with empty lists and false flags while there is none.

import type { Accessor } from 'solid-js';
import type { ControllerRuntime } from '../../midi/runtime';
import type { MidiSettingsProps } from '../settings/MidiSettingsPage';

/** Saves an exported profile as "<id>.morva-controller.json", the id read back from the text. */
export function downloadProfile(text: string): void {
  let id = 'profile';
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === 'object' && typeof (parsed as { id?: unknown }).id === 'string') id = (parsed as { id: string }).id;
  } catch {
    // An unreadable text keeps the generic name.
  }
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = `${id}.morva-controller.json`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function midiPageProps(rt: Accessor<ControllerRuntime | null>): MidiSettingsProps {
  return {
    get available() {
      return rt()?.available ?? false;
    },
    get enabled() {
      return rt()?.enabled() ?? false;
    },
    get inputs() {
      return rt()?.inputs() ?? [];
    },
    get outputs() {
      return rt()?.outputs() ?? [];
    },
    get entries() {
      return rt()?.entries() ?? [];
    },
    get openEntryId() {
      return rt()?.openEntryId() ?? null;
    },
    get profiles() {
      return rt()?.profiles() ?? [];
    },
    get mappings() {
      return rt()?.mappings() ?? [];
    },
    get targets() {
      return rt()?.targets ?? [];
    },
    get monitor() {
      return rt()?.monitor() ?? [];
    },
    get learnState() {
      return rt()?.learnState() ?? { mode: 'idle' as const };
    },
    get importError() {
      return rt()?.importError() ?? null;
    },
    onEnable: () => void rt()?.activate(),
    onDisable: () => rt()?.deactivate(),
    onOpenEntry: (id) => rt()?.openEntry(id),
    onAddController: () => rt()?.addController(),
    onRemoveController: (id) => rt()?.removeController(id),
    onSetEntryInput: (id, input) => rt()?.setEntryInput(id, input),
    onSetEntryOutput: (id, output) => rt()?.setEntryOutput(id, output),
    onSetEntryChannel: (id, channel) => rt()?.setEntryChannel(id, channel),
    onSetEntryProfile: (id, profile) => rt()?.setEntryProfile(id, profile),
    onCreateProfile: (name) => rt()?.createProfile(name),
    onDeleteProfile: (id) => rt()?.deleteProfile(id),
    onRenameProfile: (id, name) => rt()?.renameProfile(id, name),
    onImportProfile: (text) => rt()?.importProfile(text),
    onExportProfile: () => {
      const r = rt();
      if (r) downloadProfile(r.exportProfile());
    },
    onAddRow: (param, deck) => rt()?.addMappingRow(param, deck),
    onUpdateRow: (id, change) => rt()?.updateMappingRow(id, change),
    onRemoveRow: (id) => rt()?.removeMappingRow(id),
    onStartLearn: (id) => rt()?.startLearn(id),
    onCancelLearn: () => rt()?.cancelLearn(),
  };
}
