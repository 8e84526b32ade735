// The page-wide registry of long-running work (root scans, track analyses, USB exports) that the
// jobs panel shows: running jobs with progress and cancellation, a short history and an activity
// log. Also the time limit that the library's ports and the catalog put on pending operations.

import { createSignal, type Accessor } from 'solid-js';

export type JobKind = 'scan' | 'analysis' | 'write';
export type JobOutcome = 'done' | 'cancelled' | 'error';

export interface JobProgress {
  done: number;
  total: number;
}

export interface Job {
  id: string;
  kind: JobKind;
  label: string;
  note: string;
  startedAt: number;
  progress: JobProgress | null;
  entryId: string | null;
  cancel: (() => void) | null;
}

export interface FinishedJob {
  id: string;
  kind: JobKind;
  label: string;
  startedAt: number;
  finishedAt: number;
  outcome: JobOutcome;
  summary: string;
}

export interface ActivityLine {
  k: number;
  t: number;
  text: string;
}

export interface JobStart {
  kind: JobKind;
  label: string;
  note?: string;
  progress?: JobProgress | null;
  entryId?: string | null;
  cancel?: (() => void) | null;
}

export interface JobUpdate {
  note?: string;
  progress?: JobProgress | null;
  entryId?: string | null;
  label?: string;
}

export const HISTORY_LIMIT = 15;
export const LOG_LIMIT = 300;

const OUTCOME_MARKS: Record<JobOutcome, string> = { done: '✔', cancelled: '⏸', error: '✖' };

export interface JobsRegistry {
  /** Running jobs in start order. */
  readonly running: Accessor<readonly Job[]>;
  /** The most recent finished jobs, newest first. */
  readonly finished: Accessor<readonly FinishedJob[]>;
  /** The most recent activity lines, newest first. */
  readonly log: Accessor<readonly ActivityLine[]>;
  readonly runningCount: Accessor<number>;
  startJob(start: JobStart): string;
  updateJob(id: string, update: JobUpdate): void;
  finishJob(id: string, outcome: JobOutcome, summary: string): void;
  cancelJob(id: string): void;
  abandonJobs(): void;
  recordJobFailure(kind: JobKind, label: string, error: unknown): void;
  logActivity(message: string): void;
}

export interface JobsOptions {
  /** Wall clock in milliseconds. */
  now?: () => number;
}

const two = (n: number) => String(n).padStart(2, '0');

/** "[HH:MM:SS]" of a wall-clock time, local time of day on a 24-hour clock. */
export function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return `[${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}]`;
}

/** The message of an error, or its text. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function createJobsRegistry(options: JobsOptions = {}): JobsRegistry {
  const now = options.now ?? Date.now;
  const [running, setRunning] = createSignal<readonly Job[]>([]);
  const [finished, setFinished] = createSignal<readonly FinishedJob[]>([]);
  const [log, setLog] = createSignal<readonly ActivityLine[]>([]);
  let nextJob = 1;
  let nextLine = 1;

  const logActivity = (message: string) => {
    const t = now();
    const line: ActivityLine = { k: nextLine++, t, text: `${timeOfDay(t)} ${message}` };
    setLog((lines) => [line, ...lines].slice(0, LOG_LIMIT));
  };

  const startJob = (start: JobStart): string => {
    const job: Job = {
      id: `job-${nextJob++}`,
      kind: start.kind,
      label: start.label,
      note: start.note ?? '',
      startedAt: now(),
      progress: start.progress ?? null,
      entryId: start.entryId ?? null,
      cancel: start.cancel ?? null,
    };
    setRunning((jobs) => [...jobs, job]);
    logActivity(`▶ ${job.kind} "${job.label}"${job.note ? ` — ${job.note}` : ''}`);
    return job.id;
  };

  const updateJob = (id: string, update: JobUpdate) => {
    const jobs = running();
    const i = jobs.findIndex((j) => j.id === id);
    if (i < 0) return;
    const job = { ...(jobs[i] as Job) };
    if (update.note !== undefined) job.note = update.note;
    if (update.progress !== undefined) job.progress = update.progress;
    if (update.entryId !== undefined) job.entryId = update.entryId;
    if (update.label !== undefined) job.label = update.label;
    setRunning(jobs.map((j, k) => (k === i ? job : j)));
  };

  const finishJob = (id: string, outcome: JobOutcome, summary: string) => {
    const job = running().find((j) => j.id === id);
    if (!job) return;
    const finishedAt = now();
    setRunning((jobs) => jobs.filter((j) => j.id !== id));
    const record: FinishedJob = {
      id,
      kind: job.kind,
      label: job.label,
      startedAt: job.startedAt,
      finishedAt,
      outcome,
      summary,
    };
    setFinished((list) => [record, ...list].slice(0, HISTORY_LIMIT));
    const seconds = ((finishedAt - job.startedAt) / 1000).toFixed(1);
    logActivity(`${OUTCOME_MARKS[outcome] ?? '✖'} ${job.kind} "${job.label}" ${summary} (${seconds} s)`);
  };

  return {
    running,
    finished,
    log,
    runningCount: () => running().length,
    startJob,
    updateJob,
    finishJob,
    cancelJob(id) {
      running()
        .find((j) => j.id === id)
        ?.cancel?.();
    },
    abandonJobs() {
      const n = running().length;
      if (n === 0) return;
      setRunning([]);
      logActivity(`⏹ ${n} running job(s) abandoned — session rebuild`);
    },
    recordJobFailure(kind, label, error) {
      finishJob(startJob({ kind, label }), 'error', errorText(error));
    },
    logActivity,
  };
}

/** The page's one registry. */
export const jobs: JobsRegistry = createJobsRegistry();

/**
 * The operation's result, or a failure "<label>: no response in <n> s (volume unresponsive?)"
 * when it has not settled within `limitMs`. The timer is cleared when the operation settles.
 */
export function withTimeout<T>(pending: Promise<T>, limitMs: number, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      reject(new Error(`${label}: no response in ${Math.round(limitMs / 1000)} s (volume unresponsive?)`));
    }, limitMs);
    pending.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}
