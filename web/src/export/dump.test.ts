import { describe, expect, it } from 'vitest';
import { buildDeviceDump } from './dump';
import { contentsPathFor, sanitizePathSegment, sourcePathFor } from './paths';
import { makeAnalysis, makeItem } from './test-tracks';
import { exportTrackFor, type ExportTrack } from './track';

function track(over: Parameters<typeof makeItem>[0] = {}, key = '8A'): ExportTrack {
  return exportTrackFor(makeItem(over), makeAnalysis(10, 120, { camelot: key }), 'Contents/A/B/a.mp3', '')!;
}

describe('exportTrackFor', () => {
  it('reads the item, its overrides and its analysis', () => {
    const t = exportTrackFor(
      makeItem({ overrides: { bpm: 126, grid: [0.1, 0.6, 1.1] }, color: 'turquoise', notes: 'n' }),
      makeAnalysis(10, 120, { downbeats: [0.6] }),
      'Contents/A/B/Song.FLAC',
      '',
    )!;
    expect(t).toMatchObject({
      relPath: '/Contents/A/B/Song.FLAC',
      fileName: 'Song.FLAC',
      fileType: 5,
      bitDepth: 16,
      bitrate: 0,
      bpm: 126,
      durationMs: 10000,
      key: '8A',
      colorName: 'Aqua',
      downbeatIndex: 1,
      dateAdded: '2026-05-17',
    });
    expect(exportTrackFor(makeItem(), makeAnalysis(), '', '')).toBeNull();
    expect(exportTrackFor(makeItem(), makeAnalysis(10, 120, { camelot: '' }), 'a.wav', '')).toMatchObject({ key: null, bitrate: 1411 });
  });
});

describe('buildDeviceDump', () => {
  it('allots ids by first use, exact names, and keys in the device order', () => {
    const dump = buildDeviceDump(
      [track({ artist: 'Daft' }, '12B'), track({ artist: 'Daft' }, '1A'), track({ artist: 'daft' }, '1A'), track({ artist: undefined }, '?')],
      '2026-05-18',
    );
    expect(dump.artist).toEqual([
      { artist_id: 1, name: 'Daft', nameForSearch: 'daft' },
      { artist_id: 2, name: 'daft', nameForSearch: 'daft' },
    ]);
    expect(dump.key).toEqual([
      { key_id: 1, name: '1A' },
      { key_id: 2, name: '12B' },
      { key_id: 3, name: '?' },
    ]);
    const c = dump.content!;
    expect(c.map((r) => r.artist_id_artist)).toEqual([1, 1, 2, null]);
    expect(c[3]!.artist_id_lyricist).toBe(0);
    expect(c.map((r) => r.key_id)).toEqual([2, 1, 1, 3]);
  });

  it('fills one track the way the players browse it', () => {
    const notes = 'x'.repeat(255) + '😀' + 'y'.repeat(40);
    const dump = buildDeviceDump([track({ color: 'magenta', notes })], '2026-05-18');
    expect(Object.keys(dump.content![0]!).length).toBe(46);
    expect(dump.content![0]).toMatchObject({ color_id: 8, djComment: 'x'.repeat(255), path: '/Contents/A/B/a.mp3', bpmx100: 12000, length: 10 });
    expect(dump.content![0]!.analysisDataFilePath).toMatch(/^\/PIONEER\/USBANLZ\/P0[0-7][0-9A-F]\/[0-9A-F]{8}\/ANLZ0000\.DAT$/);
    expect([dump.color!.length, dump.menuItem!.length, dump.category!.length, dump.sort!.length]).toEqual([8, 27, 22, 17]);
    expect([dump.playlist, dump.playlist_content, dump.label]).toEqual([[], [], []]);
    expect(dump.property).toEqual([{ deviceName: '', dbVersion: '1000', numberOfContents: 1, createdDate: '2026-05-18', backGroundColorType: 3, myTagMasterDBID: 0 }]);
    expect(dump.menuItem![0]).toEqual({ menuItem_id: 1, kind: 128, name: '\uFFFAGENRE\uFFFB' });
    expect(buildDeviceDump([track({ color: 'brown' }), track({ color: 'white' })], 'd').content!.map((r) => r.color_id)).toEqual([null, null]);
    expect(buildDeviceDump([track({ notes: 'z'.repeat(300) })], 'd').content![0]!.djComment).toBe('z'.repeat(256));
  });
});

describe('paths', () => {
  it('cleans the segments of the destination', () => {
    expect(sanitizePathSegment(' a:b*c?"<>|\u0001. . ')).toBe('a_b_c______');
    expect(contentsPathFor('AC/DC', 'Back', 'x.mp3')).toBe('/Contents/AC_DC/Back/x.mp3');
    expect(contentsPathFor(undefined, '...', 'x.mp3')).toBe('/Contents/UnknownArtist/UnknownAlbum/x.mp3');
    expect(contentsPathFor('A', 'B', '...')).toBe('/Contents/A/B/...');
  });

  it('finds the source through saved path roots only', () => {
    const roots = [
      { id: 'h', label: 'h', backend: 'handle' as const, lastUsedAt: 0 },
      { id: 'p', label: 'p', backend: 'path' as const, path: '/music/', lastUsedAt: 0 },
    ];
    const loc = (rootId: string, missing = false) => ({ rootId, relPath: 'a/b.mp3', size: 1, lastSeenAt: 0, missing });
    expect(sourcePathFor({ locations: [loc('h'), loc('p', true), loc('p')] }, roots)).toBe('/music/a/b.mp3');
    expect(sourcePathFor({ locations: [loc('h')] }, roots)).toBeNull();
  });
});
