// MIDI access for the interface: one small contract over the desktop shell's MIDI host and over
// the browser's Web MIDI.

import { invoke, send } from '@morva/shell/core';
import { cancellable, listen, onOneWayError } from '@morva/shell/event';

export interface MidiPortInfo {
  id: string;
  name: string;
  manufacturer?: string;
  product?: string;
}

export type MidiListener = (inputId: string, bytes: ArrayLike<number>) => void;

export interface MidiAccess {
  readonly available: boolean;
  onChange: (() => void) | null;
  request(): Promise<void>;
  readonly inputs: readonly MidiPortInfo[];
  readonly outputs: readonly MidiPortInfo[];
  connect(inputId: string): Promise<void>;
  disconnect(inputId: string): Promise<void>;
  send(outputId: string, bytes: readonly number[]): void;
  subscribe(listener: MidiListener): () => void;
  dispose(): void;
}

const NATIVE = '[morva] native MIDI: ';

interface NativePort {
  id: string;
  name: string;
  manufacturer: string | null;
  product: string | null;
}

function portInfo(p: NativePort): MidiPortInfo {
  const info: MidiPortInfo = { id: p.id, name: p.name };
  if (p.manufacturer !== null && p.manufacturer !== undefined) info.manufacturer = p.manufacturer;
  if (p.product !== null && p.product !== undefined) info.product = p.product;
  return info;
}

/** The desktop shell's MIDI host, through its commands and events. */
export class NativeMidiAccess implements MidiAccess {
  readonly available = true;
  onChange: (() => void) | null = null;
  #inputs: MidiPortInfo[] = [];
  #outputs: MidiPortInfo[] = [];
  #listener: MidiListener | null = null;
  #disposed = false;
  #listing = 0; // the latest listing asked for; older answers are dropped
  readonly #events: { cancel: () => void }[];

  constructor() {
    const registrations = [
      listen<{ deviceId: string; bytes: number[] }>('midi://event', (e) => {
        if (!this.#disposed) this.#listener?.(e.payload.deviceId, e.payload.bytes);
      }),
      // Sends go one way, in call order; the host reports a failed one as an event.
      onOneWayError((failure) => {
        if (!this.#disposed && failure.command === 'midi_send') console.warn(`${NATIVE}midi_send failed:`, failure.error);
      }),
      listen<{ reason: string }>('midi://state', () => {
        if (this.#disposed) return;
        this.#list('midi_list').then(
          (fresh) => {
            if (fresh) this.onChange?.();
          },
          (e) => console.warn(`${NATIVE}midi_list failed:`, e),
        );
      }),
    ];
    Promise.all(registrations).catch((e) => console.warn(`${NATIVE}could not subscribe to host events:`, e));
    this.#events = registrations.map((r) => cancellable(r));
  }

  get inputs(): readonly MidiPortInfo[] {
    return this.#inputs;
  }
  get outputs(): readonly MidiPortInfo[] {
    return this.#outputs;
  }

  /** True when this answer is the latest and was applied. */
  async #list(command: 'midi_list' | 'midi_request'): Promise<boolean> {
    const ticket = ++this.#listing;
    const [inputs, outputs] = await invoke<[NativePort[], NativePort[]]>(command);
    if (this.#disposed || ticket !== this.#listing) return false;
    this.#inputs = inputs.map(portInfo);
    this.#outputs = outputs.map(portInfo);
    return true;
  }

  async request(): Promise<void> {
    await this.#list('midi_request');
  }

  async connect(inputId: string): Promise<void> {
    await invoke('midi_connect', { inputId });
  }

  async disconnect(inputId: string): Promise<void> {
    await invoke('midi_disconnect', { inputId });
  }

  send(outputId: string, bytes: readonly number[]): void {
    try {
      send('midi_send', { outputId, bytes: [...bytes] });
    } catch (e) {
      console.warn(`${NATIVE}midi_send failed:`, e);
    }
  }

  subscribe(listener: MidiListener): () => void {
    this.#listener = listener;
    return () => {
      if (this.#listener === listener) this.#listener = null;
    };
  }

  dispose(): void {
    this.#disposed = true;
    this.#listener = null;
    for (const e of this.#events) e.cancel();
    this.#inputs = [];
    this.#outputs = [];
  }
}

/** The browser's Web MIDI. */
export class WebMidiAccess implements MidiAccess {
  onChange: (() => void) | null = null;
  #access: MIDIAccess | null = null;
  #listener: MidiListener | null = null;
  readonly #connected = new Set<string>();
  readonly #handled = new Set<MIDIInput>();
  readonly #handler = (e: Event) => {
    const input = e.target as MIDIInput;
    const data = (e as MIDIMessageEvent).data;
    if (this.#connected.has(input.id) && this.#listener && data && data.length > 0) this.#listener(input.id, data);
  };

  get available(): boolean {
    return typeof navigator !== 'undefined' && typeof navigator.requestMIDIAccess === 'function';
  }

  async request(): Promise<void> {
    if (!this.available) throw new Error('WebMIDI not available in this browser');
    if (this.#access) return;
    let access: MIDIAccess;
    try {
      access = await navigator.requestMIDIAccess({ sysex: true, software: false });
    } catch {
      // Refused with system-exclusive messages: once more without them.
      access = await navigator.requestMIDIAccess({ sysex: false });
    }
    this.#access = access;
    access.onstatechange = () => this.onChange?.();
    access.inputs.forEach((input) => this.#handle(input));
  }

  #handle(input: MIDIInput): void {
    if (this.#handled.has(input)) return;
    this.#handled.add(input);
    input.addEventListener('midimessage', this.#handler);
  }

  #ports(map: MIDIInputMap | MIDIOutputMap | undefined): MidiPortInfo[] {
    const out: MidiPortInfo[] = [];
    map?.forEach((p: MIDIPort) => {
      const info: MidiPortInfo = { id: p.id, name: p.name ?? '' };
      if (p.manufacturer) info.manufacturer = p.manufacturer;
      out.push(info);
    });
    return out;
  }

  get inputs(): readonly MidiPortInfo[] {
    return this.#ports(this.#access?.inputs);
  }
  get outputs(): readonly MidiPortInfo[] {
    return this.#ports(this.#access?.outputs);
  }

  async connect(inputId: string): Promise<void> {
    this.#connected.add(inputId);
    const input = this.#access?.inputs.get(inputId);
    if (input) this.#handle(input);
  }

  async disconnect(inputId: string): Promise<void> {
    this.#connected.delete(inputId);
  }

  send(outputId: string, bytes: readonly number[]): void {
    try {
      this.#access?.outputs.get(outputId)?.send([...bytes]);
    } catch {
      // A port that went away between listing and sending.
    }
  }

  subscribe(listener: MidiListener): () => void {
    this.#listener = listener;
    return () => {
      if (this.#listener === listener) this.#listener = null;
    };
  }

  dispose(): void {
    for (const input of this.#handled) input.removeEventListener('midimessage', this.#handler);
    this.#handled.clear();
    if (this.#access) this.#access.onstatechange = null;
    this.#access = null;
    this.#listener = null;
    this.#connected.clear();
  }
}
