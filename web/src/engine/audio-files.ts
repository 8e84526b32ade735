// Which dropped or picked files are audio files, and the page's one shared audio context, with
// which the session decodes files on either back end.

/** Accepted extensions, in the order the file pickers list them. */
export const audioFileExtensions: readonly string[] = [
  '.mp3', '.ogg', '.oga', '.opus', '.wav', '.m4a', '.flac', '.aiff', '.aif', '.webm', '.mp4',
];

/** The accept attribute of the interface's file pickers. */
export const audioFileAccept = audioFileExtensions.join(',');

export function hasAudioExtension(name: string): boolean {
  const lower = name.toLowerCase();
  return audioFileExtensions.some((ext) => lower.endsWith(ext));
}

export function isAudioFile(file: { name: string; type: string }): boolean {
  const type = file.type ?? '';
  if (type.startsWith('audio/') || type === 'video/webm' || type === 'video/mp4') return true;
  return hasAudioExtension(file.name);
}

let shared: AudioContext | null = null;

/** The page's one AudioContext, made on the first call. */
export function sharedAudioContext(): AudioContext {
  shared ??= new AudioContext({ latencyHint: 'interactive' });
  return shared;
}
