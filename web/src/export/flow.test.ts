import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../engine/fake-shell';
import { createJobsRegistry, type JobsRegistry } from '../library/jobs';
import type { LibraryItem } from '../library/records';
import { ExportCancelled, exportCrateToUsb, FOREIGN_VOLUME } from './flow';
import { makeAnalysis, makeItem } from './test-tracks';
import type { ExportAnalysis } from './track';

let shell: FakeShell;
let jobs: JobsRegistry;
const roots = () => [{ id: 'root-1', label: 'm', backend: 'path' as const, path: '/music', lastUsedAt: 0 }];
const items = (n: number) =>
  Array.from({ length: n }, (_, i) =>
    makeItem({ id: `t${i}`, name: `T${i}`, locations: [{ rootId: 'root-1', relPath: `t${i}.mp3`, size: 1000, lastSeenAt: 0, missing: false }] }),
  );

beforeEach(() => {
  shell = installFakeShell();
  jobs = createJobsRegistry({ now: () => 0 });
  shell.answer('onelibrary_check', () => ({ db: 'absent' }));
  shell.answer('onelibrary_copy', (inv) => ({ finalTo: inv.args.to, copied: true, bytes: 1000 }));
  shell.answer('onelibrary_write_anlz', (inv) => ({ anlzFiles: (inv.args.anlz as unknown[]).length, anlzBytes: 1 }));
  shell.answer('onelibrary_write', () => ({ dbPath: '/v/PIONEER/rekordbox/exportLibrary.db', anlzFiles: 0, anlzBytes: 0, inserted: {} }));
});
afterEach(() => shell.uninstall());

const run = (list: readonly LibraryItem[], analysis: () => Promise<ExportAnalysis | null> = () => Promise.resolve(makeAnalysis())) =>
  exportCrateToUsb({ volumeRoot: '/v', crateId: 'all', crateName: 'Set' }, async () => list, analysis, {
    jobs,
    roots,
    now: () => Date.UTC(2026, 0, 2, 12),
    yieldToPage: () => Promise.resolve(),
  });

describe('exportCrateToUsb', () => {
  it('copies, sends the analysis files in groups of 30 and writes the database last', async () => {
    const result = await run(items(35));
    expect(result).toEqual({ exported: 35, skipped: 0, copied: 35, anlzFiles: 105, dbPath: '/v/PIONEER/rekordbox/exportLibrary.db' });
    const names = shell.names();
    expect(names[0]).toBe('onelibrary_check');
    expect(names.filter((n) => n === 'onelibrary_copy').length).toBe(35);
    const batches = shell.calls.filter((c) => c.cmd === 'onelibrary_write_anlz').map((c) => (c.args.anlz as unknown[]).length);
    expect(batches).toEqual([30, 30, 30, 15]);
    expect(names[names.length - 1]).toBe('onelibrary_write');
    const write = shell.calls[shell.calls.length - 1]!;
    expect(write.args.anlz).toEqual([]);
    expect((write.args.dump as { content: unknown[] }).content.length).toBe(35);
    const first = (shell.calls.find((c) => c.cmd === 'onelibrary_write_anlz')!.args.anlz as { rel_path: string; bytes: string }[])[0]!;
    expect(first.rel_path).toMatch(/^PIONEER\/USBANLZ\/P0[0-7][0-9A-F]\/[0-9A-F]{8}\/ANLZ0000\.DAT$/);
    expect(atob(first.bytes).slice(0, 4)).toBe('PMAI');
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'done', summary: '35 track(s) → /v/PIONEER/rekordbox/exportLibrary.db' });
    expect(jobs.log()[0]!.text).toContain('OneLibrary: 35 copied, 0 already there, 0 skipped');
  }, 30_000);

  it('refuses a foreign volume before copying anything', async () => {
    shell.answer('onelibrary_check', () => ({ db: 'foreign' }));
    await expect(run(items(2))).rejects.toThrow(FOREIGN_VOLUME);
    expect(shell.names()).toEqual(['onelibrary_check']);
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'error', summary: FOREIGN_VOLUME });
    expect(FOREIGN_VOLUME).not.toContain('spec');
  });

  it('ends without exportable tracks', async () => {
    await expect(run(items(3), () => Promise.resolve(null))).rejects.toThrow('no exportable track');
    expect(jobs.finished()[0]!.summary).toBe('no exportable track (needs a cached analysis + the file on this disk)');
    expect(shell.names()).toEqual(['onelibrary_check']);
  });

  it('reports copy notes at 1, 6, 11 and 12 of 12, and a size that changed', async () => {
    const notes: string[] = [];
    const registry = jobs;
    jobs = { ...registry, updateJob: (id, u) => (u.note && notes.push(u.note), registry.updateJob(id, u)) };
    shell.answer('onelibrary_copy', (inv) => ({ finalTo: inv.args.to, copied: false, bytes: 999 }));
    await run(items(12));
    expect(notes.filter((n) => n.startsWith('copying'))).toEqual(['copying 1/12…', 'copying 6/12…', 'copying 11/12…', 'copying 12/12…']);
    expect(notes.filter((n) => n.startsWith('rendering '))).toEqual(['rendering 12 track(s)…', 'rendering 10/12…']);
    const log = registry.log().map((l) => l.text);
    expect(log.some((t) => t.includes('OneLibrary: "T0" — file size changed since the analysis (1000 → 999); re-analyze before the gig'))).toBe(true);
    expect(log[0]).toContain('OneLibrary: 0 copied, 12 already there, 0 skipped');
  }, 30_000);

  it('cancels before the next copy and keeps what was copied', async () => {
    let copies = 0;
    shell.answer('onelibrary_copy', (inv) => {
      if (++copies === 4) jobs.cancelJob(jobs.running()[0]!.id);
      return { finalTo: inv.args.to, copied: true, bytes: 1000 };
    });
    const err = await run(items(10)).catch((e) => e);
    expect(err).toBeInstanceOf(ExportCancelled);
    expect(err.message).toBe('cancelled at 4/10');
    expect(copies).toBe(4);
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'cancelled', summary: 'cancelled at 4/10' });
  });

  it('passes a native failure on as the job failure, and runs one export per volume', async () => {
    shell.answer('onelibrary_write', () => Promise.reject('export task: boom'));
    await expect(run(items(1))).rejects.toThrow('export task: boom');
    expect(jobs.finished()[0]).toMatchObject({ outcome: 'error', summary: 'export task: boom' });
    let release = () => {};
    shell.answer('onelibrary_check', () => new Promise((r) => (release = () => r({ db: 'absent' }))));
    const first = run(items(1));
    await expect(run(items(1))).rejects.toThrow('another export to /v is running');
    release();
    shell.answer('onelibrary_write', () => ({ dbPath: 'x', anlzFiles: 0 }));
    await expect(first).resolves.toMatchObject({ exported: 1 });
  });
});
