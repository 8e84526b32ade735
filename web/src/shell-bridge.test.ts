// The shell's bridge script, run over a recording fetch that keeps parts the way the shell does:
// how a large body is cut, that its parts go one at a time, and that the command itself goes last.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

const source = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../packages/shell/src/bridge.js'), 'utf8');
const NAMES = {
  global: '__TEST_SHELL__',
  ipcPath: '/ipc/',
  messageHandler: '',
  headerPrefix: 'x-t-',
  channelKey: '__c',
};
const PART_BYTES = 256 << 10;
const PART_UNITS = 256 << 10;

type Body = string | Uint8Array;
interface Request {
  command: string;
  headers: Record<string, string>;
  body: Body;
  inFlight: number; // requests under way when this one went, itself included
  task: number; // the turn of the event loop it went in
}
interface Bridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  invokeRaw(cmd: string, body: Uint8Array, headers: Record<string, string>, options?: { bulk?: boolean }): Promise<unknown>;
}

// A shell that answers each request after a few turns of the event loop (none: at once, in the
// same task; a function of the request: that many), keeps parts in the order they came, each at
// its offset when it names one, and joins them in front of the last one's body, as the native
// side does. Requests due at one of its turns are answered in the same task, as the page may take
// in several replies at once; its turns and the bridge's timers count the page's tasks.
function fakeShell(refuse?: (r: Request) => boolean, turnsToAnswer: number | ((r: Request, turn: number) => number) = 3) {
  let task = 0;
  const timer = (run: () => void, ms?: number) => setTimeout(() => (task++, run()), ms);
  let turns = 0;
  let nextTurn: Promise<void> | undefined;
  const turn = () => (nextTurn ??= new Promise<void>((resolve) => timer(() => ((nextTurn = undefined), turns++, resolve()), 0)));
  const requests: Request[] = [];
  const kept = new Map<string, { at: number; body: Body }[]>();
  let open = 0;
  let joined: Body | undefined;
  const answer = (status: number, value: unknown) => ({
    status,
    headers: { get: () => 'application/json' },
    text: async () => JSON.stringify(value),
  });
  const fetch = async (url: string, init: { headers: Record<string, string>; body: Body }) => {
    const command = decodeURIComponent(url.slice(NAMES.ipcPath.length));
    const r: Request = { command, headers: init.headers, body: init.body, inFlight: ++open, task };
    requests.push(r);
    const wait = typeof turnsToAnswer === 'number' ? turnsToAnswer : turnsToAnswer(r, turns);
    for (let t = 0; t < wait; t++) await turn();
    open--;
    if (refuse?.(r)) return answer(400, 'refused');
    const part = r.headers['x-t-body-part'];
    const at = (list: { at: number; body: Body }[]) => Number(r.headers['x-t-body-at'] ?? list.reduce((n, p) => n + size(p.body), 0));
    if (part !== undefined) {
      if (!kept.has(part)) kept.set(part, []);
      const list = kept.get(part)!;
      list.push({ at: at(list), body: r.body });
      return answer(200, null);
    }
    const parts = r.headers['x-t-body-parts'];
    const list = parts === undefined ? [] : [...kept.get(parts)!];
    list.push({ at: at(list), body: r.body });
    list.sort((a, b) => a.at - b.at);
    let end = 0;
    for (const p of list) {
      if (p.at !== end) return answer(400, 'gap');
      end += size(p.body);
    }
    const pieces = list.map((p) => p.body);
    joined =
      typeof r.body === 'string'
        ? pieces.join('')
        : pieces.reduce<Uint8Array>((all, p) => {
            const next = new Uint8Array(all.length + (p as Uint8Array).length);
            next.set(all);
            next.set(p as Uint8Array, all.length);
            return next;
          }, new Uint8Array(0));
    return answer(200, 'done');
  };
  const window: Record<string, unknown> = {};
  (new Function('window', 'fetch', 'setTimeout', `return (${source}\n)`)(window, fetch, timer) as (names: typeof NAMES) => void)(NAMES);
  return { bridge: window[NAMES.global] as Bridge, requests, joined: () => joined, open: () => open };
}

const bytes = (n: number) => {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = (i * 7) & 255;
  return b;
};
const size = (b: Body) => (typeof b === 'string' ? b.length : b.length);

describe('bridge bodies in parts', () => {
  it.each([
    ['one byte', 1, 1],
    ['exactly a part', PART_BYTES, 1],
    ['a part and a byte', PART_BYTES + 1, 2],
    ['3.5 MiB and 5 bytes', 3.5 * (1 << 20) + 5, 15],
  ])('raw body of %s: %i bytes in %i requests, one at a time, joined whole', async (_name, n, count) => {
    const shell = fakeShell();
    const body = bytes(n);
    await expect(shell.bridge.invokeRaw('sink', body, { 'x-app': 'kept' })).resolves.toBe('done');
    const { requests } = shell;
    expect(requests.length).toBe(count);
    expect(Math.max(...requests.map((r) => size(r.body)))).toBeLessThanOrEqual(PART_BYTES);
    expect(Math.max(...requests.map((r) => r.inFlight))).toBe(1); // each part was kept before the next went
    const last = requests[requests.length - 1]!;
    expect(last.headers['x-app']).toBe('kept');
    expect(requests.slice(0, -1).every((r) => r.headers['x-app'] === undefined)).toBe(true);
    expect(Buffer.from(shell.joined() as Uint8Array).equals(Buffer.from(body))).toBe(true);
  });

  it('writes large arguments as JSON parts of about a part of UTF-16 units, joined into their JSON', async () => {
    const shell = fakeShell();
    const args = { text: 'é → ü 🎛 '.repeat(60000), rows: Array.from({ length: 30000 }, (_, i) => ({ i })) };
    await shell.bridge.invoke('echo', args);
    expect(shell.requests.length).toBeGreaterThan(2);
    // A part closes once it reaches a part's units, so it runs over by at most one piece.
    expect(Math.max(...shell.requests.map((r) => size(r.body)))).toBeLessThanOrEqual(PART_UNITS * 1.75);
    expect(shell.requests.length).toBe(Math.ceil(JSON.stringify(args).length / PART_UNITS));
    expect(Math.max(...shell.requests.map((r) => r.inFlight))).toBe(1);
    expect(shell.joined()).toBe(JSON.stringify(args));
  });

  it('answers the error of a refused part and never sends the command', async () => {
    let parts = 0;
    const shell = fakeShell((r) => r.headers['x-t-body-part'] !== undefined && ++parts === 4);
    await expect(shell.bridge.invokeRaw('sink', bytes(3 * (1 << 20)), {})).rejects.toBe('refused');
    expect(shell.requests.length).toBe(4); // nothing after the refused part
    expect(shell.requests.every((r) => r.headers['x-t-body-parts'] === undefined)).toBe(true);
    expect(shell.joined()).toBeUndefined();
  });

  // The page's thread is shared with timers, input and the replies of other commands: a large
  // argument is written a piece per task, and the next part while the current one crosses.
  const rows = (n: number, seen: number[], shell: { open: () => number }) =>
    Array.from({ length: n }, (_, i) => ({ toJSON: () => (seen.push(shell.open()), { i, pad: 'p'.repeat(40) }) }));
  it.each([
    ['a long string', () => ({ text: 'a\u0001"\\'.repeat(200000) + 'é'.repeat(300000) })],
    ['a long string without escapes', () => ({ text: 'x'.repeat(1 << 21) })],
    ['many members', () => ({ rows: Array.from({ length: 60000 }, (_, i) => ({ i, name: 'row ' + i })) })],
    ['bytes', () => ({ bytes: bytes(400000) })],
  ])('writes %s in turns of the event loop, joined into its JSON', async (_name, make) => {
    const shell = fakeShell(undefined, 0);
    const args = make();
    let turns = 0;
    let partsWhenTurned = -1;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      if (turns++ === 0) partsWhenTurned = shell.requests.length;
      if (turns < 1000) channel.port2.postMessage(0);
      else channel.port1.close();
    };
    channel.port2.postMessage(0);
    await shell.bridge.invoke('echo', args);
    channel.port1.close();
    const expected = JSON.stringify(args, (_k, v) => (v instanceof Uint8Array ? Array.from(v) : v));
    expect(shell.joined()).toBe(expected);
    expect(shell.requests.length).toBeGreaterThan(2);
    // A task posted before the call ran before its body was over (the shell here answers at once).
    expect(partsWhenTurned).toBeLessThan(shell.requests.length);
    expect(turns).toBeGreaterThan(shell.requests.length);
  });

  // A bulk body: parts of 2 MiB, four under way, answered in any order, the command last.
  const BULK_PART = 2 << 20;
  it.each([
    ['a bulk part and a byte', BULK_PART + 1, 2],
    ['19 MiB', 9.5 * BULK_PART, 10],
  ])('bulk raw body of %s: %i bytes in %i requests, joined whole', async (_name, n, count) => {
    // Every third part takes longer to answer, so later parts are kept before it.
    const shell = fakeShell(undefined, (r) => (Number(r.headers['x-t-body-at'] ?? 0) / BULK_PART) % 3 === 0 ? 9 : 2);
    const body = bytes(n);
    await expect(shell.bridge.invokeRaw('sink', body, { 'x-app': 'kept' }, { bulk: true })).resolves.toBe('done');
    const { requests } = shell;
    expect(requests.length).toBe(count);
    expect(Math.max(...requests.map((r) => size(r.body)))).toBeLessThanOrEqual(BULK_PART);
    expect(Math.max(...requests.map((r) => r.inFlight))).toBe(Math.min(4, Math.max(1, count - 1)));
    const last = requests[requests.length - 1]!;
    expect(last.inFlight).toBe(1); // every other part was kept before the command went
    expect(last.headers['x-app']).toBe('kept');
    expect(requests.slice(0, -1).every((r) => r.headers['x-app'] === undefined)).toBe(true);
    expect(Buffer.from(shell.joined() as Uint8Array).equals(Buffer.from(body))).toBe(true);
  });

  it('starts the parts of a bulk body a task apart, also when their replies come in one task', async () => {
    // WebKit copies a body on the page's thread as its request starts: two parts started in one
    // task would copy 4 MiB in it. This shell answers every eighth turn only.
    const shell = fakeShell(undefined, (_r, turn) => 8 - (turn % 8));
    const body = bytes(9.5 * BULK_PART);
    await expect(shell.bridge.invokeRaw('sink', body, {}, { bulk: true })).resolves.toBe('done');
    const { requests } = shell;
    expect(Math.max(...requests.map((r) => r.inFlight))).toBe(4);
    expect(new Set(requests.map((r) => r.task)).size).toBe(requests.length);
    expect(Buffer.from(shell.joined() as Uint8Array).equals(Buffer.from(body))).toBe(true);
  });

  it('answers the error of a refused bulk part, sends no further part and never the command', async () => {
    const shell = fakeShell((r) => r.headers['x-t-body-at'] === String(2 * BULK_PART));
    await expect(shell.bridge.invokeRaw('sink', bytes(12 * BULK_PART), {}, { bulk: true })).rejects.toBe('refused');
    // The four under way when the refusal came, and none after it.
    expect(shell.requests.length).toBeLessThanOrEqual(4 + 3);
    expect(shell.requests.every((r) => r.headers['x-t-body-parts'] === undefined)).toBe(true);
    expect(shell.joined()).toBeUndefined();
  });

  it('writes the part after the next while a part crosses, one part in flight at a time', async () => {
    const seen: number[] = [];
    const shell = fakeShell();
    const args = { rows: [] as unknown[] };
    args.rows = rows(40000, seen, shell);
    await shell.bridge.invoke('echo', args);
    expect(shell.requests.length).toBeGreaterThan(4);
    expect(Math.max(...shell.requests.map((r) => r.inFlight))).toBe(1);
    // Most of the rows were written while a part was under way.
    expect(seen.filter((open) => open === 1).length).toBeGreaterThan(seen.length / 2);
    expect(shell.joined()).toBe(JSON.stringify(args));
  });
});

describe('commands whose answer is bytes', () => {
  type Answer = { bytes?: string; json?: string; error?: string } | Error | undefined;
  // A bridge whose shell has a reply handler answering each message with `answer`, beside the
  // recording fetch of ordinary commands. Node has no `Uint8Array.fromBase64`: the page's is
  // stood in for while the bridge is made and called.
  function replyShell(answer: Answer, names: Partial<typeof NAMES> & { replyHandler?: string } = { replyHandler: 'reply' }) {
    const messages: string[] = [];
    const fetched: string[] = [];
    const handlers = {
      reply: {
        postMessage: async (m: string) => {
          messages.push(m);
          if (answer instanceof Error) throw answer;
          return answer;
        },
      },
    };
    const fetch = async (url: string) => {
      fetched.push(decodeURIComponent(url.slice(NAMES.ipcPath.length)));
      return { status: 200, headers: { get: () => 'application/json' }, text: async () => '"by request"' };
    };
    const window: Record<string, unknown> = { webkit: { messageHandlers: handlers } };
    (new Function('window', 'fetch', `return (${source}\n)`)(window, fetch) as (n: unknown) => void)({ ...NAMES, ...names });
    const bridge = window[NAMES.global] as { invokeBytes(cmd: string, args: unknown): Promise<unknown> };
    return { bridge, messages, fetched };
  }
  const fromBase64 = (s: string) => new Uint8Array(Buffer.from(s, 'base64'));
  const U8 = Uint8Array as unknown as { fromBase64?: typeof fromBase64 };
  beforeEach(() => {
    U8.fromBase64 = fromBase64;
  });
  afterEach(() => {
    delete U8.fromBase64;
  });

  it.each([
    ['bytes, as a buffer of their own', { bytes: Buffer.from([0, 1, 254, 255]).toString('base64') }, [0, 1, 254, 255]],
    ['an empty piece', { bytes: '' }, []],
    ['JSON, parsed', { json: '{"size":3}' }, { size: 3 }],
  ])('answers %s through the message reply', async (_name, answer, expected) => {
    const shell = replyShell(answer);
    const value = await shell.bridge.invokeBytes('plugin:fs|read_file', { path: '/a/日本.mp3', offset: 0 });
    expect(value instanceof ArrayBuffer ? Array.from(new Uint8Array(value)) : value).toEqual(expected);
    expect(shell.messages).toEqual(['plugin:fs|read_file\n{"path":"/a/日本.mp3","offset":0}']);
    expect(shell.fetched).toEqual([]);
  });

  it.each([
    ["the command's error", { error: 'failed to open file' }, 'failed to open file'],
    ['a failed message', new Error('page gone'), 'IPC request failed: Error: page gone'],
    ['no answer', undefined, 'IPC request failed: no answer'],
  ])('throws %s as a string, as an invoked command does', async (_name, answer, thrown) => {
    await expect(replyShell(answer).bridge.invokeBytes('read', {})).rejects.toBe(thrown);
  });

  it.each([
    ['arguments that may pass what a message holds', { replyHandler: 'reply' }, { pad: 'x'.repeat(9000) }],
    ['no reply handler', { replyHandler: '' }, {}],
  ])('sends a command by request with %s', async (_name, names, args) => {
    const shell = replyShell({ bytes: '' }, names);
    await expect(shell.bridge.invokeBytes('read', args)).resolves.toBe('by request');
    expect(shell.messages).toEqual([]);
    expect(shell.fetched).toEqual(['read']);
  });

  it('sends a command by request where the page cannot read base64', async () => {
    delete U8.fromBase64;
    const shell = replyShell({ bytes: '' });
    await expect(shell.bridge.invokeBytes('read', {})).resolves.toBe('by request');
    expect(shell.messages).toEqual([]);
  });
});
