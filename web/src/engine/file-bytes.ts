// The one buffer a native file's decode takes, assembled from the pieces it was read in: in the
// file bytes worker (`file-bytes.worker.ts`), or on the page where there are no workers.

/** The pieces of one file put in their places, the buffer growing if the file grew. */
export class PieceAssembly {
  private bytes: Uint8Array;

  constructor(size: number) {
    this.bytes = new Uint8Array(size);
  }

  put(at: number, piece: Uint8Array): void {
    if (at + piece.byteLength > this.bytes.byteLength) {
      const grown = new Uint8Array(Math.max(2 * this.bytes.byteLength, at + piece.byteLength));
      grown.set(this.bytes);
      this.bytes = grown;
    }
    this.bytes.set(piece, at);
  }

  /** The first `size` bytes, in a buffer of their own; the assembly is done with. */
  finish(size: number): ArrayBuffer {
    const whole = size === this.bytes.byteLength ? this.bytes : this.bytes.slice(0, size);
    this.bytes = new Uint8Array(0);
    return whole.buffer as ArrayBuffer;
  }
}

export type AssemblyMessage =
  | { kind: 'start'; size: number }
  | { kind: 'piece'; at: number; bytes: ArrayBuffer }
  | { kind: 'finish'; size: number };

/** A worker's answer to the assembly's messages: `post` gets the assembled bytes to hand back. */
export function assemblyWorker(post: (bytes: ArrayBuffer) => void): (message: AssemblyMessage) => void {
  let assembly = new PieceAssembly(0);
  return (m) => {
    if (m.kind === 'start') assembly = new PieceAssembly(m.size);
    else if (m.kind === 'piece') assembly.put(m.at, new Uint8Array(m.bytes));
    else post(assembly.finish(m.size));
  };
}
