// The interface's preferences in local storage, one "morva:" key per setting. Every key is read
// once at start with a default and a validation rule (and, for a few, a migration from an older
// key); each setting is a reactive value whose setter writes the key and updates every observer.
// Reading never fails and writing never fails: storage errors give the default or are ignored.
//
// Thread: the page's event loop; device refreshes are asynchronous.

import { createSignal, type Accessor } from 'solid-js';
import { invokeCommand } from './commands';
import { isDesktop } from './desktop';
import { clamp } from './laws';
import { CROSSFADE_CURVES, type CrossfadeCurve, type MixerRoute } from './mixer';
import {
  DEFAULT_PROFILE_ID,
  migrateOldController,
  nextControllerId,
  readControllerEntry,
  idRecord,
  readProfiles,
  type ControllerEntry,
  type ProfileMigration,
  type StoredProfile,
} from './settings-controllers';
import {
  copyIoSettings,
  defaultIoSettings,
  IO_ANCHORS,
  mergeStoredIo,
  sameRoute,
  toMixerRoute,
  unifyDevice,
  UNROUTED,
  type DeckSourceSetting,
  type IoSettings,
  type StoredRoute,
} from './settings-io';
import type { AudioDeviceInfo, LatencyInfo } from './wire';

export type KeyNotation = 'letters' | 'solfege' | 'camelot' | 'openkey';
export type WaveformStyle = 'rgb' | 'bands';
export type SyncScope = 'bpm' | 'beats' | 'bars' | 'phrases';
export type PhaseMode = 'beat' | 'bar' | 'phrase';
export type NativeBufferSetting = number | 'auto';

export const KEY_NOTATIONS: readonly KeyNotation[] = ['letters', 'solfege', 'camelot', 'openkey'];
export const WAVEFORM_STYLES: readonly WaveformStyle[] = ['rgb', 'bands'];
export const SYNC_SCOPES: readonly SyncScope[] = ['bpm', 'beats', 'bars', 'phrases'];
export const PHASE_MODES: readonly PhaseMode[] = ['beat', 'bar', 'phrase'];
const MIN_NATIVE_BUFFER = 16;
const MAX_NATIVE_BUFFER = 4096;

export const KEYS = {
  deckCount: 'morva:deckCount',
  bpmRange: 'morva:bpmRange',
  keyNotation: 'morva:keyNotation',
  waveform: 'morva:waveform',
  mixer: 'morva:mixer',
  fxVisible: 'morva:fxVisible',
  masterVisible: 'morva:masterVisible',
  updateCheck: 'morva:updateCheck',
  syncScope: 'morva:syncScope',
  phaseMode: 'morva:phaseMode',
  structureLabels: 'morva:structureLabels',
  crossfadeCurve: 'morva:crossfadeCurve',
  eqBands: 'morva:eqBands',
  nativeBuffer: 'morva:nativeBuffer',
  io: 'morva:io',
  controllerEnabled: 'morva:controller:enabled',
  controllerEntries: 'morva:controller:entries',
  controllerProfiles: 'morva:controller:profiles',
  // Older keys, read only to migrate.
  oldOutput: 'morva:output',
  oldMonitor: 'morva:monitor',
  oldControllerDevice: 'morva:controller:device',
  oldActiveProfile: 'morva:controller:activeProfile',
} as const;

/** A reactive setting: reading it inside a reactive scope tracks it. */
export interface Setting<T> {
  readonly get: Accessor<T>;
  set(value: T): void;
}

/** One device offered for routing (not stored). */
export interface DeviceChoice {
  deviceId: string;
  label: string;
  outChannels?: number;
  inChannels?: number;
}

export type KeyValueStorage = Pick<Storage, 'getItem' | 'setItem'>;

/** Where the device lists come from inside the native shell. */
export interface NativeDeviceSource {
  listOutputDevices(): Promise<AudioDeviceInfo[]>;
  listInputDevices(): Promise<AudioDeviceInfo[]>;
}

export interface SettingsOptions {
  /** Local storage by default. */
  storage?: KeyValueStorage | null;
  /** Whether the page runs inside the native shell; asked once, `isDesktop` by default. */
  desktop?: boolean;
  /** Migration of stored controller profiles (none by default). */
  migrateProfile?: ProfileMigration;
  /** The native device lists; the audio commands by default. */
  nativeDevices?: NativeDeviceSource;
  /** The browser's media devices; `navigator.mediaDevices` by default. */
  mediaDevices?: Pick<MediaDevices, 'enumerateDevices' | 'getUserMedia'> | null;
  /** Whether the browser's audio context can choose its output device. */
  sinkSelectable?: boolean;
}

const defaultNativeDevices: NativeDeviceSource = {
  listOutputDevices: () => invokeCommand('audio_list_outputs', {}),
  listInputDevices: () => invokeCommand('audio_list_inputs', {}),
};

function fixedOutputs(): DeviceChoice[] {
  return [
    { deviceId: 'none', label: 'none', outChannels: 2 },
    { deviceId: 'default', label: 'default', outChannels: 2 },
  ];
}

function fixedInputs(): DeviceChoice[] {
  return [
    { deviceId: 'none', label: 'none', inChannels: 2 },
    { deviceId: 'default', label: 'default', inChannels: 2 },
  ];
}

function browserSinkSelectable(): boolean {
  const ctx = (globalThis as { AudioContext?: { prototype: object } }).AudioContext;
  return !!ctx && 'setSinkId' in ctx.prototype;
}

function defaultStorage(): KeyValueStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// --- readers ---------------------------------------------------------------------------------

function numberIn(text: string | null, min: number, max: number, fallback: number): number {
  if (text === null || text.trim() === '') return fallback;
  const n = Number(text);
  return Number.isFinite(n) && n >= min && n <= max ? n : fallback;
}

function oneOf<T extends string>(text: string | null, allowed: readonly T[], fallback: T): T {
  return text !== null && text !== '' && (allowed as readonly string[]).includes(text) ? (text as T) : fallback;
}

function switchOf(text: string | null, fallback: boolean): boolean {
  return text === '1' ? true : text === '0' ? false : fallback;
}

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function readBpmRange(text: string | null): [number, number] {
  const v = parseJson(text);
  if (Array.isArray(v) && v.length === 2) {
    const [lo, hi] = v;
    if (typeof lo === 'number' && typeof hi === 'number' && Number.isFinite(lo) && Number.isFinite(hi) && hi > lo) {
      return [lo, hi];
    }
  }
  return [60, 180];
}

function readNativeBuffer(text: string | null): NativeBufferSetting {
  if (text === null || text === 'auto') return 'auto';
  const n = numberIn(text, MIN_NATIVE_BUFFER, MAX_NATIVE_BUFFER, Number.NaN);
  return Number.isNaN(n) ? 'auto' : n;
}

/** An old text value, which older versions may have written as JSON text. */
function oldText(text: string | null): string | null {
  if (text === null || text === '' || text === 'null') return null;
  const v = parseJson(text);
  return typeof v === 'string' ? v || null : text;
}

// --- the store -------------------------------------------------------------------------------

export class SettingsStore {
  readonly #storage: KeyValueStorage | null;
  readonly desktop: boolean;
  readonly #nativeDevices: NativeDeviceSource;
  readonly #mediaDevices: Pick<MediaDevices, 'enumerateDevices' | 'getUserMedia'> | null;
  readonly #sinkSelectable: boolean;

  readonly deckCount: Setting<2 | 4>;
  readonly bpmRange: Setting<[number, number]>;
  readonly keyNotation: Setting<KeyNotation>;
  readonly waveform: Setting<WaveformStyle>;
  readonly mixerVisible: Setting<boolean>;
  readonly fxVisible: Setting<boolean>;
  readonly masterVisible: Setting<boolean>;
  readonly updateCheck: Setting<boolean>;
  readonly syncScope: Setting<SyncScope>;
  readonly phaseMode: Setting<PhaseMode>;
  readonly structureLabels: Setting<number>;
  readonly crossfadeCurve: Setting<CrossfadeCurve>;
  readonly eqBands: Setting<3 | 4>;
  readonly nativeBuffer: Setting<NativeBufferSetting>;
  readonly controllerEnabled: Setting<boolean>;

  readonly io: Accessor<IoSettings>;
  readonly #setIo: (io: IoSettings) => void;
  readonly controllerEntries: Accessor<ControllerEntry[]>;
  readonly #setEntries: (entries: ControllerEntry[]) => void;
  readonly controllerProfiles: Accessor<Record<string, StoredProfile>>;
  readonly #setProfiles: (profiles: Record<string, StoredProfile>) => void;

  readonly outputDevices: Accessor<DeviceChoice[]>;
  readonly #setOutputDevices: (list: DeviceChoice[]) => void;
  readonly inputDevices: Accessor<DeviceChoice[]>;
  readonly #setInputDevices: (list: DeviceChoice[]) => void;
  /** The browser hides device names until the user grants microphone access. */
  readonly outputsMasked: Accessor<boolean>;
  readonly #setOutputsMasked: (masked: boolean) => void;
  /** The native path's latency report, set by the application root. */
  readonly nativeLatency: Setting<LatencyInfo | null>;

  constructor(options: SettingsOptions = {}) {
    this.#storage = options.storage === undefined ? defaultStorage() : options.storage;
    this.desktop = options.desktop ?? isDesktop();
    this.#nativeDevices = options.nativeDevices ?? defaultNativeDevices;
    this.#mediaDevices =
      options.mediaDevices === undefined ? (globalThis.navigator?.mediaDevices ?? null) : options.mediaDevices;
    this.#sinkSelectable = options.sinkSelectable ?? browserSinkSelectable();
    const read = (key: string) => this.#read(key);

    this.deckCount = this.#setting<2 | 4>(
      numberIn(read(KEYS.deckCount), 2, 4, 4) === 2 ? 2 : 4,
      (v) => [KEYS.deckCount, v === 2 ? '2' : '4'],
      (v) => (v === 2 ? 2 : 4),
    );
    this.bpmRange = this.#setting(readBpmRange(read(KEYS.bpmRange)), (v) => [KEYS.bpmRange, JSON.stringify(v)]);
    const notation = read(KEYS.keyNotation);
    this.keyNotation = this.#setting(
      oneOf(notation === 'eu' || notation === 'us' ? 'letters' : notation, KEY_NOTATIONS, 'camelot'),
      (v) => [KEYS.keyNotation, v],
    );
    this.waveform = this.#setting(oneOf(read(KEYS.waveform), WAVEFORM_STYLES, 'bands'), (v) => [KEYS.waveform, v]);
    this.mixerVisible = this.#switch(KEYS.mixer, true);
    this.fxVisible = this.#switch(KEYS.fxVisible, true);
    this.masterVisible = this.#switch(KEYS.masterVisible, true);
    this.updateCheck = this.#switch(KEYS.updateCheck, true);
    this.syncScope = this.#setting(oneOf(read(KEYS.syncScope), SYNC_SCOPES, 'beats'), (v) => [KEYS.syncScope, v]);
    this.phaseMode = this.#setting(oneOf(read(KEYS.phaseMode), PHASE_MODES, 'bar'), (v) => [KEYS.phaseMode, v]);
    this.structureLabels = this.#setting(
      numberIn(read(KEYS.structureLabels), 0, 1, 0.5),
      (v) => [KEYS.structureLabels, String(v)],
      (v) => (Number.isFinite(v) ? clamp(v, 0, 1) : 0.5),
    );
    this.crossfadeCurve = this.#setting(
      oneOf(read(KEYS.crossfadeCurve), CROSSFADE_CURVES, 'constantPower'),
      (v) => [KEYS.crossfadeCurve, v],
    );
    this.eqBands = this.#setting<3 | 4>(
      read(KEYS.eqBands) === '4' ? 4 : 3,
      (v) => [KEYS.eqBands, v === 4 ? '4' : '3'],
      (v) => (v === 4 ? 4 : 3),
    );
    this.nativeBuffer = this.#setting<NativeBufferSetting>(
      readNativeBuffer(read(KEYS.nativeBuffer)),
      (v) => [KEYS.nativeBuffer, v === 'auto' ? 'auto' : String(v)],
      // A buffer size that is not a finite number is never handed on: it means automatic.
      (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 'auto'),
    );
    this.controllerEnabled = this.#switch(KEYS.controllerEnabled, false);

    [this.io, this.#setIo] = createSignal(this.#readIo(), { equals: false });
    [this.controllerEntries, this.#setEntries] = createSignal(this.#readEntries(), { equals: false });
    [this.controllerProfiles, this.#setProfiles] = createSignal(
      this.#readProfiles(options.migrateProfile ?? (() => null)),
      { equals: false },
    );
    [this.outputDevices, this.#setOutputDevices] = createSignal(fixedOutputs());
    [this.inputDevices, this.#setInputDevices] = createSignal(fixedInputs());
    [this.outputsMasked, this.#setOutputsMasked] = createSignal(false);
    const [latency, setLatency] = createSignal<LatencyInfo | null>(null);
    this.nativeLatency = { get: latency, set: (v) => setLatency(() => v) };
  }

  // --- storage ---------------------------------------------------------------------------------

  #read(key: string): string | null {
    try {
      return this.#storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  #write(key: string, value: string): void {
    try {
      this.#storage?.setItem(key, value);
    } catch {
      // The in-memory value has changed already; the stored one stays as it was.
    }
  }

  #setting<T>(initial: T, encode: (v: T) => [string, string], normalize: (v: T) => T = (v) => v): Setting<T> {
    const [get, set] = createSignal<T>(initial);
    return {
      get,
      set: (value: T) => {
        const v = normalize(value);
        const [key, text] = encode(v);
        this.#write(key, text);
        set(() => v);
      },
    };
  }

  #switch(key: string, fallback: boolean): Setting<boolean> {
    return this.#setting(switchOf(this.#read(key), fallback), (v) => [key, v ? '1' : '0']);
  }

  // --- I/O -------------------------------------------------------------------------------------

  #readIo(): IoSettings {
    let io = defaultIoSettings();
    try {
      const text = this.#read(KEYS.io);
      if (text !== null && text !== '') mergeStoredIo(io, JSON.parse(text));
      else {
        const output = this.#read(KEYS.oldOutput);
        const monitor = this.#read(KEYS.oldMonitor);
        if (output) (io.routes['mix:out'] as StoredRoute).device = output;
        if (monitor) (io.routes.monitor as StoredRoute).device = monitor;
      }
    } catch {
      io = defaultIoSettings();
    }
    unifyDevice(io);
    if (!this.desktop) io.routes.monitor = { ...UNROUTED };
    return io;
  }

  #storeIo(io: IoSettings): void {
    this.#write(KEYS.io, JSON.stringify(io));
    this.#setIo(io);
  }

  /** Replaces the I/O settings whole. */
  setIoSettings(io: IoSettings): void {
    this.#storeIo(copyIoSettings(io));
  }

  /** Stores one anchor's route when it differs from the stored one. */
  setRoute(anchor: string, route: StoredRoute): void {
    const io = this.io();
    if (sameRoute(io.routes[anchor], route)) return;
    const next = copyIoSettings(io);
    next.routes[anchor] = { device: route.device, left: route.left, right: route.right };
    this.#storeIo(next);
  }

  /** Moves every routed anchor to one device. */
  switchAllRoutesTo(device: string): void {
    if (!device || device === 'none') return;
    const io = this.io();
    const routed = Object.values(io.routes).filter((r) => r.device !== 'none');
    if (!routed.some((r) => r.device !== device)) return;
    const next = copyIoSettings(io);
    for (const r of Object.values(next.routes)) if (r.device !== 'none') r.device = device;
    this.#storeIo(next);
  }

  setDeckSource(deck: string, source: DeckSourceSetting): void {
    const io = this.io();
    if ((io.deckSources[deck] ?? 'file') === source) return;
    const next = copyIoSettings(io);
    next.deckSources[deck] = source;
    this.#storeIo(next);
  }

  deckSource(deck: string): DeckSourceSetting {
    return this.io().deckSources[deck] ?? 'file';
  }

  static toMixerRoute(route: StoredRoute): MixerRoute {
    return toMixerRoute(route);
  }

  // --- devices ---------------------------------------------------------------------------------

  outputChoiceSupported(): boolean {
    return this.desktop || this.#sinkSelectable;
  }

  inputsSupported(): boolean {
    return this.desktop;
  }

  monitorUsable(): boolean {
    return this.desktop && (this.io().routes.monitor?.device ?? 'none') !== 'none';
  }

  /** Lists the devices again and sends routes whose device disappeared back to a safe device. */
  async refreshDevices(): Promise<void> {
    if (this.desktop) {
      let lists: [AudioDeviceInfo[], AudioDeviceInfo[]];
      try {
        lists = await Promise.all([this.#nativeDevices.listOutputDevices(), this.#nativeDevices.listInputDevices()]);
      } catch (err) {
        console.warn('refreshOutputs: native enumeration failed:', err);
        return;
      }
      const label = (d: AudioDeviceInfo) => (d.isDefault ? `${d.name} (default)` : d.name);
      this.#setOutputDevices([
        ...fixedOutputs(),
        ...lists[0].map((d) => ({ deviceId: d.id, label: label(d), outChannels: d.outChannels ?? 2 })),
      ]);
      this.#setInputDevices([
        ...fixedInputs(),
        ...lists[1].map((d) => ({ deviceId: d.id, label: label(d), inChannels: d.inChannels ?? 2 })),
      ]);
      this.#setOutputsMasked(false);
      this.#pruneRoutes();
      return;
    }
    if (!this.#sinkSelectable || !this.#mediaDevices) return;
    let devices: MediaDeviceInfo[];
    try {
      devices = await this.#mediaDevices.enumerateDevices();
    } catch (err) {
      console.warn('refreshOutputs: enumerateDevices failed:', err);
      return;
    }
    const outputs = devices.filter((d) => d.kind === 'audiooutput');
    const inputs = devices.filter((d) => d.kind === 'audioinput');
    this.#setOutputDevices([
      ...fixedOutputs(),
      ...outputs.filter((d) => d.deviceId).map((d) => ({ deviceId: d.deviceId, label: d.label || d.deviceId, outChannels: 2 })),
    ]);
    this.#setInputDevices([
      ...fixedInputs(),
      ...inputs.filter((d) => d.deviceId).map((d) => ({ deviceId: d.deviceId, label: d.label || d.deviceId, inChannels: 2 })),
    ]);
    this.#setOutputsMasked(outputs.some((d) => !d.deviceId));
    this.#pruneRoutes();
  }

  /** Browser only: asks for microphone access so that the device names show, then relists. */
  async requestDeviceLabels(): Promise<void> {
    if (this.desktop || !this.outputChoiceSupported() || !this.#mediaDevices) return;
    let stream: MediaStream;
    try {
      stream = await this.#mediaDevices.getUserMedia({ audio: true });
    } catch {
      return;
    }
    for (const track of stream.getTracks()) track.stop();
    await this.refreshDevices();
  }

  #pruneRoutes(): void {
    const outputs = new Set(this.outputDevices().map((d) => d.deviceId));
    const inputs = new Set(this.inputDevices().map((d) => d.deviceId));
    const next = copyIoSettings(this.io());
    let changed = false;
    for (const [anchor, r] of Object.entries(next.routes)) {
      if (r.device === 'none' || r.device === 'default') continue;
      const isInput = anchor.endsWith(':in');
      if ((isInput ? inputs : outputs).has(r.device)) continue;
      r.device = isInput || anchor === 'monitor' ? 'none' : 'default';
      changed = true;
    }
    if (changed) this.#storeIo(next);
  }

  // --- controllers -----------------------------------------------------------------------------

  #readEntries(): ControllerEntry[] {
    const parsed = parseJson(this.#read(KEYS.controllerEntries));
    if (Array.isArray(parsed)) {
      return parsed.map(readControllerEntry).filter((e): e is ControllerEntry => e !== null);
    }
    return migrateOldController(
      parseJson(this.#read(KEYS.oldControllerDevice)),
      oldText(this.#read(KEYS.oldActiveProfile)),
    );
  }

  #readProfiles(migrate: ProfileMigration): Record<string, StoredProfile> {
    const { profiles, changed } = readProfiles(parseJson(this.#read(KEYS.controllerProfiles)), migrate);
    if (changed) this.#write(KEYS.controllerProfiles, JSON.stringify(profiles));
    return profiles;
  }

  setControllerEntries(entries: ControllerEntry[]): void {
    const list = entries.map((e) => ({ ...e }));
    this.#write(KEYS.controllerEntries, JSON.stringify(list));
    this.#setEntries(list);
  }

  /** Changes one entry; its id stays. */
  updateControllerEntry(id: string, patch: Partial<Omit<ControllerEntry, 'id'>>): void {
    const entries = this.controllerEntries();
    if (!entries.some((e) => e.id === id)) return;
    this.setControllerEntries(entries.map((e) => (e.id === id ? { ...e, ...patch, id } : e)));
  }

  nextControllerId(): string {
    return nextControllerId(this.controllerEntries());
  }

  setControllerProfiles(profiles: Record<string, StoredProfile>): void {
    const map = idRecord(profiles);
    this.#write(KEYS.controllerProfiles, JSON.stringify(map));
    this.#setProfiles(map);
  }

  storeControllerProfile(id: string, profile: StoredProfile): void {
    if (!id) return;
    const next = idRecord(this.controllerProfiles());
    next[id] = profile;
    this.setControllerProfiles(next);
  }

  deleteControllerProfile(id: string): void {
    const profiles = this.controllerProfiles();
    if (!Object.hasOwn(profiles, id)) return;
    const next = idRecord(profiles);
    delete next[id];
    this.setControllerProfiles(next);
  }
}

export { DEFAULT_PROFILE_ID, IO_ANCHORS, toMixerRoute };
export type { ControllerEntry, DeckSourceSetting, IoSettings, StoredProfile, StoredRoute };

let shared: SettingsStore | null = null;

/** The page's one settings store, read on first use. */
export function settings(): SettingsStore {
  shared ??= new SettingsStore();
  return shared;
}
