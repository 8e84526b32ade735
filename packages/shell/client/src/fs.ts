// File access through the shell's "fs" plugin. The shell checks every path against the granted
// scopes on its canonical form: reading anywhere, writing only inside ".morv" folders.
import { invokeForBytes, invokePlugin, invokeRaw } from './core';

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  size: number;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  /** Milliseconds since the epoch, or null when the system does not tell. */
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
  mode: number;
  readonly: boolean;
  /** Device and inode of the file that the path leads to (links followed). */
  dev: number;
  ino: number;
}

export interface MkdirOptions {
  recursive?: boolean;
}

export interface RemoveOptions {
  recursive?: boolean;
}

export interface WriteFileOptions {
  append?: boolean;
  create?: boolean;
}

export interface OpenOptions {
  read?: boolean;
  write?: boolean;
  append?: boolean;
  truncate?: boolean;
  create?: boolean;
  createNew?: boolean;
}

function toBytes(value: unknown): Uint8Array {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (Array.isArray(value)) return Uint8Array.from(value as number[]);
  throw 'read_file: unexpected reply';
}

/** A piece of a file: at most `length` bytes from `offset` (fewer at its end, none past it). */
export interface ReadRange {
  offset?: number;
  length?: number;
}

/**
 * The whole file, or the piece `range` names. A piece of a given length comes by the shell's road
 * for bytes; a whole file by request, since that road carries it in one string of its base64,
 * which the page's thread takes in at once (a six-minute FLAC file held it for 0.45-0.51 s).
 */
export async function readFile(path: string, range: ReadRange = {}): Promise<Uint8Array> {
  const args = { path, ...range };
  return toBytes(
    await (range.length === undefined
      ? invokePlugin<unknown>('fs', 'read_file', args)
      : invokeForBytes<unknown>('plugin:fs|read_file', args)),
  );
}

export async function readTextFile(path: string): Promise<string> {
  return new TextDecoder().decode(await readFile(path));
}

export function exists(path: string): Promise<boolean> {
  return invokePlugin<boolean>('fs', 'exists', { path });
}

export async function mkdir(path: string, options: MkdirOptions = {}): Promise<void> {
  await invokePlugin<null>('fs', 'mkdir', { path, options });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return invokePlugin<DirEntry[]>('fs', 'read_dir', { path });
}

export async function remove(path: string, options: RemoveOptions = {}): Promise<void> {
  await invokePlugin<null>('fs', 'remove', { path, options });
}

export async function rename(oldPath: string, newPath: string): Promise<void> {
  await invokePlugin<null>('fs', 'rename', { oldPath, newPath });
}

export function stat(path: string): Promise<FileInfo> {
  return invokePlugin<FileInfo>('fs', 'stat', { path });
}

/** Writes the bytes as the request body; the path travels in a header. */
export async function writeFile(
  path: string,
  data: Uint8Array | ArrayBuffer,
  options: WriteFileOptions = {},
): Promise<void> {
  await invokeRaw<null>('plugin:fs|write_file', data, {
    path: encodeURIComponent(path),
    options: encodeURIComponent(JSON.stringify(options)),
  });
}

export function writeTextFile(path: string, text: string, options: WriteFileOptions = {}): Promise<void> {
  return writeFile(path, new TextEncoder().encode(text), options);
}

/** An open file; `close` releases it in the shell. */
export class FileHandle {
  constructor(readonly rid: number) {}

  async write(data: Uint8Array | ArrayBuffer): Promise<number> {
    return invokeRaw<number>('plugin:fs|write', data, { rid: String(this.rid) });
  }

  async close(): Promise<void> {
    await invokePlugin<null>('resources', 'close', { rid: this.rid });
  }
}

export async function open(path: string, options: OpenOptions = {}): Promise<FileHandle> {
  return new FileHandle(await invokePlugin<number>('fs', 'open', { path, options }));
}
