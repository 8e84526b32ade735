// The controller runtime: controller entries, MIDI on and off, connections that follow devices,
// the pipeline from delivered bytes to executed intents, LED feedback after every engine change,
// learn, the monitor and the profile library.

import { createSignal, type Accessor } from 'solid-js';
import { nextControllerId, type ControllerEntry, type StoredProfile } from '../engine/settings-controllers';
import type { MidiAccess, MidiPortInfo } from './access';
import { WebMidiAccess } from './access';
import { consoleWarnOnce, FeedbackReporter, MappingEngine } from './mapping';
import {
  DEFAULT_PROFILE,
  createdProfileId,
  isBuiltin,
  parseProfileText,
  profileById,
  profileList,
  serializeProfile,
  userProfiles,
  type ControllerMapping,
  type ControllerProfile,
  type MappingMode,
  type MappingTransform,
} from './profiles';
import {
  TARGETS,
  findTarget,
  messageLabel,
  parseMidiMessages,
  sourceLabel,
  type Curve,
  type MappingSource,
  type MidiMessage,
  type MidiTarget,
  type TargetKind,
} from './targets';

export const MONITOR_ROWS = 50;
export const LEARN_SILENCE_MS = 300;
export const LEARN_TIMEOUT_MS = 10_000;
export const DEVICE_QUIET_MS = 200;
export const ECHO_MS = 100;
/** The most LED bytes one send carries (a host packet holds at most 65,535). */
const LED_PACKET_BYTES = 4096;

export interface RuntimeClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}
const wallClock: RuntimeClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The controller part of the settings store. */
export interface RuntimeStore {
  readonly controllerEnabled: { get(): boolean; set(v: boolean): void };
  controllerEntries(): ControllerEntry[];
  setControllerEntries(entries: ControllerEntry[]): void;
  controllerProfiles(): Record<string, StoredProfile>;
  setControllerProfiles(profiles: Record<string, StoredProfile>): void;
}

export interface RuntimeOptions {
  access?: MidiAccess;
  store: RuntimeStore;
  executor: { execute(intent: import('./mapping').MappingIntent): void; read(param: string, slot: number): number | null };
  deckCount: () => number;
  /** Subscribes to the engine's change notices; the listener runs once at once. */
  subscribeEngine: (listener: () => void) => () => void;
  /**
   * Holds the engine's change notices until the answered release is called (then one notice for
   * all the changes). Without it, every change of a delivery is noticed as it happens.
   */
  holdEngine?: () => () => void;
  clock?: RuntimeClock;
}

export interface MonitorRow {
  seq: number;
  label: string;
  channel: number | null;
  device: string;
}

export type LearnState =
  | { mode: 'idle' }
  | { mode: 'capturing'; mappingId: string }
  | { mode: 'done'; mappingId: string }
  | { mode: 'timeout' };

type Echo = { kind: 'cc'; value: number; until: number } | { kind: 'note'; on: boolean; channel: number; until: number };
/** A control of an input as the echo filter keys it: its kind and number. */
const controlKey = (type: 'cc' | 'note', number: number) => (type === 'cc' ? 0 : 128) + number;

/** The output an entry's LED feedback goes to: the chosen one, else the one paired by name. */
export function pairOutput(outputs: readonly MidiPortInfo[], inputName: string | null, outputId: string | null): string | null {
  if (outputId !== null && outputs.some((o) => o.id === outputId)) return outputId;
  const norm = (s: string) => s.trim().toLowerCase();
  const bare = (s: string) => norm(s).replace(/\s+(input|output)$/, '');
  const name = norm(inputName ?? '');
  const first = outputs[0]?.id ?? null;
  if (name === '') return first;
  const found =
    outputs.find((o) => norm(o.name) === name) ??
    outputs.find((o) => bare(o.name) !== '' && bare(o.name) === bare(name)) ??
    outputs.find((o) => norm(o.name).startsWith(name)) ??
    outputs.find((o) => name.startsWith(norm(o.name)));
  return found?.id ?? first;
}

export type PageMode = 'absolute' | 'relative' | 'trigger' | 'latch' | 'set-state' | 'action';

export interface MappingRowView {
  id: string;
  sourceLabel: string;
  targetLabel: string;
  param: string;
  isDeck: boolean;
  isBank: boolean;
  deck: number | '{bank}' | null;
  deckOptions: (number | '{bank}')[] | null;
  mode: PageMode;
  modeOptions: PageMode[];
  curve: Curve | null;
  feedback: boolean;
}

const MODE_ORDER: MappingMode[] = ['absolute', 'relative', 'toggle', 'set-state', 'action'];
const KIND_OF: Record<MappingMode, TargetKind> = { absolute: 'set', relative: 'add', toggle: 'toggle', 'set-state': 'set-state', action: 'action' };
const supportsMode = (t: MidiTarget, m: MappingMode) => t.supports.includes(KIND_OF[m]);

function pageMode(row: ControllerMapping): PageMode {
  const m = row.transform.mode;
  if (m === 'toggle' || m === 'action') return row.transform.edge === 'both' ? 'latch' : 'trigger';
  return m;
}

function modeOptions(t: MidiTarget): PageMode[] {
  const out: PageMode[] = [];
  for (const m of MODE_ORDER) {
    if (!supportsMode(t, m)) continue;
    for (const p of m === 'toggle' || m === 'action' ? (['trigger', 'latch'] as const) : [m]) if (!out.includes(p)) out.push(p);
  }
  return out;
}

function freshTransform(mode: MappingMode, t: MidiTarget): MappingTransform {
  return mode === 'absolute' ? { mode, curve: t.defaultCurve ?? 'linear' } : { mode };
}

export class ControllerRuntime {
  readonly targets = TARGETS.map((t) => ({ param: t.id, label: t.label, group: t.group ?? t.scope, isDeck: t.scope === 'deck' }));
  readonly enabled: Accessor<boolean>;
  readonly inputs: Accessor<MidiPortInfo[]>;
  readonly outputs: Accessor<MidiPortInfo[]>;
  readonly monitor: Accessor<MonitorRow[]>;
  readonly learnState: Accessor<LearnState>;
  readonly importError: Accessor<string | null>;
  readonly openEntryId: Accessor<string | null>;

  readonly #access: MidiAccess;
  readonly #store: RuntimeStore;
  readonly #options: RuntimeOptions;
  readonly #clock: RuntimeClock;
  readonly #engine = new MappingEngine();
  readonly #warn = consoleWarnOnce('@morva/web: midi ');
  readonly #set: {
    enabled: (v: boolean) => void;
    inputs: (v: MidiPortInfo[]) => void;
    outputs: (v: MidiPortInfo[]) => void;
    monitor: (v: MonitorRow[]) => void;
    learn: (v: LearnState) => void;
    importError: (v: string | null) => void;
    open: (v: string | null) => void;
  };
  readonly #connected = new Set<string>();
  readonly #running = new Map<string, number | null>();
  readonly #echo = new Map<string, Map<number, Echo>>(); // input id -> control (controlKey) -> the last feedback
  readonly #feedbackRows = new WeakMap<ControllerProfile, { row: ControllerMapping; target: MidiTarget }[]>();
  readonly #reporters = new Map<string, FeedbackReporter>();
  readonly #resolved = new Map<string, string | null>();
  #monitorRows: MonitorRow[] = [];
  // The messages since the monitor's last showing, oldest first, at most MONITOR_ROWS: their rows
  // are made when it shows them, at most once a frame, not for every message of a burst.
  #monitorPending: { seq: number; m: MidiMessage; device: string }[] = [];
  #seq = 0;
  #monitorTimer: unknown = null;
  #refreshTimer: unknown = null;
  #learn: { rowId: string; profileId: string; last: MidiMessage | null; silence: unknown; giveUp: unknown } | null = null;
  #unsubscribeBytes: (() => void) | null = null;
  // The LED bytes of the delivery under way, per output in send order. A delivery is what one
  // turn of the page's event loop brings (the host's events of one script); its lamps go out as
  // one packet per output when the turn's script has run, so a burst of knob moves costs the page
  // and the host one send rather than one per message.
  #outgoing: Map<string, number[]> | null = null;
  #releaseEngine: (() => void) | null = null; // the delivery's hold on the engine's notices
  readonly #unsubscribeEngine: () => void;
  #disposed = false;

  constructor(options: RuntimeOptions) {
    this.#options = options;
    this.#store = options.store;
    this.#clock = options.clock ?? wallClock;
    this.#access = options.access ?? new WebMidiAccess();
    const [enabled, setEnabled] = createSignal(false);
    const [inputs, setInputs] = createSignal<MidiPortInfo[]>([]);
    const [outputs, setOutputs] = createSignal<MidiPortInfo[]>([]);
    const [monitor, setMonitor] = createSignal<MonitorRow[]>([]);
    const [learn, setLearn] = createSignal<LearnState>({ mode: 'idle' });
    const [importError, setImportError] = createSignal<string | null>(null);
    const [open, setOpen] = createSignal<string | null>(null);
    this.enabled = enabled;
    this.inputs = inputs;
    this.outputs = outputs;
    this.monitor = monitor;
    this.learnState = learn;
    this.importError = importError;
    this.openEntryId = open;
    this.#set = { enabled: setEnabled, inputs: setInputs, outputs: setOutputs, monitor: setMonitor, learn: setLearn, importError: setImportError, open: setOpen };
    this.#access.onChange = () => {
      if (this.#refreshTimer !== null) this.#clock.clearTimeout(this.#refreshTimer);
      this.#refreshTimer = this.#clock.setTimeout(() => {
        this.#refreshTimer = null;
        this.#refresh();
      }, DEVICE_QUIET_MS);
    };
    this.#unsubscribeEngine = options.subscribeEngine(() => this.#feedback());
    if (this.#store.controllerEnabled.get() && this.#access.available) void this.activate();
  }

  get available(): boolean {
    return this.#access.available;
  }
  entries(): ControllerEntry[] {
    return this.#store.controllerEntries();
  }
  #user(): Record<string, ControllerProfile> {
    return this.#store.controllerProfiles() as unknown as Record<string, ControllerProfile>;
  }
  profiles() {
    return profileList(this.#user());
  }

  // --- on and off ----------------------------------------------------------------------------------

  async activate(): Promise<void> {
    if (!this.#access.available) {
      this.#warn('webmidi-unavailable', 'WebMIDI is not available (Chromium required)');
      return;
    }
    try {
      await this.#access.request();
    } catch (e) {
      this.#warn('midi-request', String(e));
      return;
    }
    if (this.#disposed) return;
    this.#unsubscribeBytes?.();
    this.#unsubscribeBytes = this.#access.subscribe((id, bytes) => this.#deliver(id, bytes));
    this.#set.enabled(true);
    this.#store.controllerEnabled.set(true);
    this.#readLists();
    this.#reconcile();
    const first = this.#access.inputs[0];
    if (this.entries().length === 0 && first) {
      const id = nextControllerId([]);
      this.#store.setControllerEntries([{ id, inputId: first.id, outputId: null, channel: 'omni', profileId: DEFAULT_PROFILE }]);
      this.#reconcile();
      this.#set.open(id);
    }
  }

  deactivate(): void {
    this.#set.enabled(false);
    this.#store.controllerEnabled.set(false);
    this.cancelLearn();
    for (const id of [...this.#connected]) this.#disconnect(id);
    this.#resolved.clear();
  }

  #readLists(): void {
    this.#set.inputs([...this.#access.inputs]);
    this.#set.outputs([...this.#access.outputs]);
  }

  #refresh(): void {
    if (this.#disposed) return;
    this.#readLists();
    if (this.enabled()) this.#reconcile();
  }

  /** Connects the listed inputs of entries, disconnects the others, resolves the outputs. */
  #reconcile(): void {
    const listed = new Set(this.#access.inputs.map((i) => i.id));
    const wanted = new Set(this.entries().flatMap((e) => (e.inputId !== null && listed.has(e.inputId) ? [e.inputId] : [])));
    if (this.enabled()) for (const id of wanted) if (!this.#connected.has(id)) this.#connect(id);
    for (const id of [...this.#connected]) if (!wanted.has(id)) this.#disconnect(id);
    this.#resolveOutputs();
  }

  #connect(id: string): void {
    this.#connected.add(id);
    this.#access.connect(id).catch((e) => {
      // Unmarked, so the next refresh tries again.
      this.#connected.delete(id);
      this.#warn(`connect:${id}`, String(e));
    });
  }

  #disconnect(id: string): void {
    this.#connected.delete(id);
    this.#running.delete(id);
    this.#access.disconnect(id).catch((e) => this.#warn(`disconnect:${id}`, String(e)));
  }

  #resolveOutputs(): void {
    const entries = this.entries();
    for (const id of [...this.#resolved.keys()]) if (!entries.some((e) => e.id === id)) this.#resolved.delete(id);
    for (const id of [...this.#reporters.keys()]) if (!entries.some((e) => e.id === id)) this.#reporters.delete(id);
    if (!this.enabled()) return;
    for (const e of entries) {
      const name = this.#access.inputs.find((i) => i.id === e.inputId)?.name ?? null;
      this.#resolved.set(e.id, pairOutput(this.#access.outputs, name, e.outputId));
    }
  }

  #reporter(entryId: string): FeedbackReporter {
    let r = this.#reporters.get(entryId);
    if (!r) this.#reporters.set(entryId, (r = new FeedbackReporter()));
    return r;
  }

  #resetReporters(profileId: string): void {
    for (const e of this.entries()) if (e.profileId === profileId) this.#reporter(e.id).reset();
  }

  // --- the pipeline ----------------------------------------------------------------------------------

  #deliver(inputId: string, bytes: ArrayLike<number>): void {
    if (this.#outgoing === null) {
      this.#outgoing = new Map();
      this.#releaseEngine = this.#options.holdEngine?.() ?? null;
      queueMicrotask(() => this.#endDelivery());
    }
    try {
      const { messages, runningStatus } = parseMidiMessages(bytes, this.#running.get(inputId) ?? null);
      this.#running.set(inputId, runningStatus);
      const entry = this.entries().find((e) => e.inputId === inputId);
      if (!entry) return;
      const profile = profileById(this.#user(), entry.profileId);
      for (const m of messages) this.#handle(entry, profile, inputId, m);
    } catch (e) {
      this.#warn('pipeline', String(e));
    }
  }

  #endDelivery(): void {
    // The one notice of the delivery's changes; a lamp it changes still joins the packet.
    const release = this.#releaseEngine;
    this.#releaseEngine = null;
    release?.();
    const outgoing = this.#outgoing;
    this.#outgoing = null;
    for (const [out, bytes] of outgoing ?? []) if (bytes.length > 0) this.#access.send(out, bytes);
  }

  /** One LED message of three bytes: at once, or with the rest of the delivery under way. */
  #sendLed(out: string, status: number, number: number, value: number): void {
    const outgoing = this.#outgoing;
    if (outgoing === null) return this.#access.send(out, [status, number, value]);
    let packet = outgoing.get(out);
    if (packet && packet.length + 3 > LED_PACKET_BYTES) {
      this.#access.send(out, packet);
      packet = undefined;
    }
    if (!packet) outgoing.set(out, (packet = []));
    packet.push(status, number, value);
  }

  #handle(entry: ControllerEntry, profile: ControllerProfile, inputId: string, m: MidiMessage): void {
    if (m.type !== 'sysex' && entry.channel !== 'omni' && m.channel !== entry.channel) return;
    if (this.#isEcho(inputId, m)) return;
    const device = this.#access.inputs.find((i) => i.id === inputId)?.name || inputId;
    const pending = this.#monitorPending;
    if (pending.length === MONITOR_ROWS) pending.shift();
    pending.push({ seq: ++this.#seq, m, device });
    if (this.#monitorTimer === null)
      this.#monitorTimer = this.#clock.setTimeout(() => {
        this.#monitorTimer = null;
        this.#showMonitor();
      }, 16);
    this.#offerToLearn(inputId, m);
    const intents = this.#engine.onEvent(inputId, profile, m, { deckCount: this.#options.deckCount() }, this.#clock.now());
    for (const intent of intents) this.#options.executor.execute(intent);
    // With the engine's notices held, each message's lamps are found here, in message order.
    if (intents.length > 0 && this.#releaseEngine !== null) this.#feedback();
  }

  #showMonitor(): void {
    const fresh = this.#monitorPending.reverse().map(({ seq, m, device }) => ({ seq, label: messageLabel(m), channel: m.type === 'sysex' ? null : m.channel, device }));
    this.#monitorPending = [];
    this.#monitorRows = [...fresh, ...this.#monitorRows].slice(0, MONITOR_ROWS);
    this.#set.monitor(this.#monitorRows);
  }

  /**
   * A message that repeats what feedback just sent. For a cc, the same value within 100 ms. For a
   * note, only the exact message, once, and only while no other message of that control came.
   */
  #isEcho(inputId: string, m: MidiMessage): boolean {
    if (m.type !== 'cc' && m.type !== 'note') return false;
    const controls = this.#echo.get(inputId);
    const key = controlKey(m.type, m.number);
    const e = controls?.get(key);
    if (!controls || !e) return false;
    const live = this.#clock.now() < e.until;
    if (e.kind === 'cc') return live && m.type === 'cc' && m.value === e.value;
    controls.delete(key);
    return live && m.type === 'note' && m.on === e.on && m.channel === e.channel && m.velocity === (e.on ? 127 : 0);
  }

  /** The rows of a profile that light something, with their targets (profiles are replaced, never changed). */
  #lampRows(profile: ControllerProfile): { row: ControllerMapping; target: MidiTarget }[] {
    let rows = this.#feedbackRows.get(profile);
    if (!rows) {
      rows = profile.mappings.flatMap((row) => {
        const target = row.feedback === true && row.source ? findTarget(row.target.param) : undefined;
        return target ? [{ row, target }] : [];
      });
      this.#feedbackRows.set(profile, rows);
    }
    return rows;
  }

  // Runs after every engine change, a controller's included: it must stay cheap.
  #feedback(): void {
    try {
      for (const entry of this.entries()) {
        const out = this.#resolved.get(entry.id);
        if (!entry.inputId || !out) continue;
        const profile = profileById(this.#user(), entry.profileId);
        const rows = this.#lampRows(profile);
        if (rows.length === 0) continue;
        const channel = typeof profile.channel === 'number' ? profile.channel : 1;
        const bank = this.#engine.bankFor(profile, entry.inputId);
        const values = rows.map(({ row, target }) => {
          const d = row.target.deck;
          const slot = d === undefined || d === '{bank}' ? bank + 1 : d;
          return { row, target, value: this.#options.executor.read(target.id, slot) };
        });
        for (const m of this.#reporter(entry.id).update(values, channel)) {
          const ch = m.channel - 1;
          if (m.type === 'cc') this.#sendLed(out, 0xb0 + ch, m.number, m.value);
          else if (m.on) this.#sendLed(out, 0x90 + ch, m.number, 127);
          else this.#sendLed(out, 0x80 + ch, m.number, 0);
          const until = this.#clock.now() + ECHO_MS;
          let controls = this.#echo.get(entry.inputId);
          if (!controls) this.#echo.set(entry.inputId, (controls = new Map()));
          const key = controlKey(m.type, m.number);
          const last = controls.get(key);
          // A knob's lamp follows it hundreds of times a second: its record is reused.
          if (m.type === 'cc' && last?.kind === 'cc') {
            last.value = m.value;
            last.until = until;
          } else controls.set(key, m.type === 'cc' ? { kind: 'cc', value: m.value, until } : { kind: 'note', on: m.on, channel: m.channel, until });
        }
      }
    } catch (e) {
      this.#warn('midi-feedback', String(e));
    }
  }

  // --- learn -------------------------------------------------------------------------------------------

  startLearn(rowId: string): void {
    this.#stopLearnTimers();
    const entry = this.entries().find((e) => e.id === this.openEntryId());
    if (!entry) return;
    const giveUp = this.#clock.setTimeout(() => {
      this.#stopLearnTimers();
      this.#learn = null;
      this.#set.learn({ mode: 'timeout' });
    }, LEARN_TIMEOUT_MS);
    this.#learn = { rowId, profileId: entry.profileId, last: null, silence: null, giveUp };
    this.#set.learn({ mode: 'capturing', mappingId: rowId });
  }

  cancelLearn(): void {
    this.#stopLearnTimers();
    this.#learn = null;
    this.#set.learn({ mode: 'idle' });
  }

  #stopLearnTimers(): void {
    if (!this.#learn) return;
    this.#clock.clearTimeout(this.#learn.silence);
    this.#clock.clearTimeout(this.#learn.giveUp);
  }

  #offerToLearn(inputId: string, m: MidiMessage): void {
    const capture = this.#learn;
    if (!capture) return;
    const open = this.entries().find((e) => e.id === this.openEntryId());
    if (open?.inputId && open.inputId !== inputId) return;
    const profile = profileById(this.#user(), capture.profileId);
    const offered = m.type === 'cc' || m.type === 'pitchBend' || (m.type === 'note' && m.on) ||
      (m.type === 'programChange' && profile.bankSource?.type !== 'programChange');
    if (!offered) return;
    capture.last = m;
    this.#clock.clearTimeout(capture.silence);
    capture.silence = this.#clock.setTimeout(() => this.#finishLearn(), LEARN_SILENCE_MS);
  }

  #finishLearn(): void {
    const capture = this.#learn;
    if (!capture?.last || capture.last.type === 'sysex' || capture.last.type === 'chanPressure') return;
    this.#clock.clearTimeout(capture.giveUp);
    const m = capture.last;
    const profile = profileById(this.#user(), capture.profileId);
    const source: MappingSource = { type: m.type, ...('number' in m && (m.type === 'cc' || m.type === 'note') ? { number: m.number } : {}) };
    if (profile.channel === 'omni') source.channel = m.channel;
    this.#storeProfile({ ...profile, mappings: profile.mappings.map((r) => (r.id === capture.rowId ? { ...r, source } : r)) });
    this.#learn = null;
    this.#set.learn({ mode: 'done', mappingId: capture.rowId });
  }

  // --- entries -----------------------------------------------------------------------------------------

  openEntry(id: string | null): void {
    this.#set.open(id);
  }

  #saveEntries(entries: ControllerEntry[]): void {
    this.#store.setControllerEntries(entries);
    this.#reconcile();
  }

  addController(): void {
    const entries = this.entries();
    const free = this.#access.inputs.find((i) => !entries.some((e) => e.inputId === i.id));
    const id = nextControllerId(entries);
    this.#saveEntries([...entries, { id, inputId: free?.id ?? null, outputId: null, channel: 'omni', profileId: DEFAULT_PROFILE }]);
    this.#set.open(id);
  }

  removeController(id: string): void {
    this.#saveEntries(this.entries().filter((e) => e.id !== id));
    if (this.openEntryId() === id) this.#set.open(null);
  }

  setEntryInput(id: string, inputId: string | null): void {
    const entries = this.entries();
    if (entries.find((e) => e.id === id)?.inputId === inputId) return;
    this.#saveEntries(entries.map((e) => (e.id === id ? { ...e, inputId } : inputId !== null && e.inputId === inputId ? { ...e, inputId: null } : e)));
  }

  setEntryOutput(id: string, outputId: string | null): void {
    this.#saveEntries(this.entries().map((e) => (e.id === id ? { ...e, outputId } : e)));
  }

  setEntryChannel(id: string, channel: 'omni' | number): void {
    this.#store.setControllerEntries(this.entries().map((e) => (e.id === id ? { ...e, channel } : e)));
  }

  setEntryProfile(id: string, profileId: string): void {
    this.#store.setControllerEntries(this.entries().map((e) => (e.id === id ? { ...e, profileId } : e)));
    this.#reporter(id).reset();
  }

  // --- the profile library -----------------------------------------------------------------------------

  #storeProfile(profile: ControllerProfile): void {
    const next = userProfiles(this.#user());
    next[profile.id] = profile;
    this.#store.setControllerProfiles(next as unknown as Record<string, StoredProfile>);
    this.#resetReporters(profile.id);
  }

  #openEntry(): ControllerEntry | undefined {
    return this.entries().find((e) => e.id === this.openEntryId());
  }

  importProfile(text: string): string | null {
    const parsed = parseProfileText(text);
    if (Array.isArray(parsed)) {
      const error = parsed.join(' · ');
      this.#set.importError(error);
      return error;
    }
    this.#storeProfile(parsed);
    const open = this.#openEntry();
    if (open) this.setEntryProfile(open.id, parsed.id);
    this.#set.importError(null);
    return null;
  }

  exportProfile(): string {
    return serializeProfile(profileById(this.#user(), this.#openEntry()?.profileId ?? DEFAULT_PROFILE));
  }

  createProfile(name: string): void {
    const id = createdProfileId(name, this.#user());
    this.#storeProfile({ format: 'morva.controller/1', id, name, channel: 'omni', mappings: [] });
    const open = this.#openEntry();
    if (open) this.setEntryProfile(open.id, id);
  }

  renameProfile(id: string, name: string): string | null {
    if (isBuiltin(id)) return `the bundled profile « ${id} » can't be renamed`;
    const user = this.#user();
    if (!Object.hasOwn(user, id)) return `profile « ${id} » not found`;
    this.#storeProfile({ ...(user[id] as ControllerProfile), name });
    return null;
  }

  deleteProfile(id: string): string | null {
    if (isBuiltin(id)) return `the bundled profile « ${id} » can't be deleted`;
    const user = userProfiles(this.#user());
    if (!Object.hasOwn(user, id)) return `profile « ${id} » not found`;
    delete user[id];
    this.#store.setControllerProfiles(user as unknown as Record<string, StoredProfile>);
    this.#store.setControllerEntries(this.entries().map((e) => (e.profileId === id ? { ...e, profileId: DEFAULT_PROFILE } : e)));
    this.#resetReporters(DEFAULT_PROFILE);
    return null;
  }

  // --- the rows of the open entry's profile ---------------------------------------------------------

  /** The rows view of the open entry's profile, in profile order. */
  mappings(): MappingRowView[] {
    const entry = this.#openEntry();
    if (!entry) return [];
    const decks = this.#options.deckCount();
    return profileById(this.#user(), entry.profileId).mappings.map((row) => {
      const target = findTarget(row.target.param);
      const isDeck = target?.scope === 'deck';
      const isBank = row.target.param === 'system.bank';
      const bankAction = isBank && row.transform.mode === 'action';
      const slots = Array.from({ length: decks }, (_, i) => i + 1);
      return {
        id: row.id,
        sourceLabel: sourceLabel(row.source),
        targetLabel: target?.label ?? row.target.param,
        param: row.target.param,
        isDeck,
        isBank,
        deck: isDeck ? (row.target.deck ?? '{bank}') : bankAction ? (row.transform.payload?.bank ?? 0) + 1 : null,
        deckOptions: isDeck ? [...slots, '{bank}'] : bankAction ? slots : null,
        mode: pageMode(row),
        modeOptions: target ? modeOptions(target) : [pageMode(row)],
        curve: row.transform.mode === 'absolute' ? (row.transform.curve ?? target?.defaultCurve ?? 'linear') : null,
        feedback: row.feedback === true,
      };
    });
  }

  #editRows(edit: (rows: ControllerMapping[]) => ControllerMapping[]): void {
    const entry = this.#openEntry();
    if (!entry) return;
    const profile = profileById(this.#user(), entry.profileId);
    this.#storeProfile({ ...profile, mappings: edit(profile.mappings) });
  }

  addMappingRow(param: string, deck: number | '{bank}'): void {
    const target = findTarget(param);
    if (!target) return;
    this.#editRows((rows) => {
      let n = rows.length + 1;
      while (rows.some((r) => r.id === `row_${n}`)) n += 1;
      const mode = MODE_ORDER.find((m) => supportsMode(target, m)) ?? 'action';
      return [...rows, { id: `row_${n}`, target: target.scope === 'deck' ? { param, deck } : { param }, transform: freshTransform(mode, target) }];
    });
  }

  removeMappingRow(rowId: string): void {
    this.#editRows((rows) => rows.filter((r) => r.id !== rowId));
  }

  updateMappingRow(rowId: string, change: { param?: string; deck?: number | '{bank}'; mode?: PageMode; curve?: Curve; feedback?: boolean }): void {
    this.#editRows((rows) =>
      rows.map((row) => {
        if (row.id !== rowId) return row;
        const target = findTarget(change.param ?? row.target.param);
        if (!target) return row;
        const options = modeOptions(target);
        const targetChanged = change.param !== undefined && change.param !== row.target.param;
        const modeChanged = change.mode !== undefined && options.includes(change.mode);
        const next: ControllerMapping = { ...row };
        next.target = target.scope === 'deck' ? { param: target.id, deck: change.deck ?? row.target.deck ?? '{bank}' } : { param: target.id };
        if (targetChanged || modeChanged) {
          const wanted = modeChanged ? (change.mode as PageMode) : options.includes(pageMode(row)) ? pageMode(row) : (options[0] ?? 'action');
          const latch = wanted === 'latch' || wanted === 'trigger';
          const mode: MappingMode = latch ? (supportsMode(target, 'toggle') ? 'toggle' : 'action') : (wanted as MappingMode);
          const t = freshTransform(mode, target);
          if (wanted === 'latch') t.edge = 'both';
          if (wanted === 'trigger') t.edge = 'pulse';
          if (mode === 'absolute' && row.transform.mode === 'absolute' && row.transform.curve) t.curve = row.transform.curve;
          next.transform = t;
        } else if (change.curve !== undefined && row.transform.mode === 'absolute') {
          next.transform = { ...row.transform, curve: change.curve };
        }
        if (target.id === 'system.bank' && next.transform.mode === 'action') {
          const bank = typeof change.deck === 'number' ? change.deck - 1 : row.target.param === 'system.bank' ? (row.transform.payload?.bank ?? 0) : 0;
          next.transform = { ...next.transform, payload: { bank } };
          next.target = { param: target.id };
        }
        if (change.feedback === true) next.feedback = true;
        else if (change.feedback === false) delete next.feedback;
        return next;
      }),
    );
  }

  // --- the end -----------------------------------------------------------------------------------------

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#stopLearnTimers();
    if (this.#refreshTimer !== null) this.#clock.clearTimeout(this.#refreshTimer);
    if (this.#monitorTimer !== null) this.#clock.clearTimeout(this.#monitorTimer);
    this.#unsubscribeBytes?.();
    this.#unsubscribeEngine();
    this.#endDelivery();
    for (const id of [...this.#connected]) this.#disconnect(id);
    this.#access.dispose();
  }
}
