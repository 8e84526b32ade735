// Makes a buffer and touches each of its pages, for the page to take over: a transfer moves the
// memory without copying it, so the page fills the buffer without the page faults of fresh memory.

/// <reference lib="webworker" />

declare const self: DedicatedWorkerGlobalScope;
export {};

/** Bytes between two writes that touch the buffer: the smallest page there is. */
const PAGE_BYTES = 4096;

self.onmessage = (event: MessageEvent<number>) => {
  const buffer = new ArrayBuffer(event.data);
  const bytes = new Uint8Array(buffer);
  for (let at = 0; at < bytes.length; at += PAGE_BYTES) bytes[at] = 0;
  self.postMessage(buffer, [buffer]);
};
