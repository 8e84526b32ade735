// One exported track as the analysis files and the device dump read it, built from a library
// item, its cached analysis and where the copy put the audio; its cue list and beat entries.

import type { TrackAnalysis } from '../engine/types';
import type { ItemMarker, LibraryItem } from '../library/records';

export interface ExportCue {
  /** Milliseconds. */
  in: number;
  /** Milliseconds, or null for a point cue. */
  out: number | null;
  kind: number;
  comment: string;
}

export interface ExportTrack {
  relPath: string;
  fileName: string;
  fileSize: number;
  fileType: number;
  samplingRate: number;
  bitDepth: number;
  bitrate: number;
  durationMs: number;
  bpm: number;
  title: string;
  subtitle: string;
  artist: string | null;
  album: string | null;
  genre: string | null;
  label: null;
  key: string | null;
  colorName: string | null;
  rating: number;
  djComment: string;
  dateCreated: string;
  dateAdded: string;
  beatGrid: number[];
  downbeatIndex: number;
  /** (min, max) pairs, 150 per second. */
  peaks: ArrayLike<number>;
  /** The analysis's band levels: (low, mid, high) per band frame, each divided by its maximum. */
  bands: ArrayLike<number>;
  cues: ExportCue[];
}

export interface BeatEntry {
  bar: number;
  tempo: number;
  ms: number;
  bpm: number;
}

/** What of a cached analysis the export reads. */
export type ExportAnalysis = Pick<TrackAnalysis, 'bpm' | 'duration' | 'beatGrid' | 'downbeats'> &
  Partial<Pick<TrackAnalysis, 'camelot'>> & { peaks?: ArrayLike<number>; bandLevels?: ArrayLike<number> };

const FILE_TYPES: Record<string, number> = { mp3: 1, m4a: 4, aac: 4, flac: 5, wav: 11, aiff: 12, aif: 12 };

const DEVICE_COLORS: Record<string, string> = {
  pink: 'Pink',
  red: 'Red',
  'light-red': 'Red',
  'dark-red': 'Red',
  orange: 'Orange',
  yellow: 'Yellow',
  green: 'Green',
  turquoise: 'Aqua',
  'light-blue': 'Aqua',
  blue: 'Blue',
  purple: 'Purple',
  magenta: 'Purple',
};

/** The device's colour of an item colour; null for black, gray, brown, white and none. */
export function deviceColorOf(color: string | null | undefined): string | null {
  return (color && DEVICE_COLORS[color]) || null;
}

export function fileTypeOf(fileName: string): number {
  const dot = fileName.lastIndexOf('.');
  return FILE_TYPES[(dot < 0 ? fileName : fileName.slice(dot + 1)).toLowerCase()] ?? 0;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Year-month-day of a time in local time. */
export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/**
 * At most `units` UTF-16 code units of a text, cut between code points: a pair is never split,
 * so the result is always well-formed text.
 */
export function cutUnits(text: string, units: number): string {
  if (text.length <= units) return text;
  const c = text.charCodeAt(units - 1);
  return text.slice(0, c >= 0xd800 && c <= 0xdbff ? units - 1 : units);
}

const ms = (seconds: number) => Math.round(seconds * 1000);

/** The first cue at the downbeat (or the first beat, or 0), then the item's markers in slot order. */
export function exportCues(markers: readonly (ItemMarker | null)[], downbeats: readonly number[], grid: readonly number[]): ExportCue[] {
  const first = downbeats[0] ?? grid[0] ?? 0;
  const cues: ExportCue[] = [{ in: ms(first), out: null, kind: 2, comment: '' }];
  for (const m of markers) {
    if (!m) continue;
    const comment = m.label ?? '';
    if (m.loop) cues.push({ in: ms(m.loop.start), out: ms(m.loop.end), kind: 8, comment });
    else cues.push({ in: ms(m.time), out: null, kind: 1, comment });
  }
  return cues;
}

export function exportTrackFor(item: LibraryItem, analysis: ExportAnalysis, destination: string, prefix: string): ExportTrack | null {
  if (!destination) return null;
  const fileName = destination.slice(destination.lastIndexOf('/') + 1);
  const fileType = fileTypeOf(fileName);
  const grid = item.overrides.grid ?? analysis.beatGrid;
  const firstDownbeat = analysis.downbeats[0];
  const found = firstDownbeat === undefined ? -1 : grid.findIndex((b) => Math.abs(b - firstDownbeat) < 0.01);
  const date = localDate(item.dateAdded);
  const overrideBpm = item.overrides.bpm;
  return {
    relPath: `${prefix}/${destination}`,
    fileName,
    fileSize: item.size,
    fileType,
    samplingRate: 44100,
    bitDepth: fileType === 5 || fileType === 11 || fileType === 12 ? 16 : 0,
    bitrate: fileType === 11 ? 1411 : 0,
    durationMs: Math.round(analysis.duration * 1000),
    bpm: overrideBpm !== undefined && overrideBpm > 0 ? overrideBpm : analysis.bpm,
    title: item.name,
    subtitle: '',
    artist: item.artist ?? null,
    album: item.album ?? null,
    genre: item.genre ?? null,
    label: null,
    key: analysis.camelot ? analysis.camelot : null,
    colorName: deviceColorOf(item.color),
    rating: item.rating,
    djComment: item.notes,
    dateCreated: date,
    dateAdded: date,
    beatGrid: [...grid],
    downbeatIndex: Math.max(0, found),
    peaks: analysis.peaks ?? [],
    bands: analysis.bandLevels ?? [],
    cues: exportCues(item.markers, analysis.downbeats, grid),
  };
}

/** One entry per beat of the grid: bar position, tempo × 100 and time. */
export function beatEntries(track: ExportTrack): BeatEntry[] {
  const grid = track.beatGrid;
  const fallback = 60 / track.bpm;
  return grid.map((t, i) => {
    let interval = grid.length === 1 ? fallback : i + 1 < grid.length ? grid[i + 1]! - t : t - grid[i - 1]!;
    if (!(interval > 0.01)) interval = fallback;
    const bpm = 60 / interval;
    const tempo = Math.min(65535, Math.max(1, Math.round(bpm * 100)));
    return { bar: ((((i - track.downbeatIndex) % 4) + 4) % 4) + 1, tempo, ms: ms(t), bpm };
  });
}
