// The rows of the device database for one export, table by table, as `onelibrary_write` takes
// them: one content row per track, the name tables with ids in order of first use, the keys in
// the device's order, and the fixed colour, menu, category and sort tables the players browse by.

import { anlzPathOf } from './anlz';
import { cutUnits, type ExportTrack } from './track';

export type DumpRow = Record<string, string | number | null>;
export type DeviceDump = Record<string, DumpRow[]>;

export const COLOR_NAMES = ['Pink', 'Red', 'Orange', 'Yellow', 'Green', 'Aqua', 'Blue', 'Purple'] as const;

export const KEY_ORDER: readonly string[] = [
  ...Array.from({ length: 12 }, (_, i) => `${i + 1}A`),
  ...Array.from({ length: 12 }, (_, i) => `${i + 1}B`),
  'Eb',
  'Ebm',
  'Bbm',
  'C',
];

// [menuItem_id, kind, word]
const MENU: readonly [number, number, string][] = [
  [1, 128, 'GENRE'], [2, 129, 'ARTIST'], [3, 130, 'ALBUM'], [4, 131, 'TRACK'], [5, 133, 'BPM'], [6, 134, 'RATING'],
  [7, 135, 'YEAR'], [8, 136, 'REMIXER'], [9, 137, 'LABEL'], [10, 138, 'ORIGINAL ARTIST'], [11, 139, 'KEY'], [12, 141, 'CUE'],
  [13, 142, 'COLOR'], [14, 146, 'TIME'], [15, 147, 'BITRATE'], [16, 148, 'FILE NAME'], [17, 132, 'PLAYLIST'],
  [18, 152, 'HOT CUE BANK'], [19, 149, 'HISTORY'], [20, 145, 'SEARCH'], [21, 150, 'COMMENTS'], [22, 140, 'DATE ADDED'],
  [23, 151, 'DJ PLAY COUNT'], [24, 144, 'FOLDER'], [25, 161, 'DEFAULT'], [26, 162, 'ALPHABET'], [27, 170, 'MATCHING'],
];

// [category_id, menuItem_id, sequenceNo, isVisible]
const CATEGORY: readonly [number, number, number, number][] = [
  [1, 1, 11, 1], [2, 2, 1, 1], [3, 3, 2, 1], [4, 4, 3, 1], [5, 17, 5, 1], [6, 5, 0, 0], [7, 6, 0, 0], [8, 7, 13, 1],
  [9, 8, 0, 0], [10, 9, 10, 1], [11, 10, 0, 0], [12, 11, 4, 1], [15, 13, 0, 0], [17, 24, 9, 1], [18, 20, 7, 1],
  [19, 14, 0, 0], [20, 15, 0, 0], [21, 16, 0, 0], [22, 19, 6, 1], [23, 18, 0, 0], [26, 27, 8, 1], [27, 22, 12, 0],
];

// [sort_id, menuItem_id, sequenceNo, isVisible]
const SORT: readonly [number, number, number, number][] = [
  [0, 25, 1, 1], [1, 26, 2, 1], [2, 2, 3, 1], [3, 3, 4, 1], [4, 5, 5, 1], [5, 6, 6, 1], [6, 1, 12, 1], [7, 21, 0, 0],
  [8, 14, 9, 1], [9, 8, 0, 0], [10, 9, 8, 1], [11, 10, 0, 0], [12, 11, 7, 1], [13, 15, 0, 0], [15, 13, 0, 0],
  [16, 23, 11, 1], [17, 22, 10, 1],
];

/** Ids 1, 2, 3, … in order of first occurrence; missing and empty names get none. */
function allot(names: readonly (string | null)[]): Map<string, number> {
  const ids = new Map<string, number>();
  for (const n of names) if (n && !ids.has(n)) ids.set(n, ids.size + 1);
  return ids;
}

function keyIds(keys: readonly (string | null)[]): Map<string, number> {
  const used = new Set(keys.filter((k): k is string => !!k));
  const ordered = [...KEY_ORDER.filter((k) => used.has(k)), ...[...used].filter((k) => !KEY_ORDER.includes(k))];
  return new Map(ordered.map((k, i) => [k, i + 1]));
}

const idOf = (ids: Map<string, number>, name: string | null) => (name ? (ids.get(name) ?? null) : null);

function contentRow(t: ExportTrack, i: number, ids: Record<'artist' | 'album' | 'genre' | 'key', Map<string, number>>): DumpRow {
  const { p, hash } = anlzPathOf(t.relPath);
  const color = t.colorName ? COLOR_NAMES.indexOf(t.colorName as (typeof COLOR_NAMES)[number]) : -1;
  return {
    content_id: i + 1,
    title: t.title,
    titleForSearch: t.title.toLowerCase(),
    subtitle: '',
    bpmx100: Math.round(t.bpm * 100),
    length: Math.round(t.durationMs / 1000),
    trackNo: 0,
    discNo: 0,
    artist_id_artist: idOf(ids.artist, t.artist),
    artist_id_remixer: null,
    artist_id_originalArtist: null,
    artist_id_composer: null,
    artist_id_lyricist: 0,
    album_id: idOf(ids.album, t.album),
    genre_id: idOf(ids.genre, t.genre),
    label_id: null,
    key_id: idOf(ids.key, t.key),
    color_id: color >= 0 ? color + 1 : null,
    image_id: null,
    djComment: cutUnits(t.djComment, 256),
    rating: t.rating,
    releaseYear: 0,
    releaseDate: '',
    dateCreated: t.dateCreated,
    dateAdded: t.dateAdded,
    path: t.relPath,
    fileName: t.fileName,
    fileSize: t.fileSize,
    fileType: t.fileType,
    bitrate: t.bitrate,
    bitDepth: t.bitDepth,
    samplingRate: t.samplingRate,
    isrc: '',
    djPlayCount: 0,
    isHotCueAutoLoadOn: 1,
    isKuvoDeliverStatusOn: 1,
    kuvoDeliveryComment: '',
    masterDbId: 0,
    masterContentId: 0,
    analysisDataFilePath: `/PIONEER/USBANLZ/${p}/${hash}/ANLZ0000.DAT`,
    analysedBits: 105,
    contentLink: 0,
    hasModified: 0,
    cueUpdateCount: 0,
    analysisDataUpdateCount: 0,
    informationUpdateCount: 0,
  };
}

export function buildDeviceDump(tracks: readonly ExportTrack[], exportDate: string): DeviceDump {
  const ids = {
    artist: allot(tracks.map((t) => t.artist)),
    album: allot(tracks.map((t) => t.album)),
    genre: allot(tracks.map((t) => t.genre)),
    key: keyIds(tracks.map((t) => t.key)),
  };
  const labels = allot(tracks.map((t) => t.label));
  const named = (m: Map<string, number>, id: string) => [...m].map(([name, n]) => ({ [id]: n, name }));
  return {
    content: tracks.map((t, i) => contentRow(t, i, ids)),
    artist: [...ids.artist].map(([name, n]) => ({ artist_id: n, name, nameForSearch: name.toLowerCase() })),
    album: [...ids.album].map(([name, n]) => ({
      album_id: n,
      name,
      artist_id: null,
      image_id: null,
      isComplation: 0,
      nameForSearch: name.toLowerCase(),
    })),
    genre: named(ids.genre, 'genre_id'),
    label: named(labels, 'label_id'),
    key: named(ids.key, 'key_id'),
    color: COLOR_NAMES.map((name, i) => ({ color_id: i + 1, name })),
    playlist: [],
    playlist_content: [],
    menuItem: MENU.map(([id, kind, word]) => ({ menuItem_id: id, kind, name: `\uFFFA${word}\uFFFB` })),
    category: CATEGORY.map(([id, menu, seq, visible]) => ({ category_id: id, menuItem_id: menu, sequenceNo: seq, isVisible: visible })),
    sort: SORT.map(([id, menu, seq, visible]) => ({
      sort_id: id,
      menuItem_id: menu,
      sequenceNo: seq,
      isVisible: visible,
      isSelectedAsSubColumn: 0,
    })),
    property: [
      {
        deviceName: '',
        dbVersion: '1000',
        numberOfContents: tracks.length,
        createdDate: exportDate,
        backGroundColorType: 3,
        myTagMasterDBID: 0,
      },
    ],
  };
}
