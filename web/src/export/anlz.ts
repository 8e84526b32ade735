// The three analysis files a device player reads per track (ANLZ0000.DAT, .EXT and .2EX): their
// sections, the waveforms derived from the analysis, the cue lists, and the folder and hash
// under which a track's files lie.

import { ByteBuilder } from './bytes';
import { beatEntries, cutUnits, type BeatEntry, type ExportCue, type ExportTrack } from './track';

export type AnlzFiles = Record<'ANLZ0000.DAT' | 'ANLZ0000.EXT' | 'ANLZ0000.2EX', Uint8Array>;

const hex = (n: number, digits: number) => n.toString(16).toUpperCase().padStart(digits, '0');

/** Folder name and hash of a track path (its UTF-16 code units, the leading "/" included). */
export function anlzPathOf(relPath: string): { p: string; hash: string } {
  let h = 0;
  for (let i = 0; i < relPath.length; i++) {
    const c = relPath.charCodeAt(i);
    h = (Math.imul(h, 23497) + c) >>> 0;
    h = (Math.imul(h, 37813) + c) >>> 0;
  }
  const n = h % 200003;
  const folder = (n & 1) | ((n >> 1) & 2) | ((n >> 4) & 0x0c) | ((n >> 5) & 0x10) | ((n >> 8) & 0x20) | ((n >> 10) & 0x40);
  return { p: `P${hex(folder, 3)}`, hash: hex(n, 8) };
}

/** Frame k of N taken from F frames: repeated or skipped, never averaged. */
const frameOf = (k: number, frames: number, count: number) => Math.min(frames - 1, Math.floor((k * frames) / count));
const clamp01 = (v: number | undefined) => Math.min(1, Math.max(0, v ?? 0));

interface Waveforms {
  n: number;
  detailHeight: Uint8Array;
  previewHeight: Uint8Array;
  tinyHeight: Uint8Array;
  /** low, mid, high per detail entry (0..7). */
  detailBands: Uint8Array[];
  /** low, mid, high per wide entry (0..127). */
  wideBands: Uint8Array[];
  previewColor: Uint8Array;
}

function heights(peaks: ArrayLike<number>, count: number, scale: number): Uint8Array {
  const out = new Uint8Array(count);
  const frames = Math.floor(peaks.length / 2);
  if (frames === 0) return out;
  for (let k = 0; k < count; k++) out[k] = Math.min(scale, Math.round(clamp01(peaks[2 * frameOf(k, frames, count) + 1]) * scale));
  return out;
}

function bandValues(bands: ArrayLike<number>, count: number, scale: number): Uint8Array[] {
  const out = [new Uint8Array(count), new Uint8Array(count), new Uint8Array(count)];
  if (bands.length === 0) return out;
  const frames = Math.max(1, Math.floor(bands.length / 3));
  for (let k = 0; k < count; k++) {
    const f = Math.min(frames - 1, Math.max(0, Math.floor((k * frames) / count)));
    for (let b = 0; b < 3; b++) out[b]![k] = Math.round(clamp01(bands[3 * f + b]) * scale);
  }
  return out;
}

function waveforms(track: ExportTrack): Waveforms {
  const n = Math.max(1, Math.floor((track.durationMs / 1000) * 150) + 1);
  const detailBands = bandValues(track.bands, n, 7);
  const previewColor = new Uint8Array(400);
  for (let k = 0; k < 400; k++) previewColor[k] = detailBands[2]![frameOf(k, n, 400)]!;
  return {
    n,
    detailHeight: heights(track.peaks, n, 31),
    previewHeight: heights(track.peaks, 400, 31),
    tinyHeight: heights(track.peaks, 100, 15),
    detailBands,
    wideBands: bandValues(track.bands, 1200, 127),
    previewColor,
  };
}

/** A section: tag, header length, total length, then its fields. */
function section(tag: string, headerLength: number, body: (b: ByteBuilder) => void): Uint8Array {
  const fields = new ByteBuilder();
  body(fields);
  const out = new ByteBuilder().tag(tag).u32(headerLength).u32(12 + fields.size).raw(fields.bytes());
  return out.bytes();
}

function pathSection(relPath: string): Uint8Array {
  return section('PPTH', 16, (b) => b.u32(relPath.length * 2 + 2).utf16be(relPath).zeros(2));
}

const TYPE_POINT = 0x010003e8;
const TYPE_LOOP = 0x020003e8;
const typeWord = (cue: ExportCue) => (cue.out === null ? TYPE_POINT : TYPE_LOOP);
const outField = (cue: ExportCue) => (cue.out === null ? 0xffffffff : cue.out);

type CueNumber = (cue: ExportCue) => number;
const asKind: CueNumber = (c) => c.kind;
const extendedNumber: CueNumber = (c) => (c.kind === 6 ? 5 : c.kind === 8 ? 7 : c.kind);

function cueList(listType: number, cues: readonly ExportCue[], number: CueNumber): Uint8Array {
  const entries = cues.map((cue) =>
    section('PCPT', 28, (b) =>
      b.u32(number(cue)).u32(0).u32(0x00010000).u32(0xffffffff).u32(typeWord(cue)).u32(cue.in).u32(outField(cue)).zeros(16),
    ),
  );
  return section('PCOB', 24, (b) => {
    b.u32(listType).u32(entries.length).u32(0xffffffff);
    for (const e of entries) b.raw(e);
  });
}

function extendedCueList(listType: number, cues: readonly ExportCue[]): Uint8Array {
  const entries = cues.map((cue) => {
    const comment = cutUnits(cue.comment, 256);
    const c = comment.length === 0 ? 0 : comment.length * 2 + 2;
    return section('PCP2', 16, (b) => {
      b.u32(extendedNumber(cue)).u32(typeWord(cue)).u32(cue.in).u32(outField(cue)).u32(0x00010000).u32(0).u32(0).u32(c);
      if (c > 0) b.utf16be(comment).zeros(2);
      b.u32(0x001aff00).zeros(40);
    });
  });
  return section('PCO2', 20, (b) => {
    b.u32(listType).u32(entries.length << 16);
    for (const e of entries) b.raw(e);
  });
}

function beatGridSection(beats: readonly BeatEntry[]): Uint8Array {
  return section('PQTZ', 24, (b) => {
    b.u32(0).u32(0x00080000).u32(beats.length);
    const bytes = new Uint8Array(8 * beats.length);
    const view = new DataView(bytes.buffer);
    beats.forEach((beat, i) => {
      view.setUint16(8 * i, beat.bar & 0xffff);
      view.setUint16(8 * i + 2, beat.tempo & 0xffff);
      view.setUint32(8 * i + 4, beat.ms >>> 0);
    });
    b.raw(bytes);
  });
}

function extendedBeatGrid(beats: readonly BeatEntry[]): Uint8Array {
  const tempos = new Set(beats.map((b) => b.tempo));
  const first = beats[0];
  const last = beats[beats.length - 1];
  const word = (beat: BeatEntry | undefined) => (beat ? ((beat.bar << 16) | beat.tempo) >>> 0 : 0);
  return section('PQT2', 56, (b) => {
    b.u32(0).u32(tempos.size > 1 ? 0x02000002 : 0x01000002).u32(0);
    b.u32(word(first)).u32(first?.ms ?? 0).u32(word(last)).u32(last?.ms ?? 0).u32(beats.length).u32(0).u32(0).u32(0);
    const values = new Uint8Array(2 * beats.length);
    const view = new DataView(values.buffer);
    let v = 399;
    beats.forEach((beat, i) => {
      if (i > 0) v = (((v + Math.round(188 * (beat.bpm - 147) + 163)) % 1000) + 1000) % 1000;
      view.setUint16(2 * i, v);
    });
    b.raw(values);
  });
}

function fileOf(sections: readonly Uint8Array[]): Uint8Array {
  const total = 28 + sections.reduce((s, x) => s + x.length, 0);
  const file = new ByteBuilder().tag('PMAI').u32(28).u32(total).u32(1).u32(0x00010000).u32(0x00010000).u32(0);
  for (const s of sections) file.raw(s);
  return file.bytes();
}

export function renderAnlzFiles(track: ExportTrack): AnlzFiles {
  const w = waveforms(track);
  const beats = beatEntries(track);
  const cues = track.cues;
  const ofKinds = (...kinds: number[]) => cues.filter((c) => kinds.includes(c.kind));
  const path = pathSection(track.relPath);
  const [low, mid, high] = w.detailBands as [Uint8Array, Uint8Array, Uint8Array];
  const [wideLow, wideMid, wideHigh] = w.wideBands as [Uint8Array, Uint8Array, Uint8Array];

  const dat = fileOf([
    path,
    section('PVBR', 16, (b) => b.u32(0).zeros(1604)),
    beatGridSection(beats),
    section('PWAV', 20, (b) => {
      b.u32(400).u32(0x00010000);
      const bytes = new Uint8Array(400);
      for (let k = 0; k < 400; k++) bytes[k] = ((w.previewColor[k]! & 7) << 5) | (w.previewHeight[k]! & 31);
      b.raw(bytes);
    }),
    section('PWV2', 20, (b) => {
      b.u32(100).u32(0x00010000);
      b.raw(w.tinyHeight.map((v) => v & 15));
    }),
    cueList(1, ofKinds(1, 2, 3), asKind),
    cueList(0, ofKinds(0), () => 0),
  ]);

  const ext = fileOf([
    path,
    section('PWV3', 24, (b) => {
      b.u32(1).u32(w.n).u32(0x00960000);
      const bytes = new Uint8Array(w.n);
      for (let k = 0; k < w.n; k++) bytes[k] = ((high[k]! & 7) << 5) | (w.detailHeight[k]! & 31);
      b.raw(bytes);
    }),
    cueList(1, ofKinds(6, 8), extendedNumber),
    cueList(0, [], asKind),
    extendedCueList(1, ofKinds(1, 2, 3, 6, 8)),
    extendedCueList(0, ofKinds(0)),
    extendedBeatGrid(beats),
    section('PWV5', 24, (b) => {
      b.u32(2).u32(w.n).u32(0x00960305);
      const bytes = new Uint8Array(2 * w.n);
      for (let k = 0; k < w.n; k++) {
        const v = ((low[k]! & 7) << 13) | ((mid[k]! & 7) << 10) | ((high[k]! & 7) << 7) | ((w.detailHeight[k]! & 31) << 2) | 3;
        bytes[2 * k] = v & 0xff;
        bytes[2 * k + 1] = v >>> 8;
      }
      b.raw(bytes);
    }),
    section('PWV4', 24, (b) => {
      b.u32(6).u32(1200).u32(0);
      const bytes = new Uint8Array(7200);
      const view = new DataView(bytes.buffer);
      for (let k = 0; k < 1200; k++)
        [wideLow, wideMid, wideHigh].forEach((band, c) => view.setUint16(6 * k + 2 * c, Math.round((band[k]! / 127) * 16384)));
      b.raw(bytes);
    }),
  ]);

  const twoEx = fileOf([
    path,
    section('PWV7', 24, (b) => {
      b.u32(3).u32(w.n).u32(0x00960000);
      const bytes = new Uint8Array(3 * w.n);
      for (let k = 0; k < w.n; k++)
        for (let c = 0; c < 3; c++) bytes[3 * k + c] = Math.round((w.detailBands[c]![k]! / 7) * 127) & 127;
      b.raw(bytes);
    }),
    section('PWV6', 20, (b) => {
      b.u32(3).u32(1200);
      const bytes = new Uint8Array(3600);
      for (let k = 0; k < 1200; k++) for (let c = 0; c < 3; c++) bytes[3 * k + c] = Math.round((w.wideBands[c]![k]! / 127) * 32);
      b.raw(bytes);
    }),
    section('PWVC', 14, (b) => b.u16(0).u16(80).u16(125).u16(104)),
    section('PVDI', 24, (b) => b.u32(1024).u32(Math.round(track.samplingRate / 2)).u32(1)),
  ]);

  return { 'ANLZ0000.DAT': dat, 'ANLZ0000.EXT': ext, 'ANLZ0000.2EX': twoEx };
}
