// The jobs panel: running jobs with progress, elapsed time and cancel, the recently finished jobs
// with their outcome and age, and the registry's log.

import { createSignal, For, onCleanup, onMount, Show } from 'solid-js';
import { jobs as pageJobs, type FinishedJob, type Job, type JobKind, type JobsRegistry } from '../../library/jobs';
import { Button } from '../widgets/Button';
import './panels.css';

const KIND_ICONS: Record<JobKind, string> = { scan: '⟳', analysis: '♫', write: '💾' };
const TICK_MS = 1000;

/** "42 s", or "1 min 15 s" from a minute on. */
export function elapsedText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`;
}

/** "12 s ago", "5 min ago", "1 h ago", else the local date. */
export function ageText(ms: number, finishedAt: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return new Date(finishedAt).toLocaleDateString();
}

/** The bar's width in percent, or null when the job shows no bar. */
export function progressPercent(job: Pick<Job, 'progress'>): number | null {
  const p = job.progress;
  if (!p || !(p.total > 0)) return null;
  return Math.min(100, Math.round((p.done / p.total) * 100));
}

export interface JobsPanelProps {
  onClose: () => void;
  jobs?: JobsRegistry;
  /** Wall clock in milliseconds. */
  now?: () => number;
}

export function JobsPanel(props: JobsPanelProps) {
  const registry = () => props.jobs ?? pageJobs;
  const clock = () => (props.now ?? Date.now)();
  const [now, setNow] = createSignal(clock());
  onMount(() => {
    const timer = setInterval(() => setNow(clock()), TICK_MS);
    onCleanup(() => clearInterval(timer));
  });

  const runningRow = (job: Job) => (
    <div class="app__jobs__row app__jobs__row--running">
      <span class="app__jobs__icon">{KIND_ICONS[job.kind]}</span>
      <span class="app__jobs__label">{job.label}</span>
      <Show when={job.note !== ''}>
        <span class="app__jobs__note">{job.note}</span>
      </Show>
      <Show when={progressPercent(job)}>
        {(pct) => (
          <div class="app__jobs__bar">
            <div class="app__jobs__bar-fill" style={{ width: `${pct()}%` }} />
          </div>
        )}
      </Show>
      <span class="app__jobs__time">{elapsedText(now() - job.startedAt)}</span>
      <Show when={job.cancel}>
        <Button size="sm" title="cancel" aria-label={`cancel ${job.label}`} onClick={() => registry().cancelJob(job.id)}>
          ✕
        </Button>
      </Show>
    </div>
  );

  const recentRow = (job: FinishedJob) => (
    <div class={`app__jobs__row app__jobs__row--${job.outcome}`}>
      <span class="app__jobs__icon">{KIND_ICONS[job.kind]}</span>
      <span class="app__jobs__label">{job.label}</span>
      <Show when={job.summary !== ''}>
        <span class="app__jobs__note">{job.summary}</span>
      </Show>
      <span class="app__jobs__time">{ageText(now() - job.finishedAt, job.finishedAt)}</span>
    </div>
  );

  return (
    <aside class="app__jobs" aria-label="jobs">
      <div class="app__jobs__head">
        <span class="app__jobs__title">jobs</span>
        <span class="app__jobs__counts">{`${registry().running().length} running · ${registry().finished().length} recent`}</span>
        <Button size="sm" title="close" aria-label="close the jobs panel" onClick={() => props.onClose()}>
          ✕
        </Button>
      </div>
      <section class="app__jobs__section">
        <div class="app__jobs__section-title">running</div>
        <For each={registry().running()} fallback={<div class="app__jobs__empty">nothing</div>}>
          {runningRow}
        </For>
      </section>
      <section class="app__jobs__section">
        <div class="app__jobs__section-title">recent</div>
        <For each={registry().finished()} fallback={<div class="app__jobs__empty">nothing</div>}>
          {recentRow}
        </For>
      </section>
      <section class="app__jobs__section app__jobs__section--log">
        <div class="app__jobs__section-title">log</div>
        <For each={registry().log()} fallback={<div class="app__jobs__empty">no events</div>}>
          {(line) => <div class="app__jobs__log-line">{line.text}</div>}
        </For>
      </section>
    </aside>
  );
}
