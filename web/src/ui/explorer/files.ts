// The file-access helpers of the explorer: the native folder dialog, the browser's directory
// picker, file inputs for files and directory uploads, and the audio file picker.

import { open as openDialog } from '@morva/shell/dialog';
import { audioFileAccept } from '../../engine/audio-files';

/** The native folder dialog: one folder path, or null when cancelled. */
export async function pickNativeFolder(): Promise<string | null> {
  const answer = await openDialog(Object.freeze({ directory: true, multiple: false }));
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

export function hasDirectoryPicker(): boolean {
  return typeof (globalThis as { showDirectoryPicker?: unknown }).showDirectoryPicker === 'function';
}

export function pickDirectoryHandle(): Promise<FileSystemDirectoryHandle> {
  return (globalThis as unknown as { showDirectoryPicker(): Promise<FileSystemDirectoryHandle> }).showDirectoryPicker();
}

/** A hidden file input attached to the document. */
export function fileInput(options: { accept?: string; directory?: boolean } = {}): HTMLInputElement | null {
  if (typeof document === 'undefined') return null;
  const input = document.createElement('input');
  input.type = 'file';
  input.multiple = true;
  input.hidden = true;
  if (options.accept) input.accept = options.accept;
  if (options.directory) input.setAttribute('webkitdirectory', '');
  document.body.appendChild(input);
  return input;
}

/** Resolves with the chosen files, or null when the user cancels; the value is cleared after. */
export function pickFrom(input: HTMLInputElement): Promise<File[] | null> {
  return new Promise((resolve) => {
    const done = (files: File[] | null) => {
      input.removeEventListener('change', onChange);
      input.removeEventListener('cancel', onCancel);
      input.value = '';
      resolve(files);
    };
    const onChange = () => done(input.files && input.files.length > 0 ? [...input.files] : null);
    const onCancel = () => done(null);
    input.addEventListener('change', onChange);
    input.addEventListener('cancel', onCancel);
    input.click();
  });
}

let directoryInput: HTMLInputElement | null = null;
let audioInput: HTMLInputElement | null = null;

/** A directory upload through one reused input. */
export function pickDirectoryFiles(): Promise<File[] | null> {
  directoryInput ??= fileInput({ directory: true });
  return directoryInput ? pickFrom(directoryInput) : Promise.resolve(null);
}

/** Audio files for a deck where there is no explorer; null without a document. */
export function pickAudioFiles(): Promise<File[] | null> | null {
  audioInput ??= fileInput({ accept: audioFileAccept });
  return audioInput ? pickFrom(audioInput) : null;
}
