// Configured MIDI controllers and the user's controller profiles as stored in local storage.

/** The built-in profile that entries without a usable profile id fall back to. */
export const DEFAULT_PROFILE_ID = 'xone-k3';
export const PROFILE_FORMAT_PREFIX = 'morva.controller/';

export type MidiChannelSetting = 'omni' | number;

export interface ControllerEntry {
  id: string;
  inputId: string | null;
  outputId: string | null;
  channel: MidiChannelSetting;
  profileId: string;
}

/** A stored controller profile: the fields the store checks; the rest belongs to the profile. */
export interface StoredProfile {
  format: string;
  mappings: unknown[];
  [field: string]: unknown;
}

/** A changed copy of a profile, or null/undefined when nothing changed. */
export type ProfileMigration = (profile: StoredProfile) => StoredProfile | null | undefined;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function readChannel(v: unknown): MidiChannelSetting {
  return v === 'omni' || (typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 16) ? v : 'omni';
}

const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

/** One stored entry, or null when it has to be dropped. */
export function readControllerEntry(v: unknown): ControllerEntry | null {
  if (!isRecord(v) || typeof v.id !== 'string' || v.id === '') return null;
  return {
    id: v.id,
    inputId: textOrNull(v.inputId),
    outputId: textOrNull(v.outputId),
    channel: readChannel(v.channel),
    profileId: typeof v.profileId === 'string' && v.profileId !== '' ? v.profileId : DEFAULT_PROFILE_ID,
  };
}

/**
 * The entry list from its older form: one controller ({inputId, outputId, channel}) and one
 * active profile id. Gives one entry "c1" when the old controller had an input or a profile
 * was active, else none.
 */
export function migrateOldController(device: unknown, activeProfile: string | null): ControllerEntry[] {
  const old = isRecord(device) ? device : {};
  const inputId = textOrNull(old.inputId);
  const outputId = textOrNull(old.outputId);
  const channel = isRecord(device) ? readChannel(old.channel) : 'omni';
  if (inputId === null && activeProfile === null) return [];
  return [{ id: 'c1', inputId, outputId, channel, profileId: activeProfile || DEFAULT_PROFILE_ID }];
}

/** "c" and the smallest integer ≥ 1 that no entry uses. */
export function nextControllerId(entries: readonly ControllerEntry[]): string {
  const used = new Set(entries.map((e) => e.id));
  let n = 1;
  while (used.has(`c${n}`)) n += 1;
  return `c${n}`;
}

export function isStoredProfile(v: unknown): v is StoredProfile {
  return (
    isRecord(v) &&
    typeof v.format === 'string' &&
    v.format.startsWith(PROFILE_FORMAT_PREFIX) &&
    Array.isArray(v.mappings)
  );
}

/**
 * A record keyed by ids from storage or files: no prototype, so an id such as "__proto__" or
 * "constructor" is an entry like any other and never reaches Object.prototype.
 */
export function idRecord<T>(from?: Readonly<Record<string, T>>): Record<string, T> {
  const out = Object.create(null) as Record<string, T>;
  if (from) for (const [k, v] of Object.entries(from)) out[k] = v;
  return out;
}

/** The profiles that pass, migrated; `changed` tells whether the map must be written back. */
export function readProfiles(
  parsed: unknown,
  migrate: ProfileMigration,
): { profiles: Record<string, StoredProfile>; changed: boolean } {
  const profiles = idRecord<StoredProfile>();
  let changed = false;
  if (!isRecord(parsed)) return { profiles, changed };
  for (const [id, value] of Object.entries(parsed)) {
    if (!isStoredProfile(value)) continue;
    const migrated = migrate(value);
    if (migrated) changed = true;
    profiles[id] = migrated ?? value;
  }
  return { profiles, changed };
}
