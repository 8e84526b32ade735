// Morva's names on the page's side of the shell's bridge, the same ones config/ gives the native
// side (`BridgeNames` in config/src/app_context.cpp). The page's module script imports this
// first, and the tests' set-up does too, so every module finds the shell client configured.
import { configureShell, type ShellNames } from '@morva/shell/core';

export const SHELL_NAMES: ShellNames = {
  global: '__MORVA_SHELL__',
  dragDropEvent: 'morva://drag-drop',
  oneWayErrorEvent: 'morva://one-way-error',
};

configureShell(SHELL_NAMES);
