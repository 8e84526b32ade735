// One native file made of the pieces it was read in: each piece a blob of its own, the file made
// of those, and the one buffer its decode takes. In the file bytes worker (`file-bytes.worker.ts`),
// or on the page where there are no workers.

/** The pieces of a file, put together. */
export interface AssembledFile {
  /** The file's bytes in one buffer of their own. */
  bytes: ArrayBuffer;
  /** The pieces as blobs, in file order: a file made of them copies no bytes. */
  parts: Blob[];
}

/** The pieces of one file put in their places, the buffer growing if the file grew. */
export class PieceAssembly {
  private bytes: Uint8Array;
  /**
   * Each piece's blob, by its offset. Made on the page's thread, blobs of a six-minute FLAC file's
   * pieces held it for 30-45 ms at a time.
   */
  private readonly parts = new Map<number, Blob>();

  constructor(size: number) {
    this.bytes = new Uint8Array(size);
  }

  put(at: number, piece: Uint8Array): void {
    this.parts.set(at, new Blob([piece as Uint8Array<ArrayBuffer>]));
    if (at + piece.byteLength > this.bytes.byteLength) {
      const grown = new Uint8Array(Math.max(2 * this.bytes.byteLength, at + piece.byteLength));
      grown.set(this.bytes);
      this.bytes = grown;
    }
    this.bytes.set(piece, at);
  }

  /** The first `size` bytes and the pieces that hold them; the assembly is done with. */
  finish(size: number): AssembledFile {
    const whole = size === this.bytes.byteLength ? this.bytes : this.bytes.slice(0, size);
    const parts = [...this.parts]
      .filter(([at]) => at < size)
      .sort(([a], [b]) => a - b)
      .map(([, blob]) => blob);
    this.bytes = new Uint8Array(0);
    this.parts.clear();
    return { bytes: whole.buffer as ArrayBuffer, parts };
  }
}

export type AssemblyMessage =
  | { kind: 'start'; size: number }
  | { kind: 'piece'; at: number; bytes: ArrayBuffer }
  | { kind: 'finish'; size: number };

/** A worker's answer to the assembly's messages: `post` gets the assembled file to hand back. */
export function assemblyWorker(post: (file: AssembledFile) => void): (message: AssemblyMessage) => void {
  let assembly = new PieceAssembly(0);
  return (m) => {
    if (m.kind === 'start') assembly = new PieceAssembly(m.size);
    else if (m.kind === 'piece') assembly.put(m.at, new Uint8Array(m.bytes));
    else post(assembly.finish(m.size));
  };
}
