// A port over an in-memory folder for the library tests (and an item to store): audio files with their bytes and tags, a
// `.morv` folder, and counters of every read so a test can say what a scan touched.

import { emptyMarkers, type LibraryItem } from './records';
import type { LibraryPort } from './sidecars';

/** A track item named after its id, with nothing found, set or edited yet. */
export function testItem(id: string, over: Partial<LibraryItem> = {}): LibraryItem {
  return {
    id,
    kind: 'track',
    signature: null,
    size: 1,
    locations: [],
    name: id,
    duration: 1,
    overrides: {},
    markers: emptyMarkers(),
    rating: 0,
    color: null,
    notes: '',
    dateAdded: 0,
    dateModified: 0,
    ...over,
  };
}

export interface MemFile {
  bytes: Uint8Array;
  tags?: { title?: string; artist?: string; album?: string; genre?: string };
}

export class MemoryPort implements LibraryPort<unknown> {
  files = new Map<string, MemFile>();
  sidecar: Map<string, Uint8Array> | null = new Map();
  reads = { sign: 0, tags: 0, sidecarWrites: 0 };
  failWrites = false;

  audio(rel: string, content: string, tags?: MemFile['tags']) {
    this.files.set(rel, { bytes: new TextEncoder().encode(content), tags });
  }

  async listSidecar() {
    return this.sidecar ? [...this.sidecar.keys()] : null;
  }
  async readSidecarFile(_root: unknown, name: string, maxBytes?: number) {
    const b = this.sidecar?.get(name);
    if (!b || (maxBytes !== undefined && b.length > maxBytes)) return null;
    return b;
  }
  async writeSidecarFile(_root: unknown, name: string, bytes: Uint8Array) {
    if (this.failWrites) return false;
    this.sidecar ??= new Map();
    this.sidecar.set(name, bytes);
    this.reads.sidecarWrites++;
    return true;
  }
  async deleteSidecarFile(_root: unknown, name: string) {
    return this.sidecar?.delete(name) ?? false;
  }
  async walkAudio(_root: unknown, visit: (rel: string, size: number) => boolean, yieldGate?: () => Promise<void>) {
    for (const [rel, f] of [...this.files].sort(([a], [b]) => (a < b ? -1 : 1))) {
      if (yieldGate) await yieldGate();
      if (!visit(rel, f.bytes.length)) return;
    }
  }
  async sign(_root: unknown, rel: string) {
    this.reads.sign++;
    const f = this.files.get(rel);
    if (!f) return null;
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', f.bytes as Uint8Array<ArrayBuffer>));
    return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
  }
  async tags(_root: unknown, rel: string) {
    this.reads.tags++;
    return this.files.get(rel)?.tags ?? {};
  }

  sidecarJson(name: string): unknown {
    const b = this.sidecar?.get(name);
    return b ? JSON.parse(new TextDecoder().decode(b)) : undefined;
  }
}

/** A clock and timers the test moves by hand. */
export class FakeClock {
  t = 0;
  private timers: { at: number; fn: () => void; live: boolean }[] = [];
  now = () => this.t;
  schedule = (fn: () => void, ms: number) => {
    const timer = { at: this.t + ms, fn, live: true };
    this.timers.push(timer);
    return () => void (timer.live = false);
  };
  /** Moves the clock, firing each timer that falls due in order. */
  async advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      const due = this.timers.filter((x) => x.live && x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.t = due.at;
      due.live = false;
      due.fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

/** Lets every pending promise chain run. */
export async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}
