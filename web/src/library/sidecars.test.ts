import { describe, expect, it } from 'vitest';
import { emptyMarkers, type LibraryItem } from './records';
import {
  acquireLease,
  ensureRootManifest,
  indentedJson,
  ITEM_FILE_LIMIT,
  parseItemSidecar,
  readRootSidecars,
  releaseLease,
  renewLease,
  writeItemSidecar,
} from './sidecars';
import { MemoryPort } from './test-port';

const SIG = '0123456789abcdef';
const NAME = `${SIG}.json`;

function item(over: Record<string, unknown> = {}): Record<string, unknown> {
  const base: LibraryItem = {
    id: 'item-1',
    kind: 'track',
    signature: { algo: 'sha256-64', value: SIG },
    size: 10,
    locations: [{ relPath: 'a/b.mp3', rootId: 'root-1', size: 10, lastSeenAt: 1, missing: false }],
    name: 'B',
    duration: 0,
    overrides: {},
    markers: emptyMarkers(),
    rating: 0,
    color: null,
    notes: '',
    dateAdded: 1,
    dateModified: 1,
  };
  return { ...base, ...over };
}

const bytes = (v: unknown) => new TextEncoder().encode(typeof v === 'string' ? v : JSON.stringify(v));
const loc = (relPath: unknown, rootId: unknown = 'root-1') => [{ relPath, rootId, size: 1, lastSeenAt: 1, missing: false }];
const marker = (m: Record<string, unknown>) => [{ time: 1, loop: null, ...m }];

describe('parseItemSidecar', () => {
  it('accepts a whole item and keeps it unchanged', () => {
    const v = item({ markers: [null, { time: 2, loop: { start: 1, end: 3 }, color: 16, label: 'Drop' }], color: 'no-such-colour' });
    expect(parseItemSidecar(NAME, bytes(v))).toEqual(v);
  });

  it.each([
    ['name differs from the signature', { signature: { algo: 'sha256-64', value: 'fedcba9876543210' } }],
    ['marker without loop', { markers: [{ time: 1 }] }],
    ['marker colour 0', { markers: marker({ color: 0 }) }],
    ['marker colour 17', { markers: marker({ color: 17 }) }],
    ['label of 257 characters', { markers: marker({ label: 'x'.repeat(257) }) }],
    ['label with a line break', { markers: marker({ label: 'a\nb' }) }],
    ['nine markers', { markers: Array(9).fill(null) }],
    ['rating 2.5', { rating: 2.5 }],
    ['rating as text', { rating: '3' }],
    ['empty name', { name: '' }],
    ['no id', { id: '' }],
    // Traversal and foreign paths: a location must stay below its root.
    ['parent segment', { locations: loc('../../.ssh/id_rsa') }],
    ['inner parent segment', { locations: loc('a/../../b.mp3') }],
    ['dot segment', { locations: loc('./b.mp3') }],
    ['absolute path', { locations: loc('/etc/passwd') }],
    ['backslash', { locations: loc('a\\..\\b.mp3') }],
    ['empty segment', { locations: loc('a//b.mp3') }],
    ['NUL', { locations: loc('a\u0000.mp3') }],
    ['control character', { locations: loc('a\u001b.mp3') }],
    ['root id with a slash', { locations: loc('b.mp3', '../other') }],
    // Overrides of the wrong types.
    ['bpm as text', { overrides: { bpm: '120' } }],
    ['negative bpm', { overrides: { bpm: -1 } }],
    ['grid of texts', { overrides: { grid: ['1'] } }],
    ['key root 12', { overrides: { key: { root: 12, minor: false } } }],
    ['downbeat shift 4', { overrides: { downbeatShift: 4 } }],
    ['cue as null', { overrides: { cue: null } }],
    ['artist as number', { artist: 7 }],
  ])('rejects %s', (_what, over) => {
    expect(parseItemSidecar(NAME, bytes(item(over)))).toBeNull();
  });

  it.each(['__proto__', 'constructor', 'prototype'])('rejects a %s key at any depth', (key) => {
    const text = JSON.stringify(item()).replace('"overrides":{}', `"overrides":{"${key}":{"polluted":true}}`);
    expect(parseItemSidecar(NAME, bytes(text))).toBeNull();
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });

  it('rejects a file over 4 MiB and bytes that are not UTF-8 JSON', () => {
    const big = JSON.stringify(item({ notes: 'x'.repeat(ITEM_FILE_LIMIT) }));
    expect(parseItemSidecar(NAME, bytes(big))).toBeNull();
    expect(parseItemSidecar(NAME, new Uint8Array([0xff, 0xfe]))).toBeNull();
    expect(parseItemSidecar('not-an-item.json', bytes(item()))).toBeNull();
  });
});

describe('readRootSidecars', () => {
  it('sorts the folder into manifest, items and errors and deletes temporary files', async () => {
    const port = new MemoryPort();
    port.sidecar!.set('root.json', indentedJson({ format: 'morv-v1', rootId: 'root-1', createdAt: 5 }));
    port.sidecar!.set('lock.json', bytes({ identity: 'x', startedAt: 1 }));
    port.sidecar!.set(NAME, indentedJson(item()));
    port.sidecar!.set('fedcba9876543210.json', bytes('{"id":'));
    port.sidecar!.set('00000000000000aa.json.tmp-abc123', bytes('partial'));
    port.sidecar!.set('00000000000000bb.json', new Uint8Array(ITEM_FILE_LIMIT + 1));
    port.sidecar!.set('notes.txt', bytes('ignored'));
    let gates = 0;
    const out = await readRootSidecars(port, '/r', async () => void gates++);
    expect(out.manifest).toEqual({ format: 'morv-v1', rootId: 'root-1', createdAt: 5 });
    expect(out.items.map((i) => i.id)).toEqual(['item-1']);
    expect(out.errors).toEqual([
      'fedcba9876543210.json: corrupt entry (skipped — rebuilt by the next scan)',
      '00000000000000bb.json: unreadable',
    ]);
    expect(out.unknownFormat).toBe(false);
    expect(port.sidecar!.has('00000000000000aa.json.tmp-abc123')).toBe(false);
    expect(gates).toBe(3);
  });

  it.each([
    ['another format', bytes({ format: 'morv-v2', rootId: 'r', createdAt: 1 })],
    ['over 64 KiB', bytes({ format: 'morv-v1', rootId: 'r', createdAt: 1, pad: 'x'.repeat(70_000) })],
    ['prototype key', bytes('{"format":"morv-v1","rootId":"r","createdAt":1,"__proto__":{}}')],
  ])('a manifest of %s is an unknown format', async (_what, b) => {
    const port = new MemoryPort();
    port.sidecar!.set('root.json', b);
    const out = await readRootSidecars(port, '/r');
    expect(out).toEqual({ manifest: null, items: [], errors: ['root.json: unknown format'], unknownFormat: true });
  });

  it('a folder that cannot be listed reads as empty, and the manifest is written once', async () => {
    const port = new MemoryPort();
    port.sidecar = null;
    expect(await readRootSidecars(port, '/r')).toEqual({ manifest: null, items: [], errors: [], unknownFormat: false });
    expect(await ensureRootManifest(port, '/r', 'root-1', 7)).toBe(false);
    port.sidecar = new Map();
    expect(await ensureRootManifest(port, '/r', 'root-1', 7)).toBe(true);
    expect(new TextDecoder().decode(port.sidecar.get('root.json'))).toBe(
      '{\n  "format": "morv-v1",\n  "rootId": "root-1",\n  "createdAt": 7\n}\n',
    );
    expect(await ensureRootManifest(port, '/r', 'root-2', 8)).toBe(true);
    expect(port.reads.sidecarWrites).toBe(1);
    expect(await writeItemSidecar(port, '/r', { ...(item() as unknown as LibraryItem), signature: null })).toBe(false);
  });
});

describe('the lease', () => {
  const lock = (port: MemoryPort) => port.sidecarJson('lock.json');

  it('another identity holds it for 300 s, then it is taken over', async () => {
    const port = new MemoryPort();
    expect(await acquireLease(port, '/r', 'a', 0)).toBe('granted');
    expect(await acquireLease(port, '/r', 'b', 299_999)).toBe('foreign');
    expect(await acquireLease(port, '/r', 'b', 300_000)).toBe('granted');
    expect(lock(port)).toEqual({ identity: 'b', startedAt: 300_000 });
    expect(new TextDecoder().decode(port.sidecar!.get('lock.json'))).toBe('{"identity":"b","startedAt":300000}\n');
  });

  it('re-acquiring our own fresh lease writes nothing', async () => {
    const port = new MemoryPort();
    await acquireLease(port, '/r', 'a', 0);
    const writes = port.reads.sidecarWrites;
    expect(await acquireLease(port, '/r', 'a', 299_999)).toBe('granted');
    expect(port.reads.sidecarWrites).toBe(writes);
  });

  it('renewal rewrites ours after 120 s and yields to a fresh foreign lease', async () => {
    const port = new MemoryPort();
    await acquireLease(port, '/r', 'a', 0);
    expect(await renewLease(port, '/r', 'a', 0, 119_999)).toBe('granted');
    expect(lock(port)).toEqual({ identity: 'a', startedAt: 0 });
    expect(await renewLease(port, '/r', 'a', 0, 120_000)).toBe('granted');
    expect(lock(port)).toEqual({ identity: 'a', startedAt: 120_000 });
    // Another copy took the root over meanwhile (ours had lapsed on its clock).
    port.sidecar!.set('lock.json', bytes({ identity: 'b', startedAt: 400_000 }));
    expect(await renewLease(port, '/r', 'a', 120_000, 500_000)).toBe('foreign');
    port.failWrites = true;
    expect(await renewLease(port, '/r', 'a', 120_000, 800_000)).toBe('write-failed');
  });

  it('release deletes only our own lease', async () => {
    const port = new MemoryPort();
    await acquireLease(port, '/r', 'a', 0);
    expect(await releaseLease(port, '/r', 'b')).toBe(false);
    expect(await releaseLease(port, '/r', 'a')).toBe(true);
    expect(port.sidecar!.has('lock.json')).toBe(false);
  });
});
