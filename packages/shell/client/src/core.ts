// The page side of the command bridge. The shell injects its global at document start; every
// module of this client goes through it, so the interface never speaks the wire itself.

/** One event as a listener receives it. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

/**
 * A channel argument: the native side streams messages to `onmessage` in send order. Its one
 * member is the application's channel marker, which only the bridge script reads.
 */
export type ChannelArg = Readonly<Record<string, number>>;

/** What the shell's bridge script defines as the page's global (see packages/shell/src/bridge.js). */
export interface ShellGlobal {
  readonly windowLabel: string;
  invoke(cmd: string, args: unknown): Promise<unknown>;
  /** `invoke` for a command whose answer is bytes, by the shell's quicker road for them. */
  invokeBytes(cmd: string, args: unknown): Promise<unknown>;
  invokeRaw(
    cmd: string,
    body: ArrayBuffer | Uint8Array,
    headers: Record<string, string>,
    options?: RawOptions,
  ): Promise<unknown>;
  send(cmd: string, args: unknown): void;
  listen(event: string, handler: (e: ShellEvent<unknown>) => void): number;
  unlisten(event: string, id: number): void;
  channel(handler: (message: unknown) => void): ChannelArg;
  closeChannel(channel: ChannelArg): void;
}

/** The page's side of the application's bridge names (the native side holds the same ones). */
export interface ShellNames {
  /** The page global the bridge script defines. */
  readonly global: string;
  /** The event that carries files dragged onto a window. */
  readonly dragDropEvent: string;
  /** The event that carries the failure of a one-way command (`send`). */
  readonly oneWayErrorEvent: string;
}

let names: ShellNames | undefined;

/**
 * Sets the application's names, before the first call into the shell. Until it is called the
 * page counts as outside the shell.
 */
export function configureShell(next: ShellNames): void {
  names = next;
}

/** The names `configureShell` set; throws when none are set. */
export function shellNames(): ShellNames {
  if (names === undefined) throw new Error('the shell client is used before configureShell');
  return names;
}

function shell(): ShellGlobal | undefined {
  if (typeof window === 'undefined' || names === undefined) return undefined;
  return (window as unknown as Record<string, ShellGlobal | undefined>)[names.global];
}

/** True inside the desktop shell: its global is present from the first script on. */
export function isDesktop(): boolean {
  return shell() !== undefined;
}

/** The shell's global, or a rejection that reads like a command error outside the shell. */
export function shellGlobal(): ShellGlobal {
  const g = shell();
  if (g === undefined) throw 'not running inside the desktop shell';
  return g;
}

/**
 * Invokes a command with one object of camelCase arguments. Resolves with its JSON reply (or the
 * bytes of a binary reply); rejects with the command's error string.
 */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shellGlobal().invoke(cmd, args)) as T;
}

/**
 * Invokes a command whose answer is bytes (a file's contents): as `invoke`, by the road the shell
 * carries bytes to the page on at the least cost to the page's thread.
 */
export async function invokeForBytes<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shellGlobal().invokeBytes(cmd, args)) as T;
}

/**
 * Sends a command one way, for commands whose answer the caller does not need (a parameter set, a
 * MIDI message): no request each, and the shell handles them in the order they were sent. A
 * failure arrives through `onOneWayError`. Throws when the arguments are over the 1 MiB a message
 * may hold, or outside the shell.
 */
export function send(cmd: string, args: Record<string, unknown> = {}): void {
  shellGlobal().send(cmd, args);
}

/** How a raw body crosses to the shell. */
export interface RawOptions {
  /**
   * A large body whose time to cross matters more than the wait of the commands sent meanwhile:
   * it goes in larger parts, several at a time (a command sent during it waits behind up to
   * 8 MiB instead of a quarter of one).
   */
  bulk?: boolean;
}

/** Invokes a command whose payload is raw bytes, with request headers beside it. */
export async function invokeRaw<T>(
  cmd: string,
  body: ArrayBuffer | Uint8Array,
  headers: Record<string, string> = {},
  options: RawOptions = {},
): Promise<T> {
  return (await shellGlobal().invokeRaw(cmd, body, headers, options)) as T;
}

/** A stream of messages from one native command (update download progress, for instance). */
export class Channel<T> {
  onmessage: (message: T) => void = () => {};
  private readonly arg: ChannelArg;

  constructor() {
    this.arg = shellGlobal().channel((m) => this.onmessage(m as T));
  }

  /** The value to put among a command's arguments. */
  toJSON(): ChannelArg {
    return this.arg;
  }

  /** Stops delivery; messages that arrive later are dropped. */
  close(): void {
    shellGlobal().closeChannel(this.arg);
  }
}

/** Invokes "plugin:<plugin>|<command>". */
export function invokePlugin<T>(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${command}`, args);
}
