import { createMemo, createRoot } from 'solid-js';
import { describe, expect, it, vi } from 'vitest';
import { SettingsStore, toMixerRoute, type KeyValueStorage, type SettingsOptions } from './settings';
import type { AudioDeviceInfo } from './wire';

/** Local storage stand-in that counts writes and can be made to fail. */
class MemoryStorage implements KeyValueStorage {
  readonly data = new Map<string, string>();
  writes: string[] = [];
  failReads = false;
  failWrites = false;
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.data.set(k, v);
  }
  getItem(key: string) {
    if (this.failReads) throw new Error('SecurityError');
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error('QuotaExceededError');
    this.writes.push(key);
    this.data.set(key, value);
  }
}

function store(init: Record<string, string> = {}, options: Partial<SettingsOptions> = {}) {
  const storage = new MemoryStorage(init);
  const s = new SettingsStore({ storage, desktop: true, sinkSelectable: false, mediaDevices: null, ...options });
  return { s, storage };
}

const io = (routes: Record<string, unknown>, deckSources: Record<string, unknown> = {}) =>
  JSON.stringify({ routes, deckSources });

describe('reading with fallbacks', () => {
  it.each([
    ['morva:deckCount', '3', (s: SettingsStore) => s.deckCount.get(), 4],
    ['morva:deckCount', '2', (s: SettingsStore) => s.deckCount.get(), 2],
    ['morva:deckCount', 'two', (s: SettingsStore) => s.deckCount.get(), 4],
    ['morva:bpmRange', '[180, 60]', (s: SettingsStore) => s.bpmRange.get(), [60, 180]],
    ['morva:bpmRange', '[70, 140]', (s: SettingsStore) => s.bpmRange.get(), [70, 140]],
    ['morva:bpmRange', '[70, "x"]', (s: SettingsStore) => s.bpmRange.get(), [60, 180]],
    ['morva:bpmRange', '{', (s: SettingsStore) => s.bpmRange.get(), [60, 180]],
    ['morva:keyNotation', 'eu', (s: SettingsStore) => s.keyNotation.get(), 'letters'],
    ['morva:keyNotation', 'us', (s: SettingsStore) => s.keyNotation.get(), 'letters'],
    ['morva:keyNotation', 'openkey', (s: SettingsStore) => s.keyNotation.get(), 'openkey'],
    ['morva:keyNotation', '', (s: SettingsStore) => s.keyNotation.get(), 'camelot'],
    ['morva:waveform', 'RGB', (s: SettingsStore) => s.waveform.get(), 'bands'],
    ['morva:mixer', '0', (s: SettingsStore) => s.mixerVisible.get(), false],
    ['morva:mixer', 'false', (s: SettingsStore) => s.mixerVisible.get(), true],
    ['morva:controller:enabled', '1', (s: SettingsStore) => s.controllerEnabled.get(), true],
    ['morva:syncScope', 'bars', (s: SettingsStore) => s.syncScope.get(), 'bars'],
    ['morva:phaseMode', 'bogus', (s: SettingsStore) => s.phaseMode.get(), 'bar'],
    ['morva:structureLabels', '1.5', (s: SettingsStore) => s.structureLabels.get(), 0.5],
    ['morva:structureLabels', '0.25', (s: SettingsStore) => s.structureLabels.get(), 0.25],
    ['morva:structureLabels', '', (s: SettingsStore) => s.structureLabels.get(), 0.5],
    ['morva:crossfadeCurve', 'fastCut', (s: SettingsStore) => s.crossfadeCurve.get(), 'fastCut'],
    ['morva:eqBands', '4', (s: SettingsStore) => s.eqBands.get(), 4],
    ['morva:eqBands', '5', (s: SettingsStore) => s.eqBands.get(), 3],
    ['morva:nativeBuffer', '8192', (s: SettingsStore) => s.nativeBuffer.get(), 'auto'],
    ['morva:nativeBuffer', 'abc', (s: SettingsStore) => s.nativeBuffer.get(), 'auto'],
    ['morva:nativeBuffer', '256', (s: SettingsStore) => s.nativeBuffer.get(), 256],
    ['morva:nativeBuffer', 'auto', (s: SettingsStore) => s.nativeBuffer.get(), 'auto'],
  ])('%s = %j reads as %j', (key, text, get, want) => {
    expect(get(store({ [key]: text }).s)).toEqual(want);
  });

  it('leaves an old key notation stored until the next write', () => {
    const { s, storage } = store({ 'morva:keyNotation': 'eu' });
    expect(s.keyNotation.get()).toBe('letters');
    expect(storage.data.get('morva:keyNotation')).toBe('eu');
    expect(storage.writes).toEqual([]);
  });

  it('gives the defaults when storage cannot be read', () => {
    const storage = new MemoryStorage({ 'morva:deckCount': '2' });
    storage.failReads = true;
    const s = new SettingsStore({ storage, desktop: true });
    expect(s.deckCount.get()).toBe(4);
    expect(s.io().routes['mix:out']).toEqual({ device: 'default', left: 0, right: 1 });
    expect(s.controllerEntries()).toEqual([]);
  });
});

describe('writing', () => {
  it.each([
    [(s: SettingsStore) => s.deckCount.set(3 as 4), 'morva:deckCount', '4'],
    [(s: SettingsStore) => s.eqBands.set(5 as 4), 'morva:eqBands', '3'],
    [(s: SettingsStore) => s.structureLabels.set(NaN), 'morva:structureLabels', '0.5'],
    [(s: SettingsStore) => s.structureLabels.set(2), 'morva:structureLabels', '1'],
    [(s: SettingsStore) => s.nativeBuffer.set(NaN), 'morva:nativeBuffer', 'auto'],
    [(s: SettingsStore) => s.nativeBuffer.set(512), 'morva:nativeBuffer', '512'],
    [(s: SettingsStore) => s.fxVisible.set(false), 'morva:fxVisible', '0'],
    [(s: SettingsStore) => s.bpmRange.set([80, 160]), 'morva:bpmRange', '[80,160]'],
  ])('%s writes %s = %j', (set, key, text) => {
    const { s, storage } = store();
    set(s);
    expect(storage.data.get(key)).toBe(text);
  });

  it('changes the value in memory when storage refuses the write', () => {
    const { s, storage } = store();
    storage.failWrites = true;
    s.deckCount.set(2);
    expect(s.deckCount.get()).toBe(2);
    expect(storage.data.has('morva:deckCount')).toBe(false);
  });

  it('updates every observer', () => {
    const { s } = store();
    createRoot((dispose) => {
      const label = createMemo(() => `${s.keyNotation.get()}/${s.io().routes['mix:out']?.device}`);
      expect(label()).toBe('camelot/default');
      s.keyNotation.set('solfege');
      s.setRoute('mix:out', { device: 'card', left: 0, right: 1 });
      expect(label()).toBe('solfege/card');
      dispose();
    });
  });
});

describe('routing settings', () => {
  it('moves every routed anchor, inputs included, to one device', () => {
    const { s } = store({
      'morva:io': io({
        'mix:out': { device: 'none', left: 0, right: 1 },
        'deck-1:out': { device: 'card', left: 2, right: 3 },
        'deck-2:in': { device: 'mic', left: 0, right: 1 },
        'fx:out': { device: 'other', left: 4, right: 5 },
      }),
    });
    const routes = s.io().routes;
    expect(routes['mix:out']?.device).toBe('none');
    expect([routes['deck-1:out'], routes['deck-2:in']?.device, routes['fx:out']?.device]).toEqual([
      { device: 'card', left: 2, right: 3 },
      'card',
      'card',
    ]);
  });

  it('accepts stored routes and deck sources only where they fit', () => {
    const { s } = store({
      'morva:io': io(
        {
          'deck-2:out': { device: 'default', left: 'x', right: 2.5 },
          'deck-5:out': { device: 'default', left: 0, right: 1 },
          'deck-3:out': { device: '', left: 0, right: 1 },
          monitor: { device: 'default', left: -1, right: 7 },
        },
        { 'deck-1': 'input', 'deck-2': 'vinyl', 'deck-7': 'input' },
      ),
    });
    const { routes, deckSources } = s.io();
    expect(routes['deck-2:out']).toEqual({ device: 'default', left: 0, right: 1 });
    expect(routes['deck-5:out']).toBeUndefined();
    expect(routes['deck-3:out']?.device).toBe('none');
    expect(deckSources).toEqual({ 'deck-1': 'input' });
    // A stored route with an unset channel arrives at the mixer unrouted.
    expect(toMixerRoute(routes.monitor!)).toEqual({ device: 'none', channels: { left: 0, right: 1 } });
    expect(toMixerRoute(routes['deck-2:out']!)).toEqual({ device: 'default', channels: { left: 0, right: 1 } });
  });

  it('ignores a stored monitor route in a browser', () => {
    const text = io({ monitor: { device: 'default', left: 2, right: 3 } });
    expect(store({ 'morva:io': text }).s.io().routes.monitor?.device).toBe('default');
    expect(store({ 'morva:io': text }, { desktop: false }).s.io().routes.monitor).toEqual({
      device: 'none',
      left: -1,
      right: -1,
    });
  });

  it('takes the devices of the older keys, keeping the monitor unset', () => {
    const { s } = store({ 'morva:output': 'card', 'morva:monitor': 'card' });
    const { routes } = s.io();
    expect(routes['mix:out']).toEqual({ device: 'card', left: 0, right: 1 });
    expect(routes.monitor).toEqual({ device: 'card', left: -1, right: -1 });
    expect(toMixerRoute(routes.monitor!).device).toBe('none');
    expect(s.monitorUsable()).toBe(true);
  });

  it('falls back to the defaults on malformed JSON', () => {
    const { s } = store({ 'morva:io': '{"routes":', 'morva:output': 'card' });
    expect(s.io().routes['mix:out']?.device).toBe('default');
  });

  it('writes route and source changes only when they differ', () => {
    const { s, storage } = store();
    s.setRoute('mix:out', { device: 'default', left: 0, right: 1 });
    s.setDeckSource('deck-1', 'file');
    expect(storage.writes).toEqual([]);
    s.setRoute('custom:anchor', { device: 'x', left: 0, right: 1 });
    s.setDeckSource('deck-1', 'input');
    expect(storage.writes).toEqual(['morva:io', 'morva:io']);
    expect(s.deckSource('deck-1')).toBe('input');
    expect(JSON.parse(storage.data.get('morva:io')!).routes['custom:anchor']).toEqual({ device: 'x', left: 0, right: 1 });
  });

  it('switches every routed anchor to a new device', () => {
    const { s, storage } = store();
    s.setRoute('deck-1:in', { device: 'default', left: 0, right: 1 });
    storage.writes = [];
    s.switchAllRoutesTo('none');
    s.switchAllRoutesTo('');
    s.switchAllRoutesTo('default');
    expect(storage.writes).toEqual([]);
    s.switchAllRoutesTo('card');
    expect([s.io().routes['mix:out']?.device, s.io().routes['deck-1:in']?.device, s.io().routes.monitor?.device]).toEqual([
      'card',
      'card',
      'none',
    ]);
  });
});

describe('device lists', () => {
  const outputs: AudioDeviceInfo[] = [
    { id: 'card', name: 'Card', isDefault: true, outChannels: 8 },
    { id: 'usb', name: 'USB', isDefault: false, outChannels: 4 },
  ];
  const inputs: AudioDeviceInfo[] = [{ id: 'usb', name: 'USB', isDefault: false, inChannels: 2 }];

  it('lists the native devices after the two fixed entries', async () => {
    const { s } = store({}, {
      nativeDevices: { listOutputDevices: async () => outputs, listInputDevices: async () => inputs },
    });
    expect(s.outputDevices().map((d) => d.deviceId)).toEqual(['none', 'default']);
    await s.refreshDevices();
    expect(s.outputDevices()).toEqual([
      { deviceId: 'none', label: 'none', outChannels: 2 },
      { deviceId: 'default', label: 'default', outChannels: 2 },
      { deviceId: 'card', label: 'Card (default)', outChannels: 8 },
      { deviceId: 'usb', label: 'USB', outChannels: 4 },
    ]);
    expect(s.inputDevices().at(-1)).toEqual({ deviceId: 'usb', label: 'USB', inChannels: 2 });
  });

  it('sends routes of a vanished device back: outputs to default, monitor and inputs to none', async () => {
    const { s, storage } = store(
      {
        'morva:io': io({
          'mix:out': { device: 'gone', left: 0, right: 1 },
          monitor: { device: 'gone', left: 2, right: 3 },
          'deck-1:in': { device: 'gone', left: 0, right: 1 },
        }),
      },
      { nativeDevices: { listOutputDevices: async () => outputs, listInputDevices: async () => inputs } },
    );
    await s.refreshDevices();
    const { routes } = s.io();
    expect([routes['mix:out']?.device, routes.monitor?.device, routes['deck-1:in']?.device]).toEqual([
      'default',
      'none',
      'none',
    ]);
    expect(storage.writes).toEqual(['morva:io']);
    await s.refreshDevices();
    expect(storage.writes).toEqual(['morva:io']); // nothing changed: nothing written
  });

  it('logs a failed enumeration and keeps the lists', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { s } = store({}, {
      nativeDevices: {
        listOutputDevices: async () => outputs,
        listInputDevices: () => Promise.reject('device enumeration: boom'),
      },
    });
    await s.refreshDevices();
    expect(warn).toHaveBeenCalledWith('refreshOutputs: native enumeration failed:', 'device enumeration: boom');
    expect(s.outputDevices()).toHaveLength(2);
    warn.mockRestore();
  });

  it('lists browser devices and notices hidden names', async () => {
    const media = {
      enumerateDevices: async () =>
        [
          { kind: 'audiooutput', deviceId: 'default', label: '' },
          { kind: 'audiooutput', deviceId: '', label: '' },
          { kind: 'audioinput', deviceId: 'mic', label: 'Mic' },
        ] as MediaDeviceInfo[],
      getUserMedia: async () => ({ getTracks: () => [] }) as unknown as MediaStream,
    };
    const { s } = store({}, { desktop: false, sinkSelectable: true, mediaDevices: media });
    await s.refreshDevices();
    expect(s.outputsMasked()).toBe(true);
    expect(s.outputDevices().map((d) => d.deviceId)).toEqual(['none', 'default', 'default']);
    expect(s.inputsSupported()).toBe(false);
    expect(s.outputChoiceSupported()).toBe(true);
  });
});

describe('controllers', () => {
  it('reads entries by the rules', () => {
    const { s } = store({
      'morva:controller:entries': JSON.stringify([
        { id: 'c1', inputId: 'cm-1', outputId: 5, channel: 17, profileId: '' },
        { id: 'c2', inputId: null, outputId: 'cm-2', channel: 16, profileId: 'mine' },
        { id: '' },
        'c3',
        { id: 'c4', channel: 'omni' },
      ]),
    });
    expect(s.controllerEntries()).toEqual([
      { id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'xone-k3' },
      { id: 'c2', inputId: null, outputId: 'cm-2', channel: 16, profileId: 'mine' },
      { id: 'c4', inputId: null, outputId: null, channel: 'omni', profileId: 'xone-k3' },
    ]);
    expect(s.nextControllerId()).toBe('c3');
  });

  it('migrates the single controller of the older keys without writing', () => {
    const { s, storage } = store({
      'morva:controller:device': JSON.stringify({ inputId: 'cm-7', outputId: 'cm-8', channel: 3 }),
      'morva:controller:activeProfile': 'custom-1',
    });
    expect(s.controllerEntries()).toEqual([
      { id: 'c1', inputId: 'cm-7', outputId: 'cm-8', channel: 3, profileId: 'custom-1' },
    ]);
    expect(storage.writes).toEqual([]);
    s.updateControllerEntry('c1', { channel: 'omni' });
    expect(JSON.parse(storage.data.get('morva:controller:entries')!)[0]).toMatchObject({ id: 'c1', channel: 'omni' });
  });

  it.each([
    [{}, []],
    [{ 'morva:controller:activeProfile': 'null' }, []],
    [{ 'morva:controller:device': '{"outputId":"cm-8"}' }, []],
    [{ 'morva:controller:device': '{"inputId":"cm-7"}' }, [{ id: 'c1', inputId: 'cm-7', outputId: null, channel: 'omni', profileId: 'xone-k3' }]],
    [{ 'morva:controller:entries': '{}', 'morva:controller:activeProfile': 'p' }, [{ id: 'c1', inputId: null, outputId: null, channel: 'omni', profileId: 'p' }]],
  ])('older keys %j give %j', (init, want) => {
    expect(store(init as Record<string, string>).s.controllerEntries()).toEqual(want);
  });

  it('drops malformed profiles and writes migrated ones back at once', () => {
    const good = { format: 'morva.controller/1', name: 'A', mappings: [] };
    const old = { format: 'morva.controller/1', name: 'B', mappings: [{ target: 'deck.gain' }] };
    const { s, storage } = store(
      {
        'morva:controller:profiles': JSON.stringify({
          a: good,
          b: old,
          c: { format: 'other/1', mappings: [] },
          d: { format: 'morva.controller/1', mappings: {} },
        }),
      },
      {
        migrateProfile: (p) => (p.name === 'B' ? { ...p, mappings: [{ target: 'deck.fader.gain' }] } : null),
      },
    );
    expect(Object.keys(s.controllerProfiles())).toEqual(['a', 'b']);
    expect(JSON.parse(storage.data.get('morva:controller:profiles')!).b.mappings[0].target).toBe('deck.fader.gain');
  });

  it('keeps profiles whose ids are names of Object.prototype, in the same JSON', () => {
    const p = (name: string) => ({ format: 'morva.controller/1', name, mappings: [] });
    const text = '{"__proto__":' + JSON.stringify(p('proto')) + ',"constructor":' + JSON.stringify(p('ctor')) + '}';
    const { s, storage } = store({ 'morva:controller:profiles': text });
    const profiles = s.controllerProfiles();
    expect(Object.keys(profiles)).toEqual(['__proto__', 'constructor']);
    expect(profiles['__proto__']?.name).toBe('proto');
    expect(profiles['toString']).toBeUndefined();
    s.deleteControllerProfile('hasOwnProperty');
    expect(storage.writes).toEqual([]);
    s.storeControllerProfile('__proto__', p('again'));
    expect(storage.data.get('morva:controller:profiles')).toBe(text.replace('"proto"', '"again"'));
    s.deleteControllerProfile('constructor');
    expect(Object.keys(s.controllerProfiles())).toEqual(['__proto__']);
  });

  it('stores and deletes profiles, ignoring empty and absent ids', () => {
    const { s, storage } = store();
    const p = { format: 'morva.controller/1', mappings: [] };
    s.storeControllerProfile('', p);
    s.deleteControllerProfile('nope');
    expect(storage.writes).toEqual([]);
    s.storeControllerProfile('x', p);
    s.deleteControllerProfile('x');
    expect(s.controllerProfiles()).toEqual({});
    expect(storage.writes).toEqual(['morva:controller:profiles', 'morva:controller:profiles']);
  });
});
