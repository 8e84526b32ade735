import { parseAnlz } from 'rekordbox-parser';
import { describe, expect, it } from 'vitest';
import { anlzPathOf, renderAnlzFiles } from './anlz';
import { ByteBuilder } from './bytes';
import { makeAnalysis, makeItem } from './test-tracks';
import { beatEntries, exportCues, exportTrackFor, type ExportTrack } from './track';

function track(over: Partial<ExportTrack> = {}, seconds = 10): ExportTrack {
  return { ...exportTrackFor(makeItem(), makeAnalysis(seconds), 'Contents/Artist/Album/a.mp3', '')!, ...over };
}

/** The sections of a file: tag, header length and total length, in order. */
function sections(file: Uint8Array): { tag: string; header: number; total: number; at: number }[] {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  const out = [];
  for (let at = 28; at < file.length; ) {
    const tag = String.fromCharCode(...file.subarray(at, at + 4));
    const total = view.getUint32(at + 8);
    out.push({ tag, header: view.getUint32(at + 4), total, at });
    at += total;
  }
  return out;
}

describe('ByteBuilder', () => {
  it('writes numbers in their widths and caches the concatenation until the next append', () => {
    const b = new ByteBuilder().u8(0x1ff).u16(0x10203).u32(-1).u16le(0x0102).tag('PMAI').utf16be('é😀').zeros(2).push(new Uint8Array(0));
    expect([...b.bytes()]).toEqual([0xff, 0x02, 0x03, 0xff, 0xff, 0xff, 0xff, 0x02, 0x01, 80, 77, 65, 73, 0, 0xe9, 0xd8, 0x3d, 0xde, 0x00, 0, 0]);
    expect(b.bytes()).toBe(b.bytes());
    expect(b.u8(1).bytes().length).toBe(22);
  });
});

describe('analysis files', () => {
  it('names folders and hashes by UTF-16 code units of the path with its "/"', () => {
    expect(anlzPathOf('abc')).toEqual({ p: 'P071', hash: '0001FB1B' });
    expect(anlzPathOf('')).toEqual({ p: 'P000', hash: '00000000' });
    expect(anlzPathOf('/Contents/UnknownArtist/UnknownAlbum/a.mp3')).toEqual({ p: 'P07D', hash: '00012BE9' });
  });

  it('frames every file in PMAI with section lengths that add up', () => {
    const files = renderAnlzFiles(track());
    const expected: Record<string, string[]> = {
      'ANLZ0000.DAT': ['PPTH', 'PVBR', 'PQTZ', 'PWAV', 'PWV2', 'PCOB', 'PCOB'],
      'ANLZ0000.EXT': ['PPTH', 'PWV3', 'PCOB', 'PCOB', 'PCO2', 'PCO2', 'PQT2', 'PWV5', 'PWV4'],
      'ANLZ0000.2EX': ['PPTH', 'PWV7', 'PWV6', 'PWVC', 'PVDI'],
    };
    for (const [name, bytes] of Object.entries(files)) {
      const view = new DataView(bytes.buffer, bytes.byteOffset);
      expect(String.fromCharCode(...bytes.subarray(0, 4))).toBe('PMAI');
      expect([view.getUint32(4), view.getUint32(8)]).toEqual([28, bytes.length]);
      expect(sections(bytes).map((s) => s.tag)).toEqual(expected[name]);
    }
    // A 10 s track has 1501 detail entries.
    const ext = sections(files['ANLZ0000.EXT']);
    const two = sections(files['ANLZ0000.2EX']);
    expect(ext.find((s) => s.tag === 'PWV3')!.total).toBe(1525);
    expect(ext.find((s) => s.tag === 'PWV5')!.total).toBe(3026);
    expect(two.find((s) => s.tag === 'PWV7')!.total).toBe(4527);
    expect(ext.find((s) => s.tag === 'PWV4')!.total).toBe(7224);
  });

  it('writes comments of extended cues whole up to 256 code units, never half a pair', () => {
    const entryLength = (comment: string) => {
      const t = track({ cues: [{ in: 0, out: null, kind: 1, comment }] });
      const ext = renderAnlzFiles(t)['ANLZ0000.EXT'];
      const co2 = sections(ext).find((s) => s.tag === 'PCO2')!;
      const view = new DataView(ext.buffer, ext.byteOffset);
      return [view.getUint32(co2.at + 20 + 8), view.getUint32(co2.at + 20 + 40)];
    };
    expect(entryLength('')).toEqual([88, 0]);
    expect(entryLength('x'.repeat(300))).toEqual([602, 514]);
    expect(entryLength('x'.repeat(255) + '😀')).toEqual([88 + 512, 512]);
  });

  it('beat entries: bars from the downbeat, tempi from the intervals', () => {
    const grid = [0, 0.5, 1, 1.5, 2, 2.5];
    expect(beatEntries(track({ beatGrid: grid, downbeatIndex: 2 })).map((b) => b.bar)).toEqual([3, 4, 1, 2, 3, 4]);
    const one = beatEntries(track({ beatGrid: [1], downbeatIndex: 0, bpm: 128 }));
    expect(one).toEqual([{ bar: 1, tempo: 12800, ms: 1000, bpm: 128 }]);
    const close = beatEntries(track({ beatGrid: [1, 1.005], bpm: 124 }));
    expect(close.map((b) => b.tempo)).toEqual([12400, 12400]);
  });

  it('PQT2 marks tempo changes and has zero fields for an empty grid', () => {
    const pqt2 = (t: ExportTrack) => {
      const ext = renderAnlzFiles(t)['ANLZ0000.EXT'];
      const s = sections(ext).find((x) => x.tag === 'PQT2')!;
      const v = new DataView(ext.buffer, ext.byteOffset);
      return { flag: v.getUint32(s.at + 16), first: v.getUint32(s.at + 24), count: v.getUint32(s.at + 40), total: s.total, v0: s.total > 56 ? v.getUint16(s.at + 56) : null };
    };
    expect(pqt2(track({ beatGrid: [0, 0.5, 1] })).flag).toBe(0x01000002);
    expect(pqt2(track({ beatGrid: [0, 0.5, 1.2] })).flag).toBe(0x02000002);
    expect(pqt2(track({ beatGrid: [] }))).toEqual({ flag: 0x01000002, first: 0, count: 0, total: 56, v0: null });
    expect(pqt2(track({ beatGrid: [2] })).v0).toBe(399);
  });

  it('cues: the downbeat, then markers and loops in slot order', () => {
    const markers = [null, { time: 1.2345, loop: null, label: 'drop' }, { time: 4, loop: { start: 4, end: 6 } }];
    expect(exportCues(markers, [0.5], [0.25])).toEqual([
      { in: 500, out: null, kind: 2, comment: '' },
      { in: 1235, out: null, kind: 1, comment: 'drop' },
      { in: 4000, out: 6000, kind: 8, comment: '' },
    ]);
    expect(exportCues([], [], [0.25])[0]!.in).toBe(250);
    expect(exportCues([], [], [])[0]!.in).toBe(0);
  });

  it('are read back by an independent reader (rekordbox-parser)', () => {
    const t = track({ cues: [{ in: 500, out: null, kind: 2, comment: '' }, { in: 4000, out: 6000, kind: 8, comment: 'loop' }] });
    const files = renderAnlzFiles(t);
    const dat = parseAnlz(Buffer.from(files['ANLZ0000.DAT']));
    const tags = dat.sections.map((s: { fourcc: number }) => s.fourcc);
    expect(tags.length).toBe(7);
    const grid = dat.sections.find((s: { body: { beats?: unknown[] } }) => Array.isArray(s.body?.beats));
    expect(grid.body.beats.length).toBe(t.beatGrid.length);
    expect(grid.body.beats[2].time).toBe(Math.round(t.beatGrid[2]! * 1000));
    const path = dat.sections.find((s: { body: { path?: string } }) => typeof s.body?.path === 'string');
    expect(path.body.path).toBe('/Contents/Artist/Album/a.mp3');
    const ext = parseAnlz(Buffer.from(files['ANLZ0000.EXT']));
    expect(ext.sections.length).toBe(9);
    const two = parseAnlz(Buffer.from(files['ANLZ0000.2EX']));
    expect(two.sections.length).toBe(5);
  });
});
