// The dump and analysis files of three tracks, kept under tests/fixtures/export/ so that the
// native writer is tested on exactly what the page sends (ctest writes them through the
// dispatcher and compares the volume's files with files/). Set MORVA_UPDATE_FIXTURES=1 to
// rewrite them after an intended change.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { anlzPathOf, renderAnlzFiles } from './anlz';
import { buildDeviceDump } from './dump';
import { base64Of } from './flow';
import { contentsPathFor } from './paths';
import { makeAnalysis, makeItem } from './test-tracks';
import { exportTrackFor } from './track';

const FIXTURES = join(dirname(fileURLToPath(import.meta.url)), '../../../tests/fixtures/export');
const update = process.env.MORVA_UPDATE_FIXTURES === '1';

function check(rel: string, bytes: Uint8Array | string) {
  const file = join(FIXTURES, rel);
  const data = typeof bytes === 'string' ? Buffer.from(bytes) : Buffer.from(bytes);
  if (update || !existsSync(file)) {
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, data);
  }
  expect(readFileSync(file).equals(data), rel).toBe(true);
}

describe('export fixtures', () => {
  it('three tracks: dump and analysis files', () => {
    const specs = [
      makeItem({ id: 'a', name: 'Déjà Vu', artist: 'AC/DC', album: 'Live', color: 'red', notes: 'first 😀' }),
      makeItem({ id: 'b', name: 'Second', artist: undefined, album: undefined, genre: undefined, color: null, rating: 5 }),
      makeItem({ id: 'c', name: 'Third', markers: [{ time: 2, loop: null, label: 'in' }, { time: 4, loop: { start: 4, end: 6 } }, null, null, null, null, null, null] }),
    ];
    const tracks = specs.map((item, i) => {
      const to = contentsPathFor(item.artist, item.album, `${item.id}.mp3`).slice(1);
      return exportTrackFor(item, makeAnalysis(6 + i, 118 + i, { camelot: ['8A', '12B', '?'][i] }), to, '')!;
    });
    const dump = buildDeviceDump(tracks, '2026-05-18');
    check('dump.json', `${JSON.stringify(dump, null, 1)}\n`);
    const anlz: { rel_path: string; bytes: string }[] = [];
    for (const t of tracks) {
      const { p, hash } = anlzPathOf(t.relPath);
      for (const [name, bytes] of Object.entries(renderAnlzFiles(t))) {
        const rel = `PIONEER/USBANLZ/${p}/${hash}/${name}`;
        check(`files/${rel}`, bytes);
        anlz.push({ rel_path: rel, bytes: base64Of(bytes) });
      }
    }
    check('anlz.json', `${JSON.stringify(anlz)}\n`);
  });
});
