import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { GAIN_CEILING } from '../engine/laws';
import {
  BUILTIN_PROFILES,
  IMPORT_TOO_LARGE,
  createdProfileId,
  migrateProfile,
  parseProfileText,
  profileById,
  profileList,
  serializeProfile,
  userProfiles,
  validateProfile,
  type ControllerProfile,
} from './profiles';

const base = { format: 'morva.controller/1', id: 'p', name: 'P', channel: 'omni', mappings: [] };
const withRows = (mappings: unknown[]) => ({ ...base, mappings });
const abs = { mode: 'absolute' };

describe('validateProfile', () => {
  it.each<[string, unknown, string[]]>([
    ['an array', [], ['profile: expected a JSON object']],
    ['null', null, ['profile: expected a JSON object']],
    ['no format', {}, ['missing "format" field']],
    ['version 2', { ...base, format: 'morva.controller/2' }, ['unknown profile version: morva.controller/2']],
    ['a leading zero', { ...base, format: 'morva.controller/01' }, ['unknown profile version: morva.controller/01']],
    ['no version', { ...base, format: 'morva.controller/' }, ['unknown or missing format: "morva.controller/"']],
    ['letters', { ...base, format: 'morva.controller/v1' }, ['unknown or missing format: "morva.controller/v1"']],
    ['another prefix', { ...base, format: 'other/1' }, ['unknown format: "other/1"']],
    ['no channel', { ...base, channel: undefined }, ['"channel": expected "omni" or an integer 1..16']],
    ['channel 17', { ...base, channel: 17 }, ['"channel": 17 out of range 1..16']],
    ['bank source text', { ...base, bankSource: 'pc' }, ['"bankSource": expected an object']],
    [
      'bank cc without number',
      { ...base, bankSource: { type: 'cc' } },
      ['"bankSource": expected { "type": "programChange" } | { "type": "cc", "number": 0..127 }'],
    ],
    ['defaults', { ...base, parameterDefaults: { 'deck.rate': { range: [2, 1] } } }, ['"parameterDefaults.deck.rate": expected { "range": [min, max] }']],
    ['mappings object', { ...base, mappings: {} }, ['"mappings": expected an array']],
  ])('%s', (_, value, errors) => {
    expect(validateProfile(value)).toEqual(errors);
  });

  it('collects every error of the rows in order, the duplicate with its index', () => {
    const p = {
      ...base,
      id: '',
      mappings: [
        { id: 'a', target: { param: 'deck.rate' }, transform: abs },
        { id: 'a', source: { type: 'cc', number: 128 }, target: { param: 'deck.rate', deck: 0 }, transform: { mode: 'spin' } },
        7,
        { target: { param: 'x' }, transform: { mode: 'relative', encoding: 'touch' } },
      ],
    };
    expect(validateProfile(p)).toEqual([
      '"id": expected a non-empty string',
      'mappings[1].id: duplicate (« a »)',
      'mappings[1].source: invalid source',
      'mappings[1].target: invalid target',
      'mappings[1].transform: invalid transform',
      'mappings[2]: expected an object',
      'mappings[3].id: expected a non-empty string',
      'mappings[3].transform: invalid transform',
    ]);
  });

  it('keeps row and profile ids that are names of Object.prototype', () => {
    const text = JSON.stringify({
      ...withRows([
        { id: 'constructor', target: { param: 'deck.rate' }, transform: abs },
        { id: '__proto__', target: { param: 'deck.rate' }, transform: abs },
      ]),
      id: '__proto__',
    });
    const p = parseProfileText(text) as ControllerProfile;
    expect(Array.isArray(p)).toBe(false);
    expect(p.mappings.map((r) => r.id)).toEqual(['constructor', '__proto__']);
    expect(serializeProfile(p)).toBe(JSON.stringify(JSON.parse(text), null, 2));
    const user = userProfiles();
    user[p.id] = p;
    expect(profileById(user, '__proto__')).toBe(p);
    expect(profileById(user, 'toString').id).toBe('xone-k3');
    expect(profileList(user).map((x) => x.id)).toEqual(['xone-k3', 'traktor-z2', '__proto__']);
  });
});

describe('parseProfileText', () => {
  it('refuses what is too large before reading it', () => {
    expect(parseProfileText(' '.repeat(1024 * 1024 + 1))).toEqual([IMPORT_TOO_LARGE]);
    const rows = Array.from({ length: 4097 }, (_, i) => ({ id: `r${i}`, target: { param: 'deck.rate' }, transform: abs }));
    expect(parseProfileText(JSON.stringify(withRows(rows)))).toEqual([IMPORT_TOO_LARGE]);
    expect(Array.isArray(parseProfileText(JSON.stringify(withRows(rows.slice(0, 4096)))))).toBe(false);
  });
  it('names the parser error', () => {
    const r = parseProfileText('{');
    expect(Array.isArray(r) && r[0]?.startsWith('invalid JSON: ')).toBe(true);
  });
});

describe('migrateProfile', () => {
  it('renames old targets and widens the old gain range', () => {
    const p = withRows([
      { id: 'g', target: { param: 'deck.gain' }, transform: { mode: 'absolute', range: [0, 1.5] } },
      { id: 'e', target: { param: 'deck.eq.low' }, transform: { mode: 'absolute', range: [-36, 6] } },
      { id: 't', target: { param: 'deck.transport.play' }, transform: { mode: 'toggle' } },
      { id: 'a', target: { param: 'deck.transport.play' }, transform: { mode: 'action' } },
      { id: 'v', target: { param: 'deck.rate' }, transform: { mode: 'absolute' } },
    ]) as ControllerProfile;
    const m = migrateProfile(p)!;
    expect(m.mappings[0]).toEqual({ id: 'g', target: { param: 'deck.fader.gain' }, transform: { mode: 'absolute', range: [0, GAIN_CEILING], center: 1 } });
    expect(m.mappings[1]?.transform.center).toBe(0);
    expect(m.mappings[2]?.target.param).toBe('deck.transport.playPause');
    expect(m.mappings[3]?.target.param).toBe('deck.transport.play');
    expect(m.mappings[4]).toBe(p.mappings[4]);
    expect(migrateProfile(m)).toBeNull();
  });
});

describe('library helpers', () => {
  it('creates ids past the first free number, never reusing one', () => {
    const user = userProfiles();
    const add = (name: string) => {
      const id = createdProfileId(name, user);
      user[id] = { ...base, id, name } as ControllerProfile;
      return id;
    };
    expect([add('My Set'), add('My Set'), add('!!!')]).toEqual(['my_set_1', 'my_set_2', 'profil_1']);
    for (let i = 3; i <= 999; i += 1) user[`my_set_${i}`] = user['my_set_1']!;
    expect(add('My Set')).toBe('my_set_1000');
  });
});

describe('built-in profiles', () => {
  it('have their row counts and stay as written in their golden files', () => {
    const [xone, z2] = BUILTIN_PROFILES;
    expect(xone?.mappings).toHaveLength(50);
    expect(z2?.mappings).toHaveLength(81);
    expect(z2?.mappings.map((r) => r.id).slice(38, 42)).toEqual(['crossfade', 'explorer-open', 'explorer-enter', 'explorer-step']);
    expect(z2?.mappings.at(-1)?.id).toBe('explorer-step5');
    for (const p of BUILTIN_PROFILES) {
      expect(validateProfile(JSON.parse(serializeProfile(p)))).toEqual(p);
      const file = join(dirname(fileURLToPath(import.meta.url)), `fixtures/${p.id}.morva-controller.json`);
      if (process.env.MORVA_UPDATE_FIXTURES) writeFileSync(file, serializeProfile(p) + '\n');
      expect(serializeProfile(p) + '\n').toBe(readFileSync(file, 'utf8'));
    }
  });
});
