// The export of one library to a USB volume, as a job of the jobs registry: check the volume's
// database, copy each track's audio, render and send the analysis files in groups, then write
// the device database last, so that it appears only once its files exist.

import { invoke } from '@morva/shell/core';
import { errorText, jobs as pageJobs, type JobsRegistry } from '../library/jobs';
import type { LibraryItem } from '../library/records';
import { readRoots, type LibraryRoot } from '../library/roots';
import { anlzPathOf, renderAnlzFiles } from './anlz';
import { buildDeviceDump } from './dump';
import { contentsPathFor, sourcePathFor } from './paths';
import { exportTrackFor, localDate, type ExportAnalysis, type ExportTrack } from './track';

export interface ExportRequest {
  volumeRoot: string;
  crateId: string;
  crateName: string;
}

export interface ExportResult {
  exported: number;
  skipped: number;
  copied: number;
  anlzFiles: number;
  dbPath: string;
}

/** The user cancelled: the job ends as cancelled, not as failed. */
export class ExportCancelled extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ExportCancelled';
  }
}

export const ANLZ_GROUP = 30;
const RENDER_NOTE_EVERY = 10;
const ENCODE_SLICE = 32768;

export const FOREIGN_VOLUME =
  'the volume already holds a third-party OneLibrary export (rekordbox / djay) — the export refuses to overwrite it';

export interface ExportDeps {
  jobs?: JobsRegistry;
  roots?: () => readonly LibraryRoot[];
  /** Today, for the database's creation date. */
  now?: () => number;
  /** Lets the page's event loop run. */
  yieldToPage?: () => Promise<void>;
}

interface CopyReply {
  finalTo: string;
  copied: boolean;
  bytes: number;
}
interface WriteReply {
  dbPath: string;
  anlzFiles: number;
}

/** Standard padded Base64 of bytes, turned into one character per byte slice by slice. */
export function base64Of(bytes: Uint8Array): string {
  let text = '';
  for (let at = 0; at < bytes.length; at += ENCODE_SLICE)
    text += String.fromCharCode(...bytes.subarray(at, Math.min(bytes.length, at + ENCODE_SLICE)));
  return btoa(text);
}

// Volumes with an export running in this page: one at a time per volume.
const busyVolumes = new Set<string>();

export async function exportCrateToUsb(
  request: ExportRequest,
  listItems: () => Promise<readonly LibraryItem[]>,
  analysisOf: (item: LibraryItem) => Promise<ExportAnalysis | null>,
  deps: ExportDeps = {},
): Promise<ExportResult> {
  const jobs = deps.jobs ?? pageJobs;
  const yieldToPage = deps.yieldToPage ?? (() => new Promise<void>((r) => setTimeout(r, 0)));
  const volumeRoot = request.volumeRoot;
  let cancelled = false;
  const jobId = jobs.startJob({
    kind: 'write',
    label: `OneLibrary · ${request.crateName}`,
    note: 'collecting tracks…',
    progress: null,
    cancel: () => {
      cancelled = true;
    },
  });
  let ended = false;
  const fail = (summary: string, message = summary) => {
    jobs.finishJob(jobId, 'error', summary);
    ended = true;
    return new Error(message);
  };
  if (busyVolumes.has(volumeRoot)) throw fail(`another export to ${volumeRoot} is running`);
  busyVolumes.add(volumeRoot);
  try {
    const check = await invoke<{ db: string }>('onelibrary_check', { volumeRoot });
    if (check.db === 'foreign') throw fail(FOREIGN_VOLUME);

    const roots = (deps.roots ?? readRoots)();
    // Analyses are fetched again where they are used, so that the page never holds every
    // track's waveforms at once.
    const kept: { item: LibraryItem; source: string }[] = [];
    let skipped = 0;
    for (const item of await listItems()) {
      const source = sourcePathFor(item, roots);
      if (source && (await analysisOf(item))) kept.push({ item, source });
      else skipped++;
    }
    if (kept.length === 0) throw fail('no exportable track (needs a cached analysis + the file on this disk)', 'no exportable track');

    const tracks: { track: ExportTrack; item: LibraryItem }[] = [];
    let copied = 0;
    const total = kept.length;
    for (let i = 0; i < total; i++) {
      if (cancelled) throw new ExportCancelled(`cancelled at ${i}/${total}`);
      const { item, source } = kept[i]!;
      const fileName = source.slice(source.lastIndexOf('/') + 1);
      const to = contentsPathFor(item.artist, item.album, fileName);
      const reply = await invoke<CopyReply>('onelibrary_copy', { volumeRoot, from: source, to });
      if (reply.copied) copied++;
      if (reply.bytes !== item.size)
        jobs.logActivity(
          `OneLibrary: "${item.name}" — file size changed since the analysis (${item.size} → ${reply.bytes}); re-analyze before the gig`,
        );
      const analysis = await analysisOf(item);
      const track = analysis && exportTrackFor(item, analysis, reply.finalTo.replace(/^\//, ''), '');
      if (!track) {
        skipped++;
        continue;
      }
      track.fileSize = reply.bytes;
      track.peaks = [];
      track.bands = [];
      tracks.push({ track, item });
      if (i % 5 === 0 || i === total - 1) jobs.updateJob(jobId, { note: `copying ${i + 1}/${total}…`, progress: { done: i + 1, total } });
    }
    if (tracks.length === 0) throw fail('no exportable track (the files are gone?)', 'no exportable track');

    const count = tracks.length;
    jobs.updateJob(jobId, { note: `rendering ${count} track(s)…` });
    const dump = buildDeviceDump(tracks.map((t) => t.track), localDate((deps.now ?? Date.now)()));

    // Each group of files is rendered, sent and dropped: the page never holds more than a group.
    let anlzFiles = 0;
    let pending: { rel: string; bytes: Uint8Array }[] = [];
    const sendGroup = async (n: number) => {
      if (cancelled) throw new ExportCancelled('cancelled while rendering');
      await yieldToPage();
      const group = pending.slice(0, n);
      pending = pending.slice(n);
      const anlz = group.map((f) => ({ rel_path: f.rel, bytes: base64Of(f.bytes) }));
      const written = await invoke<{ anlzFiles: number }>('onelibrary_write_anlz', { volumeRoot, anlz });
      anlzFiles += written.anlzFiles;
    };
    for (let i = 0; i < count; i++) {
      if (cancelled) throw new ExportCancelled('cancelled while rendering');
      const { track, item } = tracks[i]!;
      const analysis = await analysisOf(item);
      const { p, hash } = anlzPathOf(track.relPath);
      const files = renderAnlzFiles({ ...track, peaks: analysis?.peaks ?? [], bands: analysis?.bandLevels ?? [] });
      for (const name of ['ANLZ0000.DAT', 'ANLZ0000.EXT', 'ANLZ0000.2EX'] as const)
        pending.push({ rel: `PIONEER/USBANLZ/${p}/${hash}/${name}`, bytes: files[name] });
      if (i % RENDER_NOTE_EVERY === RENDER_NOTE_EVERY - 1) {
        jobs.updateJob(jobId, { note: `rendering ${i + 1}/${count}…`, progress: { done: i + 1, total: count } });
        await yieldToPage();
      }
      while (pending.length >= ANLZ_GROUP) await sendGroup(ANLZ_GROUP);
    }
    if (pending.length > 0) await sendGroup(pending.length);

    jobs.updateJob(jobId, { note: 'writing to USB…' });
    const written = await invoke<WriteReply>('onelibrary_write', { volumeRoot, dump, anlz: [] });
    anlzFiles += written.anlzFiles;
    jobs.finishJob(jobId, 'done', `${count} track(s) → ${written.dbPath}`);
    ended = true;
    jobs.logActivity(`OneLibrary: ${copied} copied, ${count - copied} already there, ${skipped} skipped`);
    return { exported: count, skipped, copied, anlzFiles, dbPath: written.dbPath };
  } catch (e) {
    if (!ended) {
      if (e instanceof ExportCancelled) jobs.finishJob(jobId, 'cancelled', e.message);
      else jobs.finishJob(jobId, 'error', errorText(e));
    }
    throw e instanceof Error ? e : new Error(errorText(e));
  } finally {
    busyVolumes.delete(volumeRoot);
  }
}
