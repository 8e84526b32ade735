// Path helpers ("path" plugin): computed by the shell with the platform's rules.
import { invokePlugin } from './core';

export const sep = '/';
export const delimiter = ':';

export type BaseDirectory =
  | 'home'
  | 'appData'
  | 'appConfig'
  | 'appCache'
  | 'appLocalData'
  | 'appLog'
  | 'audio'
  | 'cache'
  | 'config'
  | 'data'
  | 'desktop'
  | 'document'
  | 'download'
  | 'picture'
  | 'temp'
  | 'video';

export function join(...paths: string[]): Promise<string> {
  return invokePlugin<string>('path', 'join', { paths });
}

export function normalize(path: string): Promise<string> {
  return invokePlugin<string>('path', 'normalize', { path });
}

export function resolve(...paths: string[]): Promise<string> {
  return invokePlugin<string>('path', 'resolve', { paths });
}

export function dirname(path: string): Promise<string> {
  return invokePlugin<string>('path', 'dirname', { path });
}

export function basename(path: string, ext?: string): Promise<string> {
  return invokePlugin<string>('path', 'basename', { path, ext: ext ?? null });
}

export function extname(path: string): Promise<string> {
  return invokePlugin<string>('path', 'extname', { path });
}

export function isAbsolute(path: string): Promise<boolean> {
  return invokePlugin<boolean>('path', 'is_absolute', { path });
}

/** A folder of the platform (home, music, the application's data folder, ...). */
export function resolveDirectory(directory: BaseDirectory, path = ''): Promise<string> {
  return invokePlugin<string>('path', 'resolve_directory', { directory, path });
}

export const homeDir = (): Promise<string> => resolveDirectory('home');
export const appDataDir = (): Promise<string> => resolveDirectory('appData');
export const audioDir = (): Promise<string> => resolveDirectory('audio');
export const tempDir = (): Promise<string> => resolveDirectory('temp');
