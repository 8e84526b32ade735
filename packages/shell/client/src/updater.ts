// Application updates ("updater" plugin): the shell fetches the manifest over HTTPS, downloads
// the package and verifies its signature against the compiled-in public key before installing.
import { Channel, invokePlugin } from './core';

export interface CheckOptions {
  /** Milliseconds; the shell's default applies when absent. */
  timeout?: number;
  headers?: Record<string, string>;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

/** A release newer than the running version, as the last check found it. */
export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly rawJson: Record<string, unknown>;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rawJson = meta.rawJson;
  }

  private async withChannel(command: string, onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>();
    if (onEvent) channel.onmessage = onEvent;
    try {
      await invokePlugin<null>('updater', command, { onEvent: channel, rid: this.rid });
    } finally {
      channel.close();
    }
  }

  /** Downloads and verifies the package; `install` then puts it in place. */
  download(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    return this.withChannel('download', onEvent);
  }

  async install(): Promise<void> {
    await invokePlugin<null>('updater', 'install', { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    return this.withChannel('download_and_install', onEvent);
  }

  async close(): Promise<void> {
    await invokePlugin<null>('resources', 'close', { rid: this.rid });
  }
}

/** Null when the server offers nothing newer than the running version. */
export async function check(options: CheckOptions = {}): Promise<Update | null> {
  const meta = await invokePlugin<UpdateMetadata | null>('updater', 'check', {
    timeout: options.timeout ?? null,
    headers: options.headers ?? {},
  });
  return meta === null ? null : new Update(meta);
}
