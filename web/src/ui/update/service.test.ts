import { describe, expect, it, vi } from 'vitest';
import type { DownloadEvent } from '@morva/shell/updater';
import { UPDATED_FROM_KEY } from '../dialogs/release-notes';
import { createUpdateService, readIgnored, IGNORED_KEY, type FoundUpdate, type UpdateDeps } from './service';

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

function release(version: string, download: (on: (e: DownloadEvent) => void) => Promise<void> = async () => {}): FoundUpdate {
  return { version, date: '2026-12-01', body: 'fixes', downloadAndInstall: download };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function service(over: Partial<UpdateDeps> = {}) {
  const storage = memoryStorage();
  const lines: string[] = [];
  const calls: string[] = [];
  const deps: UpdateDeps = {
    desktop: () => true,
    getVersion: async () => {
      calls.push('version');
      return '0.5.0';
    },
    check: async () => {
      calls.push('check');
      return null;
    },
    relaunch: async () => void calls.push('relaunch'),
    storage: () => storage,
    logActivity: (l) => lines.push(l),
    ...over,
  };
  return { s: createUpdateService(deps), storage, lines, calls };
}

describe('update service', () => {
  it('stays disabled in a browser and issues no command', async () => {
    const { s, calls } = service({ desktop: () => false });
    s.startUpdateService(true);
    s.checkForUpdate('manual');
    s.downloadUpdate();
    await settle();
    expect(s.state()).toBe('disabled');
    expect(calls).toEqual([]);
  });

  it('with the automatic check off is idle after start and only asks the version', async () => {
    const { s, calls } = service();
    s.startUpdateService(false);
    await settle();
    expect(s.state()).toBe('idle');
    expect(s.appVersion()).toBe('0.5.0');
    expect(calls).toEqual(['version']);
  });

  it.each([
    ['auto', [], '0.6.0'],
    ['auto', ['0.6.0'], null],
    ['manual', [], null],
  ] as const)('a %s check with ignored %j prompts for %s', async (mode, ignored, prompt) => {
    const { s, storage, lines } = service({ check: async () => release('0.6.0') });
    storage.setItem(IGNORED_KEY, JSON.stringify(ignored));
    s.checkForUpdate(mode);
    await settle();
    expect(s.state()).toBe('available');
    expect(s.info()).toEqual({ version: '0.6.0', date: '2026-12-01', notes: 'fixes' });
    expect(s.promptVersion()).toBe(prompt);
    expect(lines).toEqual(['⬇ update available: v0.6.0']);
  });

  it('a failed check is an error that keeps the info', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    let fail = false;
    const { s } = service({
      check: async () => {
        if (fail) throw new Error('offline');
        return release('0.6.0');
      },
    });
    s.checkForUpdate();
    await settle();
    fail = true;
    s.checkForUpdate();
    await settle();
    expect(s.state()).toBe('error');
    expect(s.info()?.version).toBe('0.6.0');
    expect(warn).toHaveBeenCalledWith('updater: check failed', expect.any(Error));
    warn.mockRestore();
  });

  it('reports progress by the announced length and 0 % without one', async () => {
    for (const length of [1000, null]) {
      let emit: (e: DownloadEvent) => void = () => {};
      let finish: () => void = () => {};
      const { s, lines } = service({
        check: async () =>
          release('0.6.0', (on) => {
            emit = on;
            return new Promise<void>((r) => (finish = r));
          }),
      });
      s.checkForUpdate();
      await settle();
      s.downloadUpdate();
      s.downloadUpdate();
      await settle();
      expect(s.state()).toBe('downloading');
      emit({ event: 'Started', data: { contentLength: length } });
      emit({ event: 'Progress', data: { chunkLength: 250 } });
      expect(s.progress()).toBe(length ? 0.25 : 0);
      emit({ event: 'Progress', data: { chunkLength: 2000 } });
      expect(s.progress()).toBe(length ? 1 : 0);
      finish();
      await settle();
      expect(s.state()).toBe('downloaded');
      expect(s.progress()).toBeNull();
      expect(lines.at(-1)).toBe('⬇ update v0.6.0 installed — awaiting relaunch');
    }
  });

  it('a refused package ends in the error state with the info kept', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { s } = service({ check: async () => release('0.6.0', async () => Promise.reject('the signed comment names another version')) });
    s.checkForUpdate();
    await settle();
    s.downloadUpdate();
    await settle();
    expect(s.state()).toBe('error');
    expect(s.info()?.version).toBe('0.6.0');
    expect(warn).toHaveBeenCalledWith('updater: download failed', 'the signed comment names another version');
    warn.mockRestore();
  });

  it('relaunching stores the running version first and only after a download', async () => {
    const { s, storage, calls, lines } = service({ check: async () => release('0.6.0') });
    s.startUpdateService(false);
    s.relaunchIntoUpdate();
    s.checkForUpdate();
    await settle();
    s.downloadUpdate();
    await settle();
    s.relaunchIntoUpdate();
    await settle();
    expect(storage.data.get(UPDATED_FROM_KEY)).toBe('0.5.0');
    expect(calls.filter((c) => c === 'relaunch')).toHaveLength(1);
    expect(lines.at(-1)).toBe('↻ relaunch into v0.6.0');
  });

  it('keeps the last ten ignored versions, a repeat moved to the end', () => {
    const { s, storage } = service();
    for (let i = 1; i <= 11; i++) s.ignoreVersion(`0.${i}.0`);
    s.ignoreVersion('0.5.0');
    const list = readIgnored(storage);
    expect(list).toHaveLength(10);
    expect(list[0]).toBe('0.2.0');
    expect(list.at(-1)).toBe('0.5.0');
  });

  it.each([
    ['{"a":1}', []],
    ['not json', []],
    ['["0.6.0", 7, "0.7.0"]', ['0.6.0', '0.7.0']],
  ])('reads the stored ignored list %s as %j', (stored, expected) => {
    expect(readIgnored(memoryStorage({ [IGNORED_KEY]: stored }))).toEqual(expected);
  });
});
