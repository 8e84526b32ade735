import { describe, expect, it } from 'vitest';
import { pingBody, visitorId, VISITOR_KEY } from './ping';

const DAY = 86_400_000;
const NOW = 1_800_000_000_000;
const ID = '0123456789abcdef0123456789abcdef';

function storage(value: string | null) {
  const data = new Map<string, string>();
  if (value !== null) data.set(VISITOR_KEY, value);
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

const fresh = () => new Uint8Array(16).fill(0xab);

describe('visitor id', () => {
  it.each([
    ['29 days old', `${ID}:${NOW - 29 * DAY}`, ID],
    ['31 days old', `${ID}:${NOW - 31 * DAY}`, 'ab'.repeat(16)],
    ['made in the future', `${ID}:${NOW + DAY}`, 'ab'.repeat(16)],
    ['with time zero', `${ID}:0`, 'ab'.repeat(16)],
    ['in upper case', `${ID.toUpperCase()}:${NOW - DAY}`, 'ab'.repeat(16)],
    ['without a time', ID, 'ab'.repeat(16)],
    ['missing', null, 'ab'.repeat(16)],
  ])('stored %s gives %s', (_, stored, expected) => {
    const s = storage(stored);
    expect(visitorId({ storage: s, now: () => NOW, randomBytes: fresh })).toBe(expected);
    const kept = s.data.get(VISITOR_KEY);
    expect(kept).toBe(expected === ID ? stored : `${expected}:${NOW}`);
  });

  it('is null when storage fails', () => {
    const broken = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
    expect(visitorId({ storage: broken, now: () => NOW, randomBytes: fresh })).toBeNull();
  });
});

describe('ping body', () => {
  it('names time, zone, offset, id and source in that order', () => {
    const body = JSON.parse(pingBody({ storage: storage(`${ID}:${NOW - DAY}`), now: () => NOW, desktop: false }));
    expect(Object.keys(body)).toEqual(['t', 'tz', 'off', 'id', 'src']);
    expect(body).toMatchObject({ t: NOW, id: ID, src: 'web', off: -new Date(NOW).getTimezoneOffset() || 0 });
    expect(typeof body.tz).toBe('string');
    expect(JSON.parse(pingBody({ storage: null, now: () => NOW, desktop: true }))).toMatchObject({ id: null, src: 'desktop' });
  });
});

describe('sending the ping', () => {
  it('a beacon call that throws does not stop the start', async () => {
    const { sendUsagePing } = await import('./ping');
    const nav = globalThis.navigator as Navigator & { sendBeacon: Navigator['sendBeacon'] };
    const saved = nav.sendBeacon;
    nav.sendBeacon = () => {
      throw new TypeError('Beacons are only supported over HTTP(S).');
    };
    try {
      expect(() => sendUsagePing()).not.toThrow();
    } finally {
      nav.sendBeacon = saved;
    }
  });
});
