// The tone filter of the stutter: the low- and high-pass biquads of the RBJ audio-EQ cookbook,
// designed and run as the native renderer's (coefficients in double precision normalised by a0,
// direct form I, every output narrowed to 32 bits before it enters the history).

export type BiquadKind = 'lowpass' | 'highpass';

interface Coefs {
  b0: number;
  b1: number;
  b2: number;
  a1: number;
  a2: number;
}

function design(kind: BiquadKind, frequency: number, q: number, sr: number): Coefs {
  const f = Number.isFinite(frequency) ? Math.min(Math.max(frequency, 1e-6), 0.5 * sr * 0.999999) : sr / 4;
  const qq = Number.isFinite(q) && q > 1e-6 ? q : 1e-6;
  const w0 = (2 * Math.PI * f) / sr;
  const s = Math.sin(w0), k = Math.cos(w0);
  const alpha = s / (2 * qq);
  const a0 = 1 + alpha;
  const [b0, b1, b2] = kind === 'lowpass' ? [(1 - k) / 2, 1 - k, (1 - k) / 2] : [(1 + k) / 2, -(1 + k), (1 + k) / 2];
  return { b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: (-2 * k) / a0, a2: (1 - alpha) / a0 };
}

export class Biquad {
  private c: Coefs;
  /** Per channel x1, x2, y1, y2; a channel index above 1 uses the second. */
  private readonly state: [Float32Array, Float32Array] = [new Float32Array(4), new Float32Array(4)];

  constructor(
    readonly kind: BiquadKind,
    private frequency: number,
    private q: number,
    private readonly sr: number,
  ) {
    this.c = design(kind, frequency, q, sr);
  }

  /** A filter of another kind with this one's settings and history (no click on a switch). */
  withKind(kind: BiquadKind): Biquad {
    const next = new Biquad(kind, this.frequency, this.q, this.sr);
    next.state[0].set(this.state[0]);
    next.state[1].set(this.state[1]);
    return next;
  }

  /** Re-designs only when the frequency or Q moves by 1e-9 or more; the history stays. */
  set(frequency: number, q = this.q): void {
    if (Math.abs(frequency - this.frequency) < 1e-9 && Math.abs(q - this.q) < 1e-9) return;
    this.frequency = frequency;
    this.q = q;
    this.c = design(this.kind, frequency, q, this.sr);
  }

  process(channel: number, samples: Float32Array, n = samples.length): void {
    const m = this.state[channel > 0 ? 1 : 0];
    const { b0, b1, b2, a1, a2 } = this.c;
    let x1 = m[0]!, x2 = m[1]!, y1 = m[2]!, y2 = m[3]!;
    for (let i = 0; i < n; i++) {
      const x = samples[i]!;
      const y = Math.fround(b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2);
      samples[i] = y;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
    }
    m[0] = x1;
    m[1] = x2;
    m[2] = y1;
    m[3] = y2;
  }
}
