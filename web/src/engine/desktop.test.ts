import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type DragHandler = (e: { payload: { type: string; paths?: string[]; position?: { x: number; y: number } } }) => void;

const shell = vi.hoisted(() => ({
  handler: null as DragHandler | null,
  unlistened: 0,
  files: new Map<string, Uint8Array>(),
  reads: [] as [string, number | undefined, number | undefined][],
  /** Sizes the file's status reports instead of its own (a file that grows while it is read). */
  sizes: new Map<string, number>(),
  /** While set, reads wait here until the test answers them. */
  held: null as (() => void)[] | null,
}));

vi.mock('@morva/shell/webview', () => ({
  onDragDropEvent: async (handler: DragHandler) => {
    shell.handler = handler;
    return () => {
      shell.unlistened += 1;
      shell.handler = null;
    };
  },
}));

vi.mock('@morva/shell/fs', () => {
  const bytesOf = (path: string) => {
    const bytes = shell.files.get(path);
    if (!bytes) throw `read ${path}: No such file or directory`;
    return bytes;
  };
  return {
    // As the shell's read_file answers: the whole file, or the piece a range names.
    readFile: async (path: string, range: { offset?: number; length?: number } = {}) => {
      shell.reads.push([path, range.offset, range.length]);
      if (shell.held) await new Promise<void>((r) => shell.held!.push(r));
      const at = range.offset ?? 0;
      return bytesOf(path).slice(at, range.length === undefined ? undefined : at + range.length);
    },
    stat: async (path: string) => ({ size: shell.sizes.get(path) ?? bytesOf(path).byteLength }),
  };
});

import {
  READ_PIECE_BYTES,
  fileFromPath,
  isDesktop,
  pathOfFile,
  readFileFromPath,
  subscribeDesktopDrop,
  takeFileBytes,
} from './desktop';
import { type AssembledFile, type AssemblyMessage, assemblyWorker } from './file-bytes';

const flush = () => new Promise((r) => setTimeout(r, 0));
const same = (a: ArrayBuffer, b: Uint8Array) => Buffer.from(a).equals(b);

function enterShell(userAgent: string, ratio: number) {
  (window as unknown as { __MORVA_SHELL__: unknown }).__MORVA_SHELL__ = {};
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(userAgent);
  Object.defineProperty(window, 'devicePixelRatio', { value: ratio, configurable: true });
}

beforeEach(() => {
  shell.handler = null;
  shell.unlistened = 0;
  shell.files.clear();
  shell.sizes.clear();
  shell.held = null;
  shell.reads = [];
});

afterEach(() => {
  delete (window as unknown as { __MORVA_SHELL__?: unknown }).__MORVA_SHELL__;
  vi.restoreAllMocks();
});

describe('fileFromPath', () => {
  it.each([
    ['/music/Set.MP3', 'Set.MP3', 'audio/mpeg'],
    ['C:\\music\\take.flac', 'take.flac', 'audio/flac'],
    ['/music/a.b/track.aif', 'track.aif', 'audio/aiff'],
    ['/music/README', 'README', ''],
    ['/music/notes.txt', 'notes.txt', ''],
    ['/music/x.oga', 'x.oga', 'audio/ogg'],
  ])('%s is %s of type %j', (path, name, type) => {
    const file = fileFromPath(path, new Uint8Array([1, 2, 3]));
    expect([file.name, file.type, file.size]).toEqual([name, type, 3]);
    expect(pathOfFile(file)).toBe(path);
  });

  it('knows no path for other files', () => {
    expect(pathOfFile(new File([], 'x.wav'))).toBeUndefined();
  });
});

/**
 * The file bytes worker's answer in a stand-in for its thread: messages cross as they would, their
 * transferred buffers detached on the side that sent them.
 */
class AssemblyWorkerStandIn {
  onmessage: ((e: MessageEvent<AssembledFile>) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  private readonly answer = assemblyWorker((file) => {
    // Blobs cross as references to the same bytes.
    const crossed = { bytes: structuredClone(file.bytes, { transfer: [file.bytes] }), parts: file.parts };
    setTimeout(() => this.onmessage?.({ data: crossed } as MessageEvent<AssembledFile>), 0);
  });
  postMessage(message: AssemblyMessage, transfer: Transferable[] = []): void {
    const crossed = structuredClone(message, { transfer });
    setTimeout(() => this.answer(crossed), 0);
  }
  terminate(): void {}
}

/** A worker that fails as it starts, taking over the pieces sent meanwhile. */
class FailingWorkerStandIn extends AssemblyWorkerStandIn {
  override postMessage(message: AssemblyMessage, transfer: Transferable[] = []): void {
    structuredClone(message, { transfer });
    if (message.kind === 'start') setTimeout(() => this.onerror?.(new Event('error')), 0);
  }
}

describe.each([
  ['on the page', undefined],
  ['in the file bytes worker', AssemblyWorkerStandIn],
  ['on the page after the worker failed', FailingWorkerStandIn],
])('readFileFromPath, its bytes assembled %s', (_, worker) => {
  beforeEach(() => {
    vi.stubGlobal('Worker', worker);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each([
    ['an empty file', 0, 1],
    ['a small file', 5, 1],
    ['exactly one piece', READ_PIECE_BYTES, 2],
    ['two pieces and a half', 2.5 * READ_PIECE_BYTES, 3],
  ])('reads %s a piece at a time into the file and the bytes its decode takes', async (_, size, reads) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 7) % 251;
    shell.files.set('/m/long set.flac', bytes);
    const file = await readFileFromPath('/m/long set.flac');
    expect([file.name, file.type, file.size, pathOfFile(file)]).toEqual(['long set.flac', 'audio/flac', size, '/m/long set.flac']);
    // A failed worker's pieces are read once more.
    const times = worker === FailingWorkerStandIn ? 2 : 1;
    expect(shell.reads).toEqual(
      Array.from({ length: times * reads }, (_, k) => ['/m/long set.flac', (k % reads) * READ_PIECE_BYTES, READ_PIECE_BYTES]),
    );
    expect(same(await file.arrayBuffer(), bytes)).toBe(true);
    expect(same(takeFileBytes(file)!, bytes)).toBe(true);
    expect(takeFileBytes(file)).toBeNull();
  });

  it('asks for a piece only once the one before has come', async () => {
    const size = 3 * READ_PIECE_BYTES - 1;
    const bytes = new Uint8Array(size).map((_, i) => (i * 31) % 255);
    shell.files.set('/m/a.mp3', bytes);
    shell.held = [];
    const reading = readFileFromPath('/m/a.mp3');
    const reads = worker === FailingWorkerStandIn ? 6 : 3;
    while (shell.reads.length < reads || shell.held.length > 0) {
      await vi.waitFor(() => expect(shell.held!.length).toBeGreaterThan(0));
      await flush();
      expect(shell.held).toHaveLength(1);
      shell.held.pop()!();
    }
    const file = await reading;
    expect(shell.reads.slice(0, 3).map((r) => r[1])).toEqual([0, 1, 2].map((k) => k * READ_PIECE_BYTES));
    expect(same(await file.arrayBuffer(), bytes)).toBe(true);
    expect(same(takeFileBytes(file)!, bytes)).toBe(true);
  });

  it('keeps all of a file that grew after its size was read', async () => {
    // Grown by more than a piece: read on until a short piece.
    const bytes = new Uint8Array(2 * READ_PIECE_BYTES + 3).map((_, i) => i % 13);
    shell.files.set('/m/a.wav', bytes);
    shell.sizes.set('/m/a.wav', 2);
    const file = await readFileFromPath('/m/a.wav');
    expect(file.size).toBe(bytes.byteLength);
    expect(same(takeFileBytes(file)!, bytes)).toBe(true);
  });
});

describe('desktop drop', () => {
  it('subscribes nothing outside the shell', () => {
    expect(isDesktop()).toBe(false);
    const stop = subscribeDesktopDrop({ onDrop: () => {} });
    expect(shell.handler).toBeNull();
    stop();
  });

  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 2, [200, 150]],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', 2, [400, 300]],
    ['Mozilla/5.0 (X11; Linux x86_64)', 1, [400, 300]],
  ] as const)('with %s at pixel ratio %s a drop at (400, 300) lands at %j', async (ua, ratio, at) => {
    enterShell(ua, ratio);
    shell.files.set('/m/a.wav', new Uint8Array([1]));
    const drops: [string[], number, number][] = [];
    subscribeDesktopDrop({ onDrop: (files, x, y) => drops.push([files.map((f) => f.name), x, y]) });
    await flush();
    shell.handler!({ payload: { type: 'drop', paths: ['/m/a.wav'], position: { x: 400, y: 300 } } });
    await flush();
    expect(drops).toEqual([[['a.wav'], ...at]]);
  });

  it('reports hover and leave, skips unreadable files and ignores empty drops', async () => {
    enterShell('Linux', 2);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    shell.files.set('/m/a.wav', new Uint8Array([1]));
    shell.files.set('/m/c.mp3', new Uint8Array([1, 2]));
    const events: unknown[] = [];
    subscribeDesktopDrop({
      onHover: (x, y) => events.push(['hover', x, y]),
      onLeave: () => events.push(['leave']),
      onDrop: (files) => events.push(['drop', files.map((f) => [f.name, pathOfFile(f)])]),
    });
    await flush();
    shell.handler!({ payload: { type: 'enter', paths: ['/m/a.wav'], position: { x: 10, y: 20 } } });
    shell.handler!({ payload: { type: 'over', position: { x: 12, y: 22 } } });
    shell.handler!({ payload: { type: 'leave' } });
    shell.handler!({ payload: { type: 'drop', paths: [], position: { x: 0, y: 0 } } });
    shell.handler!({ payload: { type: 'drop', paths: ['/m/a.wav', '/m/b.wav', '/m/c.mp3'], position: { x: 0, y: 0 } } });
    shell.handler!({ payload: { type: 'drop', paths: ['/m/missing.wav'], position: { x: 0, y: 0 } } });
    await flush();
    expect(events).toEqual([
      ['hover', 5, 10],
      ['hover', 6, 11],
      ['leave'],
      ['drop', [['a.wav', '/m/a.wav'], ['c.mp3', '/m/c.mp3']]],
    ]);
    expect(warn).toHaveBeenCalledWith('desktop drop: could not read /m/b.wav', 'read /m/b.wav: No such file or directory');
  });

  it('stops listening, also when stopped before the subscription is in place', async () => {
    enterShell('Linux', 1);
    const stop = subscribeDesktopDrop({ onDrop: () => {} });
    stop();
    await flush();
    expect(shell.unlistened).toBe(1);
  });
});
