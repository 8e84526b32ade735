// The update service: asks the shell's update plugin for a newer release at start (when the user
// allows it) and on demand, downloads and installs it with progress, and relaunches into it. In a
// browser it stays disabled. One instance lives for the page; the root, the settings' about page
// and the update dialog read it.
//
// Thread: the page's event loop. Every operation returns at once; the work runs asynchronously.

import { createSignal, type Accessor } from 'solid-js';
import { getVersion } from '@morva/shell/app';
import { isDesktop } from '../../engine/desktop';
import { relaunch } from '@morva/shell/process';
import { check, type DownloadEvent, type Update } from '@morva/shell/updater';
import { jobs as pageJobs } from '../../library/jobs';
import { UPDATED_FROM_KEY } from '../dialogs/release-notes';

export type UpdateState = 'disabled' | 'idle' | 'checking' | 'available' | 'up-to-date' | 'error' | 'downloading' | 'downloaded';

export interface UpdateInfo {
  version: string;
  date: string | null;
  notes?: string;
}

export const IGNORED_KEY = 'morva:updateIgnored';
export const IGNORED_LIMIT = 10;
export const CHECK_TIMEOUT_MS = 30_000;

/** The update handle of a check, as far as the service uses it. */
export interface FoundUpdate {
  version: string;
  date: string | null;
  body: string | null;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

/** What the service is built over; the page's defaults by default (tests give their own). */
export interface UpdateDeps {
  desktop?: () => boolean;
  getVersion?: () => Promise<string>;
  check?: (options: { timeout: number }) => Promise<FoundUpdate | null>;
  relaunch?: () => Promise<void>;
  storage?: () => Pick<Storage, 'getItem' | 'setItem'> | null;
  logActivity?: (line: string) => void;
}

export interface UpdateService {
  readonly state: Accessor<UpdateState>;
  readonly info: Accessor<UpdateInfo | null>;
  readonly progress: Accessor<number | null>;
  readonly appVersion: Accessor<string>;
  readonly promptVersion: Accessor<string | null>;
  /** `autoCheck` is the stored automatic-check setting, read once. */
  startUpdateService(autoCheck: boolean): void;
  checkForUpdate(mode?: 'auto' | 'manual'): void;
  downloadUpdate(): void;
  relaunchIntoUpdate(): void;
  ignoreVersion(version: string): void;
  dismissUpdatePrompt(): void;
}

/** The page's local storage, or null where reading it throws. */
export function pageStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored ignored versions: text elements only; anything unreadable is the empty list. */
export function readIgnored(storage: Pick<Storage, 'getItem'> | null): string[] {
  try {
    const v: unknown = JSON.parse(storage?.getItem(IGNORED_KEY) ?? 'null');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

export function createUpdateService(deps: UpdateDeps = {}): UpdateService {
  const desktop = deps.desktop ?? isDesktop;
  const version = deps.getVersion ?? getVersion;
  const checkRelease = deps.check ?? ((o: { timeout: number }) => check(o) as Promise<Update | null>);
  const restart = deps.relaunch ?? relaunch;
  const storage = deps.storage ?? pageStorage;
  const log = deps.logActivity ?? ((line: string) => pageJobs.logActivity(line));

  const [state, setState] = createSignal<UpdateState>('disabled');
  const [info, setInfo] = createSignal<UpdateInfo | null>(null);
  const [progress, setProgress] = createSignal<number | null>(null);
  const [appVersion, setAppVersion] = createSignal('');
  const [promptVersion, setPromptVersion] = createSignal<string | null>(null);
  let pending: FoundUpdate | null = null;
  let checking = false;
  let downloading = false;

  const infoOf = (u: FoundUpdate): UpdateInfo => (u.body ? { version: u.version, date: u.date, notes: u.body } : { version: u.version, date: u.date });

  async function runCheck(mode: 'auto' | 'manual') {
    checking = true;
    setState('checking');
    try {
      const found = await checkRelease({ timeout: CHECK_TIMEOUT_MS });
      pending = found;
      if (found) {
        setInfo(infoOf(found));
        setState('available');
        log(`⬇ update available: v${found.version}`);
        setPromptVersion(mode === 'auto' && !readIgnored(storage()).includes(found.version) ? found.version : null);
      } else {
        setInfo(null);
        setState('up-to-date');
        setPromptVersion(null);
      }
    } catch (e) {
      console.warn('updater: check failed', e);
      setState('error');
    } finally {
      checking = false;
    }
  }

  async function runDownload() {
    downloading = true;
    setProgress(0);
    setState('downloading');
    try {
      if (!pending) {
        const found = await checkRelease({ timeout: CHECK_TIMEOUT_MS });
        if (!found) {
          setInfo(null);
          setState('up-to-date');
          return;
        }
        pending = found;
      }
      let total = 0;
      let received = 0;
      await pending.downloadAndInstall((e) => {
        if (e.event === 'Started') total = e.data.contentLength ?? 0;
        else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          if (total > 0) setProgress(Math.min(1, received / total));
        }
      });
      setProgress(1);
      setState('downloaded');
      log(`⬇ update v${pending.version} installed — awaiting relaunch`);
    } catch (e) {
      console.warn('updater: download failed', e);
      setState('error');
    } finally {
      downloading = false;
      setProgress(null);
    }
  }

  return {
    state,
    info,
    progress,
    appVersion,
    promptVersion,
    startUpdateService(autoCheck) {
      if (!desktop()) {
        setState('disabled');
        return;
      }
      version().then(setAppVersion, (e) => console.warn('updater: getVersion failed', e));
      if (autoCheck) this.checkForUpdate('auto');
      else setState('idle');
    },
    checkForUpdate(mode = 'manual') {
      if (!desktop() || checking) return;
      void runCheck(mode);
    },
    downloadUpdate() {
      if (!desktop() || !info() || downloading || state() === 'downloading') return;
      void runDownload();
    },
    relaunchIntoUpdate() {
      if (!desktop() || state() !== 'downloaded') return;
      try {
        storage()?.setItem(UPDATED_FROM_KEY, appVersion());
      } catch {
        // The "What's new" mark is a courtesy; the relaunch goes on without it.
      }
      log(`↻ relaunch into v${info()?.version ?? '?'}`);
      restart().catch((e) => console.warn('updater: relaunch failed', e));
    },
    ignoreVersion(v) {
      const list = [...readIgnored(storage()).filter((x) => x !== v), v].slice(-IGNORED_LIMIT);
      try {
        storage()?.setItem(IGNORED_KEY, JSON.stringify(list));
      } catch {
        // Ignoring still clears the prompt for this page.
      }
      setPromptVersion(null);
    },
    dismissUpdatePrompt() {
      setPromptVersion(null);
    },
  };
}

/** The page's update service, disabled until the root starts it. */
export const updates: UpdateService = createUpdateService();
