// The parts of the application that its first frame does not show. Each is its own chunk, loaded
// when it first opens (the MIDI runtime once the session exists), so the script the first frame
// waits for holds only the deck grid, its rows and the masthead.

import { lazy } from 'solid-js';

export const SettingsDialog = lazy(() => import('../settings/SettingsDialog').then((m) => ({ default: m.SettingsDialog })));
export const ExplorerPanel = lazy(() => import('../explorer/ExplorerPanel').then((m) => ({ default: m.ExplorerPanel })));
export const JobsPanel = lazy(() => import('../panels/JobsPanel').then((m) => ({ default: m.JobsPanel })));
export const EngineStateConsole = lazy(() => import('../panels/EngineStateConsole').then((m) => ({ default: m.EngineStateConsole })));
export const StateMachinePanel = lazy(() => import('../panels/StateMachinePanel').then((m) => ({ default: m.StateMachinePanel })));
export const UpdateDialog = lazy(() => import('../update/UpdateDialog').then((m) => ({ default: m.UpdateDialog })));
export const WhatsNewDialog = lazy(() => import('../dialogs/WhatsNewDialog').then((m) => ({ default: m.WhatsNewDialog })));

/** Runs `work` once the next frame is on screen: in a task after that frame's animation callbacks. */
export function afterFirstFrame(work: () => void): void {
  requestAnimationFrame(() => setTimeout(work));
}

/** The controller side: the session's runtime and the desktop shell's MIDI access. */
export const loadControllerRuntime = () =>
  Promise.all([import('../../midi/session-runtime'), import('../../midi/access')]).then(([runtime, access]) => ({
    createSessionRuntime: runtime.createSessionRuntime,
    NativeMidiAccess: access.NativeMidiAccess,
  }));
