// Assembles one native file's pieces into the buffer its decode takes (see file-bytes.ts).

/// <reference lib="webworker" />

import { type AssemblyMessage, assemblyWorker } from './file-bytes';

declare const self: DedicatedWorkerGlobalScope;

const answer = assemblyWorker((bytes) => self.postMessage(bytes, [bytes]));
self.onmessage = (event: MessageEvent<AssemblyMessage>) => answer(event.data);
