import { describe, expect, it, vi } from 'vitest';
import { BrowserLibraryPort, DesktopLibraryPort, type PortFs } from './ports';
import { sha256Hex } from './records';
import { Sha256 } from './sha256';
import type { RootRef } from './store';

const ROOT: RootRef = { kind: 'path', path: '/m' };

/** A folder tree in memory with links; `statFails` names paths whose status query fails. */
function tree(dirs: Record<string, string[] | null>, opts: { statFails?: (p: string) => boolean; links?: Record<string, string> } = {}) {
  const links = opts.links ?? {};
  const real = (p: string) => links[p] ?? p;
  const ids = new Map<string, number>();
  const fs: PortFs = {
    async readDir(path) {
      const names = dirs[real(path)];
      if (!names) throw new Error(`read directory ${path}: Permission denied (os error 13)`);
      return names.map((name) => {
        const child = `${path}/${name}`;
        const isDirectory = real(child) in dirs;
        return { name, isDirectory, isFile: !isDirectory };
      });
    },
    async stat(path) {
      if (opts.statFails?.(path)) throw new Error(`stat ${path}: Input/output error`);
      const target = real(path);
      if (!ids.has(target)) ids.set(target, ids.size + 1);
      return { size: path.length, dev: 1, ino: ids.get(target)! };
    },
    readFile: async () => new Uint8Array(),
    exists: async () => true,
    mkdir: async () => {},
    writeFile: async () => {},
    rename: async () => {},
    remove: async () => {},
  };
  return fs;
}

async function walk(port: DesktopLibraryPort, stopAfter = Infinity) {
  const seen: string[] = [];
  await port.walkAudio(ROOT, (rel) => {
    seen.push(rel);
    return seen.length < stopAfter;
  });
  return seen;
}

describe('the desktop walk', () => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});

  it('lists a folder’s audio files before its subfolders, skips hidden names and unreadable subfolders', async () => {
    const fs = tree({ '/m': ['a.mp3', 'x', '.morv', 'y', 'notes.txt', 'b.FLAC'], '/m/x': ['1.wav'], '/m/y': ['2.ogg', '.h.mp3'], '/m/.morv': ['z.mp3'] });
    expect(await walk(new DesktopLibraryPort('/m', fs))).toEqual(['a.mp3', 'b.FLAC', 'y/2.ogg', 'x/1.wav']);
    expect(await walk(new DesktopLibraryPort('/m/', tree({ '/m/': ['a.mp3'] })))).toEqual(['a.mp3']);
    const broken = tree({ '/m': ['a.mp3', 'locked'], '/m/locked': null });
    expect(await walk(new DesktopLibraryPort('/m', broken))).toEqual(['a.mp3']);
    await expect(walk(new DesktopLibraryPort('/nothing', broken))).rejects.toThrow('Permission denied');
    expect(await walk(new DesktopLibraryPort('/m', fs), 1)).toEqual(['a.mp3']);
  });

  it('visits a folder once when a link leads back to an ancestor', async () => {
    const fs = tree({ '/m': ['a.mp3', 'sub'], '/m/sub': ['b.mp3', 'loop'] }, { links: { '/m/sub/loop': '/m' } });
    expect(await walk(new DesktopLibraryPort('/m', fs))).toEqual(['a.mp3', 'sub/b.mp3']);
  });

  it('stops after 8 failed status queries in a row, and refuses a root where none could be read', async () => {
    const many = Array.from({ length: 1000 }, (_, i) => `${i}.mp3`);
    const dead = tree({ '/m': many }, { statFails: (p) => p.endsWith('.mp3') });
    await expect(walk(new DesktopLibraryPort('/m', dead))).rejects.toThrow(
      'walk: 8 consecutive stat failures — the volume appears unresponsive (replug it, then re-scan)',
    );
    const three = tree({ '/m': ['a.mp3', 'b.mp3', 'c.mp3'] }, { statFails: (p) => p.endsWith('.mp3') });
    await expect(walk(new DesktopLibraryPort('/m', three))).rejects.toThrow(
      "walk: 3 file(s) found but NONE could be stat'ed (a systemic fs failure — refusing to report an empty root)",
    );
    const one = tree({ '/m': ['a.mp3', 'b.mp3', 'c.mp3', 'd.mp3'] }, { statFails: (p) => !p.endsWith('d.mp3') && p.endsWith('.mp3') });
    expect(await walk(new DesktopLibraryPort('/m', one))).toEqual(['d.mp3']);
  });
});

describe('signing in the page', () => {
  it('the streamed digest equals the page’s digest at block edges', async () => {
    for (const n of [0, 1, 55, 56, 63, 64, 65, 1000, 200_003]) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 0xff);
      const sha = new Sha256();
      // Uneven chunks, as a stream delivers them.
      for (let at = 0; at < n; at += 1 + (at % 97)) sha.update(bytes.subarray(at, Math.min(n, at + 1 + (at % 97))));
      expect(sha.hex()).toBe(await sha256Hex(bytes));
    }
  });

  it('a snapshot root walks its audio files and signs them', async () => {
    const file = new File([new Uint8Array([1, 2, 3])], 'a.mp3');
    const port = new BrowserLibraryPort({ snapshot: [{ rel: 'x/a.mp3', file }, { rel: 'notes.txt', file: new File([], 'notes.txt') }] });
    const seen: string[] = [];
    await port.walkAudio(ROOT, (rel) => (seen.push(rel), true));
    expect(seen).toEqual(['x/a.mp3']);
    expect(await port.sign(ROOT, 'x/a.mp3')).toBe(await sha256Hex(new Uint8Array([1, 2, 3])));
    expect(await port.sign(ROOT, 'missing.mp3')).toBeNull();
    expect(await port.listSidecar()).toBeNull();
  });
});
