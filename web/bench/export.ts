// The USB export's page memory for 1,000 six-minute tracks, run with `npm run bench:export`
// (vite-node, Node's GC exposed): the flow against a shell that answers every command and keeps
// nothing, the analyses made fresh on each request as the catalog reads them from its cache.
// Prints the peak of the live heap and array buffers above the idle value (goal <= 64 MB) and, as the
// reference in the same run, the memory of holding every track's three files at once.
import '../src/shell-names';
import { renderAnlzFiles } from '../src/export/anlz';
import { exportCrateToUsb } from '../src/export/flow';
import { makeAnalysis, makeItem } from '../src/export/test-tracks';
import { exportTrackFor } from '../src/export/track';
import { createJobsRegistry } from '../src/library/jobs';

const gc = (globalThis as { gc?: () => void }).gc ?? (() => {});
const usedMb = () => {
  const m = process.memoryUsage();
  return (m.heapUsed + m.arrayBuffers) / 2 ** 20;
};

const TRACKS = 1000;
const items = Array.from({ length: TRACKS }, (_, i) =>
  makeItem({ id: `t${i}`, name: `Track ${i}`, locations: [{ rootId: 'r', relPath: `t${i}.mp3`, size: 1000, lastSeenAt: 0, missing: false }] }),
);
let peak = 0;
// Live memory, after a collection, at every batch the flow sends.
const sample = () => {
  gc();
  peak = Math.max(peak, usedMb());
};
(globalThis as { window?: unknown }).window = globalThis;
(globalThis as { __MORVA_SHELL__?: unknown }).__MORVA_SHELL__ = {
  windowLabel: 'main',
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'onelibrary_write_anlz' || cmd === 'onelibrary_write') sample();
    if (cmd === 'onelibrary_check') return { db: 'absent' };
    if (cmd === 'onelibrary_copy') return { finalTo: args.to, copied: true, bytes: 1000 };
    if (cmd === 'onelibrary_write_anlz') return { anlzFiles: (args.anlz as unknown[]).length };
    return { dbPath: '/v/PIONEER/rekordbox/exportLibrary.db', anlzFiles: 0 };
  },
};

gc();
const idle = usedMb();
const t0 = performance.now();
const result = await exportCrateToUsb({ volumeRoot: '/v', crateId: 'all', crateName: 'bench' }, async () => items, async () => makeAnalysis(360, 124), {
  jobs: createJobsRegistry(),
  roots: () => [{ id: 'r', label: 'r', backend: 'path', path: '/music', lastUsedAt: 0 }],
});
const seconds = (performance.now() - t0) / 1000;

// Reference: every track's files held at once, as one call with all of them would.
gc();
const before = usedMb();
const held = items.slice(0, 100).map((item) => renderAnlzFiles(exportTrackFor(item, makeAnalysis(360, 124), `Contents/x/${item.id}.mp3`, '')!));
const perTrack = (usedMb() - before) / held.length;
console.log(
  `export of ${result.exported} six-minute tracks: ${seconds.toFixed(1)} s, page memory peak ${(peak - idle).toFixed(1)} MB above idle (goal <= 64); ` +
    `holding every track's files would take ${(perTrack * TRACKS).toFixed(0)} MB (${perTrack.toFixed(2)} MB per track)`,
);
