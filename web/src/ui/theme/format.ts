// Display texts shared by the widgets and panels.

export { clamp } from '../../engine/laws';

/** m:ss.t, or h:mm:ss.t from one hour on; tenths are truncated; negative or non-finite is 0. */
export function formatTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  // The small bias keeps values like 2.3 (22.999… tenths in binary) on their own tenth.
  const tenths = Math.floor(s * 10 + 1e-7);
  const t = tenths % 10;
  const whole = (tenths - t) / 10;
  const sec = whole % 60;
  const min = Math.floor(whole / 60) % 60;
  const hours = Math.floor(whole / 3600);
  const ss = String(sec).padStart(2, '0');
  if (hours > 0) return `${hours}:${String(min).padStart(2, '0')}:${ss}.${t}`;
  return `${min}:${ss}.${t}`;
}

/** A linear gain in decibels with one decimal: "+0.0 dB", "-6.0 dB", "-∞ dB" at or below 0.0001. */
export function formatDb(gain: number): string {
  if (!(gain > 0.0001)) return '-∞ dB';
  const text = (20 * Math.log10(gain)).toFixed(1);
  // A gain just under 1 rounds to "-0.0": it reads as the unity it shows.
  if (text === '-0.0') return '+0.0 dB';
  return `${text.startsWith('-') ? '' : '+'}${text} dB`;
}

/** 12000 → "12k", 1500 → "1.5k", 445 → "450", 45.4 → "45"; callers append " Hz". */
export function formatHz(hz: number): string {
  if (hz >= 10000) return `${(hz / 1000).toFixed(0)}k`;
  if (hz >= 1000) return `${(hz / 1000).toFixed(1)}k`;
  if (hz >= 100) return String(Math.round(hz / 10) * 10);
  return String(Math.round(hz));
}
