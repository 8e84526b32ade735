// Reads a blob, and digests it or hands its bytes over (see blob-read.ts).

/// <reference lib="webworker" />

import { sha256Hex } from '../library/records';
import type { BlobReadReply, BlobReadRequest } from './blob-read';

declare const self: DedicatedWorkerGlobalScope;

self.onmessage = async (event: MessageEvent<BlobReadRequest>) => {
  const reply = (m: BlobReadReply, transfer: Transferable[] = []) => self.postMessage(m, transfer);
  try {
    const bytes = await event.data.blob.arrayBuffer();
    if (event.data.digest) reply({ digest: await sha256Hex(bytes) });
    else reply({ bytes }, [bytes]);
  } catch (e) {
    reply({ error: String(e) });
  }
};
