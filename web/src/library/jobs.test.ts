import { afterEach, describe, expect, it, vi } from 'vitest';
import { createJobsRegistry, withTimeout } from './jobs';

function registry(start = new Date(2026, 0, 2, 9, 5, 7).getTime()) {
  let t = start;
  const r = createJobsRegistry({ now: () => t });
  return { r, advance: (ms: number) => (t += ms) };
}

describe('jobs registry', () => {
  it('logs the start and the finish with mark, label, summary and duration', () => {
    const { r, advance } = registry();
    const id = r.startJob({ kind: 'analysis', label: 'a.mp3', note: 'decoding…' });
    expect(id).toBe('job-1');
    expect(r.running().map((j) => [j.id, j.note])).toEqual([['job-1', 'decoding…']]);
    advance(2500);
    r.finishJob(id, 'done', '128.0 BPM · 8A');
    expect(r.running()).toEqual([]);
    expect(r.finished()[0]).toMatchObject({ id, outcome: 'done', summary: '128.0 BPM · 8A', finishedAt: r.finished()[0]!.startedAt + 2500 });
    expect(r.log().map((l) => l.text)).toEqual([
      '[09:05:09] ✔ analysis "a.mp3" 128.0 BPM · 8A (2.5 s)',
      '[09:05:07] ▶ analysis "a.mp3" — decoding…',
    ]);
    expect(r.log()[0]!.k).toBeGreaterThan(r.log()[1]!.k);
  });

  it.each([
    ['cancelled', '⏸'],
    ['error', '✖'],
  ] as const)('marks a %s job with %s; no note leaves the dash out', (outcome, mark) => {
    const { r } = registry();
    r.finishJob(r.startJob({ kind: 'scan', label: 'root' }), outcome, 'why');
    expect(r.log().map((l) => l.text.slice(11))).toEqual([`${mark} scan "root" why (0.0 s)`, '▶ scan "root"']);
  });

  it('ignores a second finish and an update after the finish', () => {
    const { r } = registry();
    const id = r.startJob({ kind: 'write', label: 'usb' });
    r.finishJob(id, 'done', 'ok');
    r.finishJob(id, 'error', 'again');
    r.updateJob(id, { note: 'late' });
    expect(r.finished()).toHaveLength(1);
    expect(r.finished()[0]!.outcome).toBe('done');
    expect(r.log()).toHaveLength(2);
  });

  it('updates only the given fields and publishes a new list', () => {
    const { r } = registry();
    const cancel = vi.fn();
    const id = r.startJob({ kind: 'analysis', label: 'x', note: 'n', cancel });
    const before = r.running();
    r.updateJob(id, { progress: { done: 1, total: 3 }, entryId: 'item-1' });
    expect(r.running()).not.toBe(before);
    expect(r.running()[0]).toMatchObject({ note: 'n', label: 'x', progress: { done: 1, total: 3 }, entryId: 'item-1' });
    r.cancelJob(id);
    expect(cancel).toHaveBeenCalledOnce();
    expect(r.runningCount()).toBe(1);
  });

  it('keeps the 15 newest finished jobs and the 300 newest lines', () => {
    const { r } = registry();
    for (let i = 1; i <= 16; i++) r.finishJob(r.startJob({ kind: 'scan', label: `s${i}` }), 'done', '');
    expect(r.finished()).toHaveLength(15);
    expect(r.finished()[0]!.label).toBe('s16');
    expect(r.finished()[14]!.label).toBe('s2');
    for (let i = 0; i < 300; i++) r.logActivity(`line ${i}`);
    expect(r.log()).toHaveLength(300);
    expect(r.log()[299]!.text).toMatch(/line 0$/);
  });

  it('abandons running jobs at a session rebuild and records failures', () => {
    const { r } = registry();
    r.abandonJobs();
    expect(r.log()).toEqual([]);
    r.startJob({ kind: 'analysis', label: 'a' });
    r.startJob({ kind: 'analysis', label: 'b' });
    r.abandonJobs();
    expect(r.running()).toEqual([]);
    expect(r.log()[0]!.text).toMatch(/ ⏹ 2 running job\(s\) abandoned — session rebuild$/);
    r.recordJobFailure('analysis', 'analyze "f.mp3"', new Error('boom'));
    r.recordJobFailure('scan', 'r', 'plain text');
    expect(r.finished().map((j) => [j.label, j.outcome, j.summary])).toEqual([
      ['r', 'error', 'plain text'],
      ['analyze "f.mp3"', 'error', 'boom'],
    ]);
  });
});

describe('withTimeout', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it('fails with the label and the limit in whole seconds', async () => {
    vi.useFakeTimers();
    const result = withTimeout(new Promise(() => {}), 8000, 'walk /media/usb');
    const check = expect(result).rejects.toThrow('walk /media/usb: no response in 8 s (volume unresponsive?)');
    await vi.advanceTimersByTimeAsync(8000);
    await check;
  });

  it('passes the result or the failure through and clears its timer', async () => {
    vi.useFakeTimers();
    await expect(withTimeout(Promise.resolve(5), 1000, 'x')).resolves.toBe(5);
    await expect(withTimeout(Promise.reject(new Error('no')), 1000, 'x')).rejects.toThrow('no');
    expect(vi.getTimerCount()).toBe(0);
  });
});
