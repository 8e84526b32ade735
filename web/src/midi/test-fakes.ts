// Test stand-ins for the runtime's two outside edges: a clock whose timers run when the test
// advances it, and a MIDI access whose devices and deliveries the test scripts.

import type { MidiAccess, MidiListener, MidiPortInfo } from './access';
import type { RuntimeClock } from './runtime';

export class FakeClock implements RuntimeClock {
  t = 0;
  #timers = new Map<number, { at: number; fn: () => void }>();
  #next = 1;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.#next++;
    this.#timers.set(id, { at: this.t + ms, fn });
    return id;
  };
  clearTimeout = (h: unknown) => void this.#timers.delete(h as number);
  advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.#timers.entries()].filter(([, x]) => x.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.#timers.delete(due[0]);
      this.t = due[1].at;
      due[1].fn();
    }
    this.t = end;
  }
}

export class FakeAccess implements MidiAccess {
  available = true;
  onChange: (() => void) | null = null;
  inputs: MidiPortInfo[] = [];
  outputs: MidiPortInfo[] = [];
  connects: string[] = [];
  sent: [string, number[]][] = [];
  refuse = new Set<string>();
  listener: MidiListener | null = null;
  async request() {}
  async connect(id: string) {
    this.connects.push(id);
    if (this.refuse.has(id)) throw 'input port create failed: -1';
  }
  async disconnect() {}
  send(id: string, bytes: readonly number[]) {
    this.sent.push([id, [...bytes]]);
  }
  subscribe(l: MidiListener) {
    this.listener = l;
    return () => {};
  }
  dispose() {}
  play(id: string, bytes: number[]) {
    this.listener?.(id, Uint8Array.from(bytes));
  }
}
