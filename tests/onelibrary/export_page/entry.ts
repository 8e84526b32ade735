// The interface's USB export in the real webview: the flow copies three tracks onto the volume
// through onelibrary_copy, sends their analysis files in batches and writes the database.
import '../../../web/src/shell-names';
import { invoke } from '../../../packages/shell/client/src/core';
import { exportCrateToUsb } from '../../../web/src/export/flow';
import { makeAnalysis, makeItem } from '../../../web/src/export/test-tracks';
import { createJobsRegistry } from '../../../web/src/library/jobs';

interface Config {
  volume: string;
  music: string;
  files: { name: string; size: number }[];
}

async function run(): Promise<Record<string, unknown>> {
  const cfg = await invoke<Config>('test_config');
  const jobs = createJobsRegistry();
  const items = cfg.files.map((f, i) =>
    makeItem({
      id: `t${i}`,
      name: f.name,
      artist: i === 0 ? 'AC/DC' : 'Sox',
      album: i === 2 ? undefined : 'Tones',
      size: f.size,
      locations: [{ rootId: 'music', relPath: f.name, size: f.size, lastSeenAt: 0, missing: false }],
    }),
  );
  const result = await exportCrateToUsb(
    { volumeRoot: cfg.volume, crateId: 'all', crateName: 'Tones' },
    async () => items,
    async () => makeAnalysis(2, 120),
    { jobs, roots: () => [{ id: 'music', label: 'music', backend: 'path', path: cfg.music, lastUsedAt: 0 }] },
  );
  return { result, finished: jobs.finished(), log: jobs.log().map((l) => l.text) };
}

run().then(
  (results) => invoke('test_report', results),
  (e) => invoke('test_report', { failed: String(e) }),
);
