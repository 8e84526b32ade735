// Native file and message dialogs ("dialog" plugin). Each call shows a modal dialog on the
// main window and resolves when the user closes it.
import { invokePlugin } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
}

/** A path, a list of paths when `multiple`, or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokePlugin<string | string[] | null>('dialog', 'open', { options });
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invokePlugin<string | null>('dialog', 'save', { options });
}

export async function message(text: string, options: MessageDialogOptions = {}): Promise<void> {
  await invokePlugin<null>('dialog', 'message', {
    message: text,
    title: options.title ?? null,
    kind: options.kind ?? null,
    okButtonLabel: options.okLabel ?? null,
  });
}
