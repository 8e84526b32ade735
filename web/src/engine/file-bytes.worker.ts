// Assembles one native file from its pieces (see file-bytes.ts).

/// <reference lib="webworker" />

import { type AssemblyMessage, assemblyWorker } from './file-bytes';

declare const self: DedicatedWorkerGlobalScope;

const answer = assemblyWorker((file) => self.postMessage(file, [file.bytes]));
self.onmessage = (event: MessageEvent<AssemblyMessage>) => answer(event.data);
