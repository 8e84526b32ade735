// The application's release notes, newest first, and the version comparison that chooses which of
// them "What's new" shows after an update.

export interface ReleaseSection {
  title: string;
  items: readonly string[];
}

export interface Release {
  /** "v" and major.minor.patch. */
  version: string;
  /** As shown. */
  date: string;
  sections: readonly ReleaseSection[];
}

export const ReleaseNotes: readonly Release[] = [
  {
    version: 'v0.5.0',
    date: 'December 16, 2026',
    sections: [
      {
        title: 'Decks and mixer',
        items: [
          'Deck panels with waveform, transport, cues, loops, jumps and sync',
          'A channel strip per deck: gain, EQ (3 or 4 bands), filter and volume fader with its meter',
          'Crossfader with side assignment, monitor (cue) section and master section with meters and scopes',
          'Two effect units with their knobs, buttons, send tap and deck routing',
        ],
      },
      {
        title: 'Settings and panels',
        items: [
          'A settings dialog for display, audio, i/o routes, engine options, MIDI, the changelog and updates',
          'A jobs panel, an engine state console (">" key) and a state machine panel ("<" key)',
          "\"What's new\" after an update",
        ],
      },
    ],
  },
  {
    version: 'v0.4.0',
    date: 'December 16, 2026',
    sections: [
      {
        title: 'MIDI controllers',
        items: [
          'MIDI inputs and outputs over the ALSA sequencer and JACK MIDI, with ids that survive reconnects',
          'Controller profiles, with Xone:K3 and Traktor Z2 built in, import and export',
          'Mappings with learn, banks and encoders, and LED feedback to the controller',
          'A MIDI settings page with a live monitor',
        ],
      },
      {
        title: 'Audio engine',
        items: [
          'A route whose device went away is tried again every half second',
          'Levels and scopes leave the audio thread without locking it',
        ],
      },
    ],
  },
  {
    version: 'v0.3.0',
    date: 'December 16, 2026',
    sections: [
      {
        title: 'Library',
        items: [
          'Music folders are scanned into a library kept in the browser database and in a .morv folder beside the music',
          'Tracks are recognised by their content (SHA-256), so ratings, notes and cues follow a moved file',
          'Tags are read with TagLib and FFmpeg',
          'Cached analyses load at once when a known track is dropped onto a deck',
        ],
      },
    ],
  },
  {
    version: 'v0.2.0',
    date: 'December 16, 2026',
    sections: [
      {
        title: 'Analysis',
        items: [
          'Tempo, beat grid, downbeats, key and song sections of every track, computed in the interface through WebAssembly',
        ],
      },
      {
        title: 'Playback',
        items: [
          'A file dropped onto the window loads onto the deck under the pointer and plays through the native engine',
          'Sync, lead deck, phase alignment and quantised jumps and loops',
          'Band-limited resampling to the device rate; damaged packets are skipped',
          'Key lock keeps the level of out-of-phase stereo and switches on and off without a click',
        ],
      },
    ],
  },
  {
    version: 'v0.1.1',
    date: 'December 15, 2026',
    sections: [
      {
        title: 'Fixes',
        items: [
          'A JACK server that stops or crashes no longer stops the application; streams open again when it returns',
          'A new mix is built beside the playing one, so playback never waits for it',
          'Long files decode into memory reserved once',
        ],
      },
    ],
  },
  {
    version: 'v0.1.0',
    date: 'December 15, 2026',
    sections: [
      {
        title: 'First release',
        items: [
          'One window with the interface built into the program',
          'A low-latency audio engine on JACK and ALSA with decks, EQ, filters, reverb, echo, chorus and stutter',
          'Key lock and key shift through a stereo phase vocoder',
          'Audio files of every common format decoded through FFmpeg',
        ],
      },
    ],
  },
];

/** Where the update service notes the running version before it relaunches into an update. */
export const UPDATED_FROM_KEY = 'morva:updatedFrom';

export interface Version {
  major: number;
  minor: number;
  patch: number;
}

const VERSION = /^v?(\d+)\.(\d+)\.(\d+)$/;

/** "v1.2.3" or "1.2.3" (blanks around allowed) as numbers; anything else gives null. */
export function parseVersion(text: string): Version | null {
  const m = VERSION.exec(String(text).trim());
  if (!m) return null;
  return { major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]) };
}

/** Whether a is a later version than b, comparing numbers; false when either does not parse. */
export function isNewerVersion(a: string, b: string): boolean {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return false;
  if (x.major !== y.major) return x.major > y.major;
  if (x.minor !== y.minor) return x.minor > y.minor;
  return x.patch > y.patch;
}

/** The releases newer than the given version, newest first. */
export function notesSince(version: string, notes: readonly Release[] = ReleaseNotes): Release[] {
  return notes.filter((r) => isNewerVersion(r.version, version));
}

/** The application version where the shell gives none: the newest release's. */
export function newestVersion(notes: readonly Release[] = ReleaseNotes): string {
  return notes[0]?.version ?? '';
}

export interface UpdateFlagOptions {
  storage: Pick<Storage, 'getItem' | 'removeItem'> | null;
  desktop: boolean;
  /** The running version as the shell reports it. */
  appVersion: () => Promise<string>;
}

/**
 * Consumes the mark of a relaunch into an update, once: the version the user updated from when
 * the running one is newer, else null. The mark is removed whatever the outcome.
 */
export async function consumeUpdateFlag(options: UpdateFlagOptions): Promise<string | null> {
  try {
    const from = options.storage?.getItem(UPDATED_FROM_KEY) ?? null;
    if (from === null) return null;
    options.storage?.removeItem(UPDATED_FROM_KEY);
    if (!options.desktop) return null;
    const running = await options.appVersion();
    return isNewerVersion(running, from) ? from : null;
  } catch (err) {
    console.error('updater: consumeUpdateFlag failed', err);
    return null;
  }
}

/**
 * The releases "What's new" lists after a relaunch from `from`, or null when there is nothing to
 * show: an empty list counts as none, so it never holds a dialog open with nothing in it.
 */
export function whatsNew(from: string | null, notes: readonly Release[] = ReleaseNotes): Release[] | null {
  if (from === null) return null;
  const list = notesSince(from, notes);
  return list.length > 0 ? list : null;
}
