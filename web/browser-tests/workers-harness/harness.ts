// The page's buffer workers as the interface's build makes them, for workers.test.mjs: every read
// of a blob on the page is counted, so a test sees that the worker did the reading.
import { blobSha256Hex, readBlob } from '../../src/engine/blob-read';
import { touchedBuffer } from '../../src/engine/native-backend';

let pageReads = 0;
const read = Blob.prototype.arrayBuffer;
Blob.prototype.arrayBuffer = function (this: Blob) {
  pageReads++;
  return read.call(this);
};

const blob = (n: number) => new Blob([Uint8Array.from({ length: n }, (_, i) => (i * 7) & 255)]);

declare global {
  interface Window {
    harness: {
      read(n: number): Promise<{ bytes: number[]; pageReads: number }>;
      digest(n: number): Promise<{ digest: string; pageReads: number }>;
      touched(n: number): Promise<{ length: number | null; nonZero: number }>;
    };
  }
}

window.harness = {
  async read(n) {
    pageReads = 0;
    const bytes = Array.from(new Uint8Array(await readBlob(blob(n))));
    return { bytes, pageReads };
  },
  async digest(n) {
    pageReads = 0;
    const digest = await blobSha256Hex(blob(n));
    return { digest, pageReads };
  },
  async touched(n) {
    const buffer = await touchedBuffer(n);
    return { length: buffer?.byteLength ?? null, nonZero: buffer ? new Uint8Array(buffer).filter((b) => b !== 0).length : 0 };
  },
};
