// An ordered list of byte chunks with a running size, for the analysis files' sections: numbers
// are big-endian unless named otherwise, and the concatenation is computed once per change.

export class ByteBuilder {
  private chunks: Uint8Array[] = [];
  private cached: Uint8Array | null = null;
  size = 0;

  push(chunk: Uint8Array): this {
    if (chunk.length === 0) return this;
    this.chunks.push(chunk);
    this.size += chunk.length;
    this.cached = null;
    return this;
  }

  bytes(): Uint8Array {
    if (this.cached) return this.cached;
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const c of this.chunks) {
      out.set(c, at);
      at += c.length;
    }
    this.chunks = out.length > 0 ? [out] : [];
    this.cached = out;
    return out;
  }

  u8(v: number): this {
    return this.push(Uint8Array.of(v & 0xff));
  }
  u16(v: number): this {
    return this.push(Uint8Array.of((v >>> 8) & 0xff, v & 0xff));
  }
  u32(v: number): this {
    const u = v >>> 0;
    return this.push(Uint8Array.of(u >>> 24, (u >>> 16) & 0xff, (u >>> 8) & 0xff, u & 0xff));
  }
  u16le(v: number): this {
    return this.push(Uint8Array.of(v & 0xff, (v >>> 8) & 0xff));
  }
  raw(bytes: Uint8Array): this {
    return this.push(bytes);
  }
  zeros(n: number): this {
    return this.push(new Uint8Array(Math.max(0, n)));
  }
  /** Each UTF-16 code unit as two bytes, high byte first; no byte-order mark, no terminator. */
  utf16be(text: string): this {
    const out = new Uint8Array(text.length * 2);
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      out[2 * i] = c >>> 8;
      out[2 * i + 1] = c & 0xff;
    }
    return this.push(out);
  }
  /** The low byte of each of the first four characters. */
  tag(name: string): this {
    const out = new Uint8Array(4);
    for (let i = 0; i < 4; i++) out[i] = name.charCodeAt(i) & 0xff;
    return this.push(out);
  }
}
