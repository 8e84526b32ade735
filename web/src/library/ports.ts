// The two ports through which the store and the scan reach a root: a native folder inside the
// desktop shell (the shell's fs plugin and the library commands), and a folder or a list of files
// that the browser granted (walked and signed in the page; no sidecars, no tags).

import { invoke } from '@morva/shell/core';
import * as shellFs from '@morva/shell/fs';
import { hasAudioExtension } from '../engine/audio-files';
import { withTimeout } from './jobs';
import { joinPath, sha256Hex, type TrackTags } from './records';
import { Sha256 } from './sha256';
import type { LibraryPort } from './sidecars';
import type { RootRef } from './store';

export const WALK_LIMIT_MS = 600_000;
export const STAT_FAN_OUT = 256;
export const STAT_FAILURES_IN_A_ROW = 8;
export const YIELD_EVERY = 256;

/** The parts of the fs plugin the desktop port uses (tests of the walk's arithmetic pass their own). */
export interface PortFs {
  readDir(path: string): Promise<{ name: string; isDirectory: boolean; isFile: boolean }[]>;
  stat(path: string): Promise<{ size: number; dev?: number; ino?: number }>;
  readFile(path: string): Promise<Uint8Array>;
  exists(path: string): Promise<boolean>;
  mkdir(path: string, options: { recursive?: boolean }): Promise<void>;
  writeFile(path: string, bytes: Uint8Array): Promise<void>;
  rename(oldPath: string, newPath: string): Promise<void>;
  remove(path: string): Promise<void>;
}

export interface PortCommands {
  fingerprint(path: string): Promise<string>;
  tags(path: string): Promise<{ title: string | null; artist: string | null; album: string | null; genre: string | null }>;
}

const shellCommands: PortCommands = {
  fingerprint: (path) => invoke<string>('library_fingerprint', { path }),
  tags: (path) => invoke('library_tags', { path }),
};

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

function tccHint(text: string): string {
  const lower = text.toLowerCase();
  return lower.includes('operation not permitted') || lower.includes('os error 1')
    ? `${text} — macOS Privacy (TCC) denial? System Settings → Privacy & Security → Files and Folders (or Music)`
    : text;
}

function tempSuffix(): string {
  let s = '';
  for (let i = 0; i < 6; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

export class DesktopLibraryPort implements LibraryPort<RootRef> {
  readonly sidecarDir: string;

  constructor(
    readonly path: string,
    private fs: PortFs = shellFs,
    private commands: PortCommands = shellCommands,
  ) {
    this.sidecarDir = joinPath(path, '.morv');
  }

  private sidecarPath(name: string) {
    return `${this.sidecarDir}/${name}`;
  }

  async listSidecar(): Promise<string[] | null> {
    try {
      return (await this.fs.readDir(this.sidecarDir)).map((e) => e.name);
    } catch {
      return null;
    }
  }

  async readSidecarFile(_root: RootRef, name: string, maxBytes?: number): Promise<Uint8Array | null> {
    try {
      const path = this.sidecarPath(name);
      if (maxBytes !== undefined && (await this.fs.stat(path)).size > maxBytes) return null;
      return await this.fs.readFile(path);
    } catch {
      return null;
    }
  }

  async writeSidecarFile(_root: RootRef, name: string, bytes: Uint8Array): Promise<boolean> {
    try {
      if (!(await this.fs.exists(this.sidecarDir))) await this.fs.mkdir(this.sidecarDir, { recursive: true });
      const temp = this.sidecarPath(`${name}.tmp-${tempSuffix()}`);
      await this.fs.writeFile(temp, bytes);
      await this.fs.rename(temp, this.sidecarPath(name));
      return true;
    } catch (e) {
      console.warn('library: sidecar write failed', e);
      return false;
    }
  }

  async deleteSidecarFile(_root: RootRef, name: string): Promise<boolean> {
    try {
      await this.fs.remove(this.sidecarPath(name));
      return true;
    } catch {
      return false;
    }
  }

  /** "dev:ino" of a folder after links, or null when it cannot be told. */
  private async folderId(folder: string): Promise<string | null> {
    try {
      const st = await withTimeout(this.fs.stat(folder), WALK_LIMIT_MS, `stat ${folder}`);
      return st.dev === undefined || st.ino === undefined ? null : `${st.dev}:${st.ino}`;
    } catch {
      return null;
    }
  }

  /**
   * A folder's own audio files before its subfolders, subfolders last-listed first. Each folder is
   * visited once by device and inode, so a link to an ancestor does not walk forever.
   */
  async walkAudio(_root: RootRef, visit: (relPath: string, size: number) => boolean, yieldGate?: () => Promise<void>) {
    const base = this.path;
    const prefix = base.endsWith('/') ? base : `${base}/`;
    const stack = [base];
    const visited = new Set<string>();
    let reported = 0;
    let failures = 0;
    let inARow = 0;
    while (stack.length > 0) {
      if (yieldGate) await yieldGate();
      const folder = stack.pop()!;
      const id = await this.folderId(folder);
      if (id !== null) {
        if (visited.has(id)) continue;
        visited.add(id);
      }
      let entries: Awaited<ReturnType<PortFs['readDir']>>;
      try {
        entries = await withTimeout(this.fs.readDir(folder), WALK_LIMIT_MS, `readDir ${folder}`);
      } catch (e) {
        if (folder === base) throw e;
        console.warn('library: walk: unreadable directory (skipped)', folder, tccHint(message(e)));
        continue;
      }
      const files: string[] = [];
      for (const e of entries) {
        if (e.name.startsWith('.')) continue;
        const path = joinPath(folder, e.name);
        if (e.isDirectory) stack.push(path);
        else if (e.isFile && hasAudioExtension(e.name)) files.push(path);
      }
      const sizes: (number | undefined)[] = new Array(files.length);
      let next = 0;
      let stopped = false;
      const worker = async () => {
        while (!stopped && next < files.length) {
          const i = next++;
          if (yieldGate) await yieldGate();
          if (stopped) return;
          const path = files[i]!;
          try {
            sizes[i] = (await withTimeout(this.fs.stat(path), WALK_LIMIT_MS, `stat ${path}`)).size;
            inARow = 0;
          } catch (e) {
            failures += 1;
            inARow += 1;
            console.warn('library: walk: stat failed (skipped)', path, e);
            if (inARow >= STAT_FAILURES_IN_A_ROW) stopped = true;
          }
        }
      };
      await Promise.all(Array.from({ length: Math.min(STAT_FAN_OUT, files.length) }, worker));
      if (stopped)
        throw new Error(
          `walk: ${STAT_FAILURES_IN_A_ROW} consecutive stat failures — the volume appears unresponsive (replug it, then re-scan)`,
        );
      for (let i = 0; i < files.length; i++) {
        if (i % YIELD_EVERY === 0 && yieldGate) await yieldGate();
        const size = sizes[i];
        if (size === undefined) continue;
        reported += 1;
        if (!visit(files[i]!.slice(prefix.length), size)) return;
      }
    }
    if (reported === 0 && failures > 0)
      throw new Error(`walk: ${failures} file(s) found but NONE could be stat'ed (a systemic fs failure — refusing to report an empty root)`);
  }

  async sign(_root: RootRef, relPath: string): Promise<string | null> {
    try {
      return await this.commands.fingerprint(joinPath(this.path, relPath));
    } catch (e) {
      console.warn('library: sign failed', relPath, e);
      return null;
    }
  }

  async tags(_root: RootRef, relPath: string): Promise<TrackTags | null> {
    try {
      const t = await this.commands.tags(joinPath(this.path, relPath));
      const out: TrackTags = {};
      for (const k of ['title', 'artist', 'album', 'genre'] as const) {
        const v = t[k];
        if (typeof v === 'string') out[k] = v;
      }
      return out;
    } catch (e) {
      console.warn('library: tags failed', relPath, e);
      return null;
    }
  }
}

// ---- browser roots

export interface SnapshotEntry {
  rel: string;
  file: File;
}

/** Files above this size are signed one at a time, streamed through an incremental digest. */
export const STREAM_SIGN_BYTES = 64 * 1024 * 1024;

/** The parts of the browser's directory handle that the walk uses. */
export interface DirectoryHandleLike {
  name: string;
  kind: 'directory';
  values(): AsyncIterable<{ kind: 'file' | 'directory'; name: string } & ({ getFile(): Promise<File> } | object)>;
}

export class BrowserLibraryPort implements LibraryPort<RootRef> {
  /** Relative path → file, filled by the walk (the snapshot itself for a snapshot root). */
  readonly files = new Map<string, File>();
  private bigSigning: Promise<unknown> = Promise.resolve();

  constructor(
    private source: { handle: DirectoryHandleLike } | { snapshot: readonly SnapshotEntry[] },
  ) {
    if ('snapshot' in source) for (const e of source.snapshot) this.files.set(e.rel, e.file);
  }

  async listSidecar() {
    return null;
  }
  async readSidecarFile() {
    return null;
  }
  async writeSidecarFile() {
    return false;
  }
  async deleteSidecarFile() {
    return false;
  }

  async walkAudio(_root: RootRef, visit: (relPath: string, size: number) => boolean, yieldGate?: () => Promise<void>) {
    if ('snapshot' in this.source) {
      const list = this.source.snapshot;
      for (let i = 0; i < list.length; i++) {
        if (i % YIELD_EVERY === 0 && yieldGate) await yieldGate();
        const e = list[i]!;
        if (hasAudioExtension(e.file.name) && !visit(e.rel, e.file.size)) return;
      }
      return;
    }
    const stack: { handle: DirectoryHandleLike; rel: string }[] = [{ handle: this.source.handle, rel: '' }];
    let first = true;
    while (stack.length > 0) {
      if (yieldGate) await yieldGate();
      const { handle, rel } = stack.pop()!;
      const entries: ({ kind: string; name: string } & object)[] = [];
      try {
        for await (const e of handle.values()) entries.push(e);
      } catch (e) {
        if (first) throw e;
        console.warn('library: walk: unreadable directory (skipped)', rel, e);
        continue;
      } finally {
        first = false;
      }
      let recorded = 0;
      for (const e of entries) {
        if (e.name.startsWith('.')) continue;
        const childRel = rel === '' ? e.name : `${rel}/${e.name}`;
        if (e.kind === 'directory') {
          stack.push({ handle: e as unknown as DirectoryHandleLike, rel: childRel });
          continue;
        }
        if (!hasAudioExtension(e.name)) continue;
        if (recorded % YIELD_EVERY === 0 && yieldGate) await yieldGate();
        let file: File;
        try {
          file = await (e as unknown as { getFile(): Promise<File> }).getFile();
        } catch (err) {
          console.warn('library: walk: unreadable file (skipped)', childRel, err);
          continue;
        }
        this.files.set(childRel, file);
        recorded += 1;
        if (!visit(childRel, file.size)) return;
      }
    }
  }

  async sign(_root: RootRef, relPath: string): Promise<string | null> {
    const file = this.files.get(relPath);
    if (!file) return null;
    try {
      if (file.size <= STREAM_SIGN_BYTES) return await sha256Hex(await file.arrayBuffer());
      // One large file at a time, never whole in memory.
      const turn = this.bigSigning.then(() => streamDigest(file));
      this.bigSigning = turn.catch(() => undefined);
      return await turn;
    } catch (e) {
      console.warn('library: sign failed', relPath, e);
      return null;
    }
  }
}

async function streamDigest(file: Blob): Promise<string> {
  const sha = new Sha256();
  const reader = file.stream().getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    sha.update(value);
  }
  return sha.hex();
}

