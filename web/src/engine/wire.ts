// Records that cross the bridge to the native side: the graph specification, the arguments and
// replies of the native commands, and the payloads of the events the native side emits.
// Field names are the wire's own (camelCase, a few snake_case where the native side says so).

import type { FilterType } from './laws';

// ---------------------------------------------------------------------------------------------
// Graph specification (audio_apply)

export interface LoopRegionWire {
  start: number;
  end: number;
}

/** One buffer of the graph; `upload` true means the samples follow with audio_upload_pcm. */
export interface WireBuffer {
  id: string;
  path: string | null;
  upload: boolean;
}

export interface SourceSpec {
  kind: 'source';
  id: string;
  buffer: string | null;
  input: string | null;
  offset: number;
  playing: boolean;
  rate: number;
  pitch: number;
  loop: LoopRegionWire | null;
}

export interface GainSpec {
  kind: 'gain';
  id: string;
  gain: number;
}

export interface EqSpec {
  kind: 'eq';
  id: string;
  bands: 3 | 4;
  low: number;
  loMid: number;
  mid: number;
  hiMid: number;
  high: number;
}

export interface FilterSpec {
  kind: 'filter';
  id: string;
  type: FilterType;
  frequency: number;
  q: number;
  gain: number;
}

export interface AnalyserSpec {
  kind: 'analyser';
  id: string;
}

export type EffectKind = 'reverb' | 'echo' | 'chorus' | 'stutter';

export interface EffectSpec {
  kind: 'effect';
  id: string;
  effect: EffectKind | null;
  level: number;
  time: number;
  feedback: number;
  toneHz: number;
  toneType: FilterType;
  dampingHz: number;
  freeze: boolean;
  shimmer: boolean;
  sendGate: boolean;
  wide: boolean;
  filter: boolean;
  lfoRate: number;
  lfoAmp: number;
  lfoBeats: number;
  sub: number;
  repeat: number;
}

export type NodeSpec = SourceSpec | GainSpec | EqSpec | FilterSpec | AnalyserSpec | EffectSpec;

/** The master record: a gain record whose `kind` the native reader skips. */
export interface MasterSpec {
  kind: 'gain';
  id: 'master';
  gain: number;
}

export interface ChannelPair {
  left: number;
  right: number;
}

/** An output bus or input anchor routed to a device ("default", "none" or a device id). */
export interface RouteSpec {
  id: string;
  device: string;
  channels: ChannelPair;
}

export type OutputSpec = RouteSpec;
export type InputSpec = RouteSpec;

export type Edge = [from: string, to: string];

export interface WireGraphSpec {
  buffers: WireBuffer[];
  nodes: NodeSpec[];
  edges: Edge[];
  master: MasterSpec;
  outputs: OutputSpec[];
  inputs: InputSpec[];
}

/** Tempo reference of an effect node; null leaves the effect on its own 120 BPM. */
export interface GridRef {
  bpm: number;
  sourceId: string;
  anchorTime: number;
  anchorBeat: number;
}

/** Parameter names that audio_set_param accepts. */
export type SourceParam = 'rate' | 'pitch';
export type GainParam = 'gain';
export type EqParam = 'low' | 'loMid' | 'mid' | 'hiMid' | 'high';
export type FilterParam = 'frequency';
export type EffectParam =
  | 'sendGate'
  | 'level'
  | 'time'
  | 'feedback'
  | 'damping'
  | 'freeze'
  | 'shimmer'
  | 'tone'
  | 'toneType'
  | 'lfoRate'
  | 'lfoBeats'
  | 'lfoAmp'
  | 'wide'
  | 'hold'
  | 'sub'
  | 'repeat'
  | 'filter';
export type ParamName = SourceParam | GainParam | EqParam | FilterParam | EffectParam;

// ---------------------------------------------------------------------------------------------
// Audio commands

/** "now" (or absent) is the engine's current time; a number is engine-clock seconds. */
export type WireWhen = 'now' | number;

interface Seq {
  seq: number;
}
interface Timed extends Seq {
  when?: WireWhen;
}

export interface StartInfo {
  clock: number;
  sampleRate: number;
}

export interface ApplyResult {
  failedBuffers: string[];
  warmBuffers: string[];
}

export interface LatencyInfo {
  bufferFrames: number | null;
  bufferMs: number | null;
  sampleRate: number | null;
  rangeMin: number | null;
  rangeMax: number | null;
  deviceLatencyMs: number | null;
}

export interface AudioDeviceInfo {
  id: string;
  name: string;
  isDefault: boolean;
  outChannels?: number;
  inChannels?: number;
}

export interface MicPermission {
  supported: boolean;
  /** null while the user has not decided. */
  granted: boolean | null;
}

/**
 * A phase alignment: the target moves by what is left of `deltaCells` between its phase in its
 * cell and the reference's in its own, both measured by the engine when the move takes effect.
 */
export interface PhaseAlignment {
  targetId: string;
  refId: string;
  deltaCells: number;
  targetCell: number;
  targetCellStart: number;
  refCell: number;
  refCellStart: number;
}

/** Arguments and reply of every native command, by name. */
export interface CommandMap {
  audio_start: { args: Seq; reply: StartInfo };
  audio_apply: { args: Seq & { spec: WireGraphSpec }; reply: ApplyResult };
  audio_set_playing: { args: Timed & { sourceId: string; playing: boolean }; reply: null };
  audio_seek: { args: Timed & { sourceId: string; offset: number }; reply: null };
  audio_seek_relative: { args: Timed & { sourceId: string; rel: number }; reply: null };
  audio_align_phase: { args: Timed & PhaseAlignment; reply: null };
  audio_align_grid: {
    args: Timed & { targetId: string; refId: string; targetGrid: number[]; refGrid: number[] };
    reply: null;
  };
  audio_seek_at_beat: {
    args: Timed & { sourceId: string; offset: number; beat: number; cell: number; loopEnd?: number };
    reply: null;
  };
  audio_set_loop: { args: Timed & { sourceId: string; region: LoopRegionWire | null }; reply: null };
  audio_set_param: { args: Timed & { nodeId: string; param: ParamName; value: number }; reply: null };
  audio_set_grid: { args: Timed & { nodeId: string; grid: GridRef | null }; reply: null };
  audio_set_buffer_size: { args: Seq & { frames: number | null }; reply: null };
  audio_latency: { args: Seq; reply: LatencyInfo };
  audio_close: { args: Seq; reply: null };
  audio_list_outputs: { args: Record<string, never>; reply: AudioDeviceInfo[] };
  audio_list_inputs: { args: Record<string, never>; reply: AudioDeviceInfo[] };
  audio_mic_permission_status: { args: Record<string, never>; reply: MicPermission };
  audio_mic_permission_request: { args: Record<string, never>; reply: MicPermission };
  audio_open_mic_settings: { args: Record<string, never>; reply: null };

  midi_list: { args: Record<string, never>; reply: [MidiPortInfo[], MidiPortInfo[]] };
  midi_request: { args: Record<string, never>; reply: [MidiPortInfo[], MidiPortInfo[]] };
  midi_connect: { args: { inputId: string }; reply: null };
  midi_disconnect: { args: { inputId: string }; reply: null };
  midi_send: { args: { outputId: string; bytes: number[] }; reply: null };

  library_tags: { args: { path: string }; reply: LibraryTags };
  library_fingerprint: { args: { path: string }; reply: string };
  onelibrary_check: { args: { volumeRoot: string }; reply: { db: 'absent' | 'ours' | 'foreign' } };
  onelibrary_copy: { args: { volumeRoot: string; from: string; to: string }; reply: CopyResult };
  onelibrary_write: {
    args: { volumeRoot: string; dump: Record<string, Record<string, unknown>[]>; anlz: AnlzFileSpec[] };
    reply: WriteResult;
  };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]['args'];
export type CommandReply<C extends CommandName> = CommandMap[C]['reply'];

/** The raw-body command and its request headers. */
export const UPLOAD_PCM_COMMAND = 'audio_upload_pcm';
export const UPLOAD_HEADERS = {
  bufferId: 'x-morva-buffer-id',
  path: 'x-morva-path',
  sampleRate: 'x-morva-sample-rate',
  channels: 'x-morva-channels',
  seq: 'x-morva-seq',
} as const;

// ---------------------------------------------------------------------------------------------
// audio://event

export const AUDIO_EVENT = 'audio://event';

/** Non-finite numbers arrive as null. */
export type WireNumber = number | null;

export interface TelemetryEntryWire {
  sourceId: string;
  position: WireNumber;
  level: WireNumber;
  levelL: WireNumber;
  levelR: WireNumber;
}

export interface TelemetryScopeWire {
  time_l: WireNumber[];
  time_r: WireNumber[];
  spectrum: number[];
}

export interface DeckSpectrumWire {
  deck: string;
  bins: number[];
}

export interface TelemetryEventWire {
  type: 'telemetry';
  entries: TelemetryEntryWire[];
  masterLevel: WireNumber;
  masterLevelL: WireNumber;
  masterLevelR: WireNumber;
  scope: TelemetryScopeWire;
  /** Engine time when the telemetry was sent: anchors the page's clock. */
  hostClock: WireNumber;
  /** Engine time at the start of the render block the positions describe (absent on older engines). */
  blockClock?: WireNumber;
  deckSpectra: DeckSpectrumWire[];
}

export interface SourceEndedEventWire {
  type: 'source-ended';
  sourceId: string;
}

export type AudioEventPayload = TelemetryEventWire | SourceEndedEventWire;

// ---------------------------------------------------------------------------------------------
// MIDI

export const MIDI_EVENT = 'midi://event';
export const MIDI_STATE = 'midi://state';

/** One endpoint; ids are "cm-" and an unsigned 32-bit decimal. */
export interface MidiPortInfo {
  id: string;
  name: string;
  manufacturer: string | null;
  product: string | null;
}

export interface MidiEventPayload {
  deviceId: string;
  bytes: number[];
}

export interface MidiStatePayload {
  reason: 'hotplug';
}

// ---------------------------------------------------------------------------------------------
// Library files and device-library export

export interface LibraryTags {
  title: string | null;
  artist: string | null;
  album: string | null;
  genre: string | null;
}

export interface CopyResult {
  finalTo: string;
  copied: boolean;
  bytes: number;
}

export interface AnlzFileSpec {
  rel_path: string;
  /** Standard Base64 with canonical padding. */
  bytes: string;
}

export interface WriteResult {
  dbPath: string;
  inserted: Record<string, number>;
  anlzFiles: number;
  anlzBytes: number;
}

/** Columns of the device database, per table that the interface fills, in schema order. */
export const EXPORT_TABLES = {
  content: [
    'content_id', 'title', 'titleForSearch', 'subtitle', 'bpmx100', 'length', 'trackNo', 'discNo',
    'artist_id_artist', 'artist_id_remixer', 'artist_id_originalArtist', 'artist_id_composer',
    'artist_id_lyricist', 'album_id', 'genre_id', 'label_id', 'key_id', 'color_id', 'image_id',
    'djComment', 'rating', 'releaseYear', 'releaseDate', 'dateCreated', 'dateAdded', 'path',
    'fileName', 'fileSize', 'fileType', 'bitrate', 'bitDepth', 'samplingRate', 'isrc',
    'djPlayCount', 'isHotCueAutoLoadOn', 'isKuvoDeliverStatusOn', 'kuvoDeliveryComment',
    'masterDbId', 'masterContentId', 'analysisDataFilePath', 'analysedBits', 'contentLink',
    'hasModified', 'cueUpdateCount', 'analysisDataUpdateCount', 'informationUpdateCount',
  ],
  artist: ['artist_id', 'name', 'nameForSearch'],
  album: ['album_id', 'name', 'artist_id', 'image_id', 'isComplation', 'nameForSearch'],
  genre: ['genre_id', 'name'],
  label: ['label_id', 'name'],
  key: ['key_id', 'name'],
  color: ['color_id', 'name'],
  playlist: ['playlist_id', 'sequenceNo', 'name', 'image_id', 'attribute', 'playlist_id_parent'],
  playlist_content: ['playlist_id', 'content_id', 'sequenceNo'],
  menuItem: ['menuItem_id', 'kind', 'name'],
  category: ['category_id', 'menuItem_id', 'sequenceNo', 'isVisible'],
  sort: ['sort_id', 'menuItem_id', 'sequenceNo', 'isVisible', 'isSelectedAsSubColumn'],
  property: [
    'deviceName', 'dbVersion', 'numberOfContents', 'createdDate', 'backGroundColorType',
    'myTagMasterDBID',
  ],
} as const satisfies Record<string, readonly string[]>;

// ---------------------------------------------------------------------------------------------
// Finite numbers only

/**
 * The path of the first number in `value` that is not finite ("spec.nodes[3].gain"), or null.
 * JSON turns such a number into null, which the native argument reader refuses; a refused
 * ordered command would also hold back every later one while the engine waits for its number.
 * The command layer checks its arguments with this before it sends anything.
 */
export function findNonFinite(value: unknown, path = ''): string | null {
  if (typeof value === 'number') return Number.isFinite(value) ? null : path || '(value)';
  if (value === null || typeof value !== 'object') return null;
  if (ArrayBuffer.isView(value)) {
    if (value instanceof DataView) return null;
    const arr = value as unknown as ArrayLike<number | bigint>;
    for (let i = 0; i < arr.length; i++) {
      const x = arr[i];
      if (typeof x === 'number' && !Number.isFinite(x)) return `${path}[${i}]`;
    }
    return null;
  }
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const hit = findNonFinite(value[i], `${path}[${i}]`);
      if (hit) return hit;
    }
    return null;
  }
  for (const [k, v] of Object.entries(value)) {
    const hit = findNonFinite(v, path ? `${path}.${k}` : k);
    if (hit) return hit;
  }
  return null;
}
