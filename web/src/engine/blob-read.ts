// A dropped file without a native path is read back for its decode and for its signature. Read on
// the page, each read makes a buffer of the whole file there, zeroed and filled on the page's
// thread (a six-minute FLAC file, 58 MB, held it for 0.3 s): the reads run in a worker, which
// hands the bytes over (a transfer moves them without a copy) or digests them itself. Where there
// are no workers, or the worker fails, the page reads the file itself.

import { sha256Hex } from '../library/records';
import { workerReply } from './worker-reply';

export interface BlobReadRequest {
  blob: Blob;
  /** The SHA-256 digest instead of the bytes. */
  digest: boolean;
}

export type BlobReadReply = { bytes: ArrayBuffer } | { digest: string } | { error: string };

const inWorker = (request: BlobReadRequest) =>
  workerReply<BlobReadReply>(() => new Worker(new URL('./blob-read.worker.ts', import.meta.url), { type: 'module' }), request);

/** A blob's bytes, read off the page's thread. */
export async function readBlob(blob: Blob): Promise<ArrayBuffer> {
  const reply = await inWorker({ blob, digest: false });
  return reply && 'bytes' in reply ? reply.bytes : blob.arrayBuffer();
}

/** The SHA-256 hex digest of a blob's bytes, read and digested off the page's thread. */
export async function blobSha256Hex(blob: Blob): Promise<string> {
  const reply = await inWorker({ blob, digest: true });
  return reply && 'digest' in reply ? reply.digest : sha256Hex(await blob.arrayBuffer());
}
