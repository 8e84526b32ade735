// Where an exported track's audio lands on the volume, and where its source lies on this disk.

import type { LibraryItem } from '../library/records';
import type { LibraryRoot } from '../library/roots';

/** A name made safe for any volume: reserved characters and controls become "_", no trailing dots. */
export function sanitizePathSegment(name: string): string {
  return name.replace(/[/\\:*?"<>|\u0000-\u001f]/g, '_').trim().replace(/[.\s]+$/, '');
}

export function contentsPathFor(artist: string | null | undefined, album: string | null | undefined, fileName: string): string {
  const artistPart = sanitizePathSegment(artist ?? '') || 'UnknownArtist';
  const albumPart = sanitizePathSegment(album ?? '') || 'UnknownAlbum';
  return `/Contents/${artistPart}/${albumPart}/${sanitizePathSegment(fileName) || fileName}`;
}

/** The file's path on this disk through a saved path root, or null when it has none. */
export function sourcePathFor(item: Pick<LibraryItem, 'locations'>, roots: readonly LibraryRoot[]): string | null {
  const paths = new Map<string, string>();
  for (const r of roots) {
    if (r.backend === 'path' && r.path) paths.set(r.id, r.path.replace(/\/+$/, ''));
  }
  for (const loc of item.locations) {
    if (loc.missing) continue;
    const root = paths.get(loc.rootId);
    if (root !== undefined) return `${root}/${loc.relPath}`;
  }
  return null;
}
