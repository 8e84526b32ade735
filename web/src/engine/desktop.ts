// The desktop file bridge: native paths as browser files, the path a file came from, and files
// dropped onto the application window from the operating system.

import { isDesktop as shellIsDesktop } from '@morva/shell/core';
import { readFile, stat } from '@morva/shell/fs';
import { onDragDropEvent } from '@morva/shell/webview';
import { type AssembledFile, type AssemblyMessage, PieceAssembly } from './file-bytes';

/** Audio MIME types by file extension; other extensions give an empty type. */
export const AUDIO_MIME_TYPES: Readonly<Record<string, string>> = {
  '.mp3': 'audio/mpeg',
  '.wav': 'audio/wav',
  '.m4a': 'audio/mp4',
  '.flac': 'audio/flac',
  '.aiff': 'audio/aiff',
  '.aif': 'audio/aiff',
  '.ogg': 'audio/ogg',
  '.oga': 'audio/ogg',
  '.webm': 'audio/webm',
};

/** Native path of every file made from one; does not keep the files alive. */
const paths = new WeakMap<File, string>();

/**
 * The bytes each file made from a native path was made from, until a decode takes them: reading a
 * large `File` back copies the whole of it through WebKit once more (0.5-2.5 s of the page's
 * thread for a six-minute track on a loaded machine).
 */
const readBytes = new WeakMap<Blob, Uint8Array>();

/** True inside the native shell. */
export function isDesktop(): boolean {
  return shellIsDesktop();
}

/** The last component of a path, split at "/" or "\". */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** The MIME type for a file name, from its lower-cased extension. */
export function mimeTypeOf(name: string): string {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  if (dot < 0) return '';
  return AUDIO_MIME_TYPES[lower.slice(dot)] ?? '';
}

/** A browser file with the bytes of a native file, named after the path's last component. */
export function fileFromPath(path: string, bytes: Uint8Array): File {
  const name = baseName(path);
  const file = new File([bytes as Uint8Array<ArrayBuffer>], name, { type: mimeTypeOf(name) });
  paths.set(file, path);
  readBytes.set(file, bytes);
  return file;
}

/** A view's bytes in a buffer of their own, to hand over without handing over a larger reply. */
function ownBuffer(piece: Uint8Array): ArrayBuffer {
  const whole = piece.byteOffset === 0 && piece.byteLength === piece.buffer.byteLength;
  return (whole && piece.buffer instanceof ArrayBuffer ? piece.buffer : piece.slice().buffer) as ArrayBuffer;
}

/**
 * The bytes a file made from a native path was made from, handed over once (a decode detaches
 * them); null for any other file, and after the first call. The file itself keeps its own copy.
 */
export function takeFileBytes(file: Blob): ArrayBuffer | null {
  const bytes = readBytes.get(file);
  if (!bytes) return null;
  readBytes.delete(file);
  return ownBuffer(bytes);
}

/**
 * Bytes a native file is read in per request. One reply with a whole six-minute track held the
 * page's thread for 0.2-1.9 s on a loaded machine, and so did making a `File` of its bytes.
 */
export const READ_PIECE_BYTES = 1 << 20;

/** What the page needs of an assembly, on the page or in a worker. */
interface FileAssembly<Assembled> {
  /** Takes the piece over (its buffer may be detached). */
  put(at: number, piece: Uint8Array): void;
  finish(size: number): Promise<Assembled>;
}

/**
 * An assembly on the page's thread: where there are no workers, or the worker failed. A buffer of
 * a whole track made there is zeroed on it and every piece copied in (a six-minute FLAC file,
 * 58 MB, held the thread for over 50 ms).
 */
function pageAssembly(size: number): FileAssembly<AssembledFile> {
  const here = new PieceAssembly(size);
  return { put: (at, piece) => here.put(at, piece), finish: async (n) => here.finish(n) };
}

/**
 * An assembly in a worker of its own: the page only passes the pieces on. It finishes with null if
 * the worker failed and took the pieces with it.
 */
function workerAssembly(size: number): FileAssembly<AssembledFile | null> {
  const worker = new Worker(new URL('./file-bytes.worker.ts', import.meta.url), { type: 'module' });
  const done = new Promise<AssembledFile | null>((resolve) => {
    worker.onmessage = (e: MessageEvent<AssembledFile>) => resolve(e.data);
    worker.onerror = (e) => {
      console.warn('desktop: the file bytes worker failed; the file is read again on the page', e);
      resolve(null);
    };
  }).finally(() => worker.terminate());
  const send = (message: AssemblyMessage, transfer: Transferable[] = []) => worker.postMessage(message, transfer);
  send({ kind: 'start', size });
  return {
    put: (at, piece) => {
      const bytes = ownBuffer(piece);
      send({ kind: 'piece', at, bytes }, [bytes]);
    },
    finish: (n) => {
      send({ kind: 'finish', size: n });
      return done;
    },
  };
}

/**
 * A native file's pieces read into an assembly one after another, until the first short piece (a
 * file that grew since its size was read is read on to its end). One at a time: the replies of
 * two under way can reach the page together and be taken in at one turn of its thread (51-70 ms
 * as a FLAC file was read); one after another, each reply's trip leaves the thread a pause for its
 * frames, and a six-minute FLAC file still reads in less time than one reply of the whole.
 */
async function readPieces<Assembled>(path: string, start: (size: number) => FileAssembly<Assembled>): Promise<Assembled> {
  const assembly = start((await stat(path)).size);
  let size = 0;
  try {
    for (let got = READ_PIECE_BYTES; got === READ_PIECE_BYTES; size += got) {
      const piece = await readFile(path, { offset: size, length: READ_PIECE_BYTES });
      got = piece.byteLength;
      if (got > 0) assembly.put(size, piece);
    }
  } catch (e) {
    void assembly.finish(0);
    throw e;
  }
  return assembly.finish(size);
}

/**
 * A native file as a browser file, like `fileFromPath`, read a piece at a time and put together
 * off the page's thread: the file is made of the pieces' blobs, so no single task copies the whole
 * file, and beside it the one buffer its decode takes.
 */
export async function readFileFromPath(path: string): Promise<File> {
  const assembled =
    (typeof Worker === 'function' ? await readPieces(path, workerAssembly) : null) ??
    (await readPieces(path, pageAssembly));
  const name = baseName(path);
  const file = new File(assembled.parts, name, { type: mimeTypeOf(name) });
  paths.set(file, path);
  readBytes.set(file, new Uint8Array(assembled.bytes));
  return file;
}

/** The native path a file was made from, or undefined. */
export function pathOfFile(file: File): string | undefined {
  return paths.get(file);
}

export interface DesktopDropHandlers {
  onHover?: (x: number, y: number) => void;
  onLeave?: () => void;
  onDrop: (files: File[], x: number, y: number) => void;
}

/** Window positions arrive in physical pixels; macOS already reports them in CSS pixels. */
function pixelRatio(): number {
  const mac = /Macintosh|Mac OS X/i.test(globalThis.navigator?.userAgent ?? '');
  const ratio = globalThis.devicePixelRatio;
  return mac || !(typeof ratio === 'number' && ratio > 0 && Number.isFinite(ratio)) ? 1 : ratio;
}

async function readDropped(paths: readonly string[]): Promise<File[]> {
  const files: File[] = [];
  for (const path of paths) {
    try {
      files.push(await readFileFromPath(path));
    } catch (err) {
      console.warn(`desktop drop: could not read ${path}`, err);
    }
  }
  return files;
}

/**
 * Delivers files dropped onto the window. Outside the native shell nothing is subscribed. The
 * returned function stops listening; called before the subscription is in place, it removes the
 * subscription as soon as it is.
 */
export function subscribeDesktopDrop(handlers: DesktopDropHandlers): () => void {
  if (!isDesktop()) return () => {};
  let stopped = false;
  let unlisten: (() => void) | null = null;
  onDragDropEvent((e) => {
    if (stopped) return;
    const { type, paths: dropped, position } = e.payload;
    const ratio = pixelRatio();
    const x = (position?.x ?? 0) / ratio;
    const y = (position?.y ?? 0) / ratio;
    if (type === 'enter' || type === 'over') handlers.onHover?.(x, y);
    else if (type === 'leave') handlers.onLeave?.();
    else if (type === 'drop' && dropped && dropped.length > 0) {
      void readDropped(dropped).then((files) => {
        if (files.length > 0 && !stopped) handlers.onDrop(files, x, y);
      });
    }
  }).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    (err) => console.warn('desktop drop: could not subscribe to drag-and-drop events', err),
  );
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}
