// Value laws shared by the deck, mixer and effect models and by the controls: clamps, decibels,
// knob and fader scales, and the one-knob DJ filter. Every function is pure.
//
// No number that leaves these helpers is NaN: a NaN fed to a clamp comes out as the lower bound
// (as the native side's clamp_finite does), because a NaN would travel to the engine as JSON null
// and fail its argument reader.

/** +10 dB: upper bound of deck gain, master gain and monitor volume. */
export const GAIN_CEILING = Math.pow(10, 10 / 20);
/** Shortest loop or jump, in beats. */
export const MIN_LOOP_BEATS = 1 / 32;
/** Longest loop or jump, in beats. */
export const MAX_LOOP_BEATS = 64;
/** Seconds within which the playhead counts as standing on a beat. */
export const ON_BEAT_TOLERANCE = 0.001;
/** Decibel value of a gain of 0 or less. */
export const SILENCE_DB = -80;
/** Cutoff of the DJ filter at its ends and at its centre. */
export const DJ_FILTER_CEILING_HZ = 18000;
/** Lowest cutoff of the DJ filter. */
export const DJ_FILTER_FLOOR_HZ = 40;
/** Knob position at which the DJ filter is open. */
export const DJ_FILTER_CENTER = 0.5;
/** Q of every deck filter node and of every effect's tone filter. */
export const FX_FILTER_Q = 0.5;

/** min(hi, max(lo, value)); NaN gives lo. */
export function clamp(value: number, lo: number, hi: number): number {
  if (Number.isNaN(value)) return lo;
  return Math.min(hi, Math.max(lo, value));
}

export function clamp01(value: number): number {
  return clamp(value, 0, 1);
}

/** The value when it is a finite number, else the fallback. */
export function finiteOr(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

export function gainToDb(gain: number): number {
  return gain > 0 ? 20 * Math.log10(gain) : SILENCE_DB;
}

export function dbToGain(db: number): number {
  return Math.pow(10, db / 20);
}

export type ValueScale =
  | { kind: 'linear'; min: number; max: number }
  | { kind: 'log'; min: number; max: number }
  | { kind: 'pw'; min: number; max: number; center: number; db: boolean };

/** "linear", "log", or a piecewise scale around a centre ({center, space: "db"} for gains). */
export type ScaleOption = 'linear' | 'log' | { center: number; space?: string };

export function makeScale(min: number, max: number, scale?: ScaleOption | null): ValueScale {
  if (!(max > min)) max = min + 1;
  if (scale !== null && typeof scale === 'object') {
    const center = clamp(scale.center, min, max);
    if (center - min > 1e-9 && max - center > 1e-9) {
      return { kind: 'pw', min, max, center, db: scale.space === 'db' };
    }
    return { kind: 'linear', min, max };
  }
  if (scale === 'log') return { kind: 'log', min: Math.max(min, 1e-9), max };
  return { kind: 'linear', min, max };
}

export function scaleToPosition(scale: ValueScale, value: number): number {
  switch (scale.kind) {
    case 'log':
      return clamp01(Math.log(Math.max(value, scale.min) / scale.min) / Math.log(scale.max / scale.min));
    case 'pw': {
      if (value <= scale.min) return 0;
      if (value >= scale.max) return 1;
      const t = scale.db ? gainToDb : (x: number) => x;
      const v = t(value);
      const lo = t(scale.min);
      const c = t(scale.center);
      const hi = t(scale.max);
      const p = v < c ? (0.5 * (v - lo)) / (c - lo) : 0.5 + (0.5 * (v - c)) / (hi - c);
      return clamp01(p);
    }
    default:
      return clamp01((value - scale.min) / (scale.max - scale.min));
  }
}

export function scaleToValue(scale: ValueScale, position: number): number {
  const p = clamp01(position);
  switch (scale.kind) {
    case 'log':
      return scale.min * Math.pow(scale.max / scale.min, p);
    case 'pw': {
      const t = scale.db ? gainToDb : (x: number) => x;
      const lo = t(scale.min);
      const c = t(scale.center);
      const hi = t(scale.max);
      const v = p < 0.5 ? lo + 2 * p * (c - lo) : c + (2 * p - 1) * (hi - c);
      return scale.db ? dbToGain(v) : v;
    }
    default:
      return scale.min + (scale.max - scale.min) * p;
  }
}

export type FilterType = 'lowpass' | 'highpass';

export interface Biquad {
  type: FilterType;
  frequency: number;
}

/** The one-knob filter: lowpass left of the centre, open at the centre, highpass right of it. */
export function djFilter(position: number): Biquad {
  const x = clamp01(position);
  if (x <= DJ_FILTER_CENTER) {
    const e = (DJ_FILTER_CENTER - x) / DJ_FILTER_CENTER;
    return {
      type: 'lowpass',
      frequency: DJ_FILTER_CEILING_HZ * Math.pow(DJ_FILTER_FLOOR_HZ / DJ_FILTER_CEILING_HZ, e),
    };
  }
  const e = (x - DJ_FILTER_CENTER) / DJ_FILTER_CENTER;
  return {
    type: 'highpass',
    frequency: DJ_FILTER_FLOOR_HZ * Math.pow(DJ_FILTER_CEILING_HZ / DJ_FILTER_FLOOR_HZ, e),
  };
}

/** Rounds half away from zero (2.5 → 3, −2.5 → −3), as the native side does. */
export function roundHalfAway(x: number): number {
  return x < 0 ? -Math.round(-x) : Math.round(x);
}
