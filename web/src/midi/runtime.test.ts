import { describe, expect, it, vi } from 'vitest';
import type { ControllerEntry, StoredProfile } from '../engine/settings-controllers';
import { idRecord } from '../engine/settings-controllers';
import type { MidiPortInfo } from './access';
import type { MappingIntent } from './mapping';
import { ControllerRuntime, pairOutput } from './runtime';
import { FakeAccess, FakeClock } from './test-fakes';

function rig(opts: { inputs?: MidiPortInfo[]; outputs?: MidiPortInfo[]; entries?: ControllerEntry[]; profiles?: Record<string, unknown>; read?: (p: string, s: number) => number | null; execute?: (i: MappingIntent) => void } = {}) {
  const clock = new FakeClock();
  const access = new FakeAccess();
  access.inputs = opts.inputs ?? [{ id: 'cm-1', name: 'XONE:K3 Input' }];
  access.outputs = opts.outputs ?? [{ id: 'cm-9', name: 'XONE:K3 Output' }];
  let entries = opts.entries ?? [];
  let profiles = idRecord((opts.profiles ?? {}) as Record<string, StoredProfile>);
  let enabled = false;
  const intents: MappingIntent[] = [];
  let engineListener = () => {};
  const rt = new ControllerRuntime({
    access,
    clock,
    store: {
      controllerEnabled: { get: () => enabled, set: (v) => void (enabled = v) },
      controllerEntries: () => entries,
      setControllerEntries: (e) => void (entries = e),
      controllerProfiles: () => profiles,
      setControllerProfiles: (p) => void (profiles = idRecord(p)),
    },
    executor: {
      execute: (i) => {
        intents.push(i);
        opts.execute?.(i);
        engineListener(); // the engine publishes every change
      },
      read: opts.read ?? (() => null),
    },
    deckCount: () => 4,
    subscribeEngine: (l) => {
      engineListener = l;
      l();
      return () => {};
    },
  });
  return { rt, clock, access, intents, entries: () => entries, profiles: () => profiles, engineChanged: () => engineListener() };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
/** The end of the page's turn, when a delivery's lamps go out. */
const delivered = () => new Promise<void>((r) => queueMicrotask(r));

describe('ControllerRuntime', () => {
  it('enabling with no entries binds the first input to "xone-k3" and opens it', async () => {
    const { rt, access, entries } = rig();
    await rt.activate();
    expect(entries()).toEqual([{ id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'xone-k3' }]);
    expect(rt.openEntryId()).toBe('c1');
    expect(access.connects).toEqual(['cm-1']);
  });

  it('maps every message of a packed delivery, with running status', async () => {
    const { rt, access, intents } = rig();
    await rt.activate();
    access.play('cm-1', [0x9e, 52, 127, 53, 127]); // play-d1, then play-d2 on running status
    expect(intents).toEqual([
      { kind: 'toggle', param: 'deck.transport.playPause', deck: 1 },
      { kind: 'toggle', param: 'deck.transport.playPause', deck: 2 },
    ]);
    access.play('cm-7', [0x9e, 52, 127]); // no entry uses it
    expect(intents).toHaveLength(2);
  });

  it("sends a delivery's lamps as one packet per output, every change in order, when the turn ends", async () => {
    const lamps = {
      format: 'morva.controller/1', id: 'fb', name: 'FB', channel: 1,
      mappings: [
        { id: 'x', source: { type: 'cc', number: 20 }, target: { param: 'master.crossfade' }, transform: { mode: 'absolute' }, feedback: true },
        { id: 'play', source: { type: 'note', number: 52 }, target: { param: 'deck.transport.playPause', deck: 1 }, transform: { mode: 'toggle' }, feedback: true },
      ],
    };
    let crossfade = 0;
    let playing = 0;
    const { rt, access, engineChanged } = rig({
      entries: [{ id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'fb' }],
      profiles: { fb: lamps },
      read: (p) => (p === 'master.crossfade' ? crossfade : playing),
      execute: (i) => {
        if (i.kind === 'set') crossfade = i.value;
        else playing = 1 - playing;
      },
    });
    await rt.activate();
    engineChanged(); // the lamps' first report
    access.sent.length = 0;
    // Three knob moves and a press in two packets of one turn; then a press in the next turn.
    access.play('cm-1', [0xb0, 20, 10, 20, 30]);
    access.play('cm-1', [0xb0, 20, 50, 0x90, 52, 127]);
    expect(access.sent).toEqual([]);
    await delivered();
    expect(access.sent).toEqual([['cm-9', [0xb0, 20, 10, 0xb0, 20, 30, 0xb0, 20, 50, 0x90, 52, 127]]]);
    access.play('cm-1', [0x80, 52, 0, 0x90, 52, 127]); // a release and the next press
    await delivered();
    expect(access.sent.at(-1)).toEqual(['cm-9', [0x80, 52, 0]]);
    // A change outside a delivery (the screen's, say) lights at once.
    crossfade = 1;
    engineChanged();
    expect(access.sent.at(-1)).toEqual(['cm-9', [0xb0, 20, 127]]);
    rt.dispose();
  });

  it('a failed connect is tried again at the next refresh', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { rt, access, clock } = rig();
    access.refuse.add('cm-1');
    await rt.activate();
    await settle();
    access.refuse.clear();
    access.onChange?.();
    clock.advance(200);
    expect(access.connects).toEqual(['cm-1', 'cm-1']);
    expect(warn).toHaveBeenCalledWith('@morva/web: midi connect:cm-1 — input port create failed: -1');
    warn.mockRestore();
  });

  it('drops the echo of its own LED sends: a cc value for 100 ms, a note once', async () => {
    const feedback = {
      format: 'morva.controller/1', id: 'fb', name: 'FB', channel: 1,
      mappings: [
        { id: 'play', source: { type: 'note', number: 52 }, target: { param: 'deck.transport.playPause', deck: 1 }, transform: { mode: 'toggle' }, feedback: true },
        { id: 'x', source: { type: 'cc', number: 20 }, target: { param: 'master.crossfade' }, transform: { mode: 'absolute' }, feedback: true },
      ],
    };
    let playing = 0;
    const { rt, access, intents, clock, engineChanged } = rig({
      entries: [{ id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'fb' }],
      profiles: { fb: feedback },
      read: (p) => (p === 'master.crossfade' ? 64 / 127 : playing),
    });
    await rt.activate();
    engineChanged();
    expect(access.sent).toEqual([['cm-9', [0x80, 52, 0]], ['cm-9', [0xb0, 20, 64]]]);
    clock.advance(50);
    access.play('cm-1', [0xb0, 20, 64]);
    access.play('cm-1', [0xb0, 20, 65]);
    clock.advance(60);
    access.play('cm-1', [0xb0, 20, 64]);
    expect(intents.map((i) => (i as { value: number }).value)).toEqual([65 / 127, 64 / 127]);

    // Two quick taps on a lit button: the LED's own note-on comes back once and is dropped; the
    // second tap of the user, with the same bytes, toggles again.
    intents.length = 0;
    playing = 1;
    engineChanged();
    access.play('cm-1', [0x90, 52, 127]);
    access.play('cm-1', [0x80, 52, 0]);
    access.play('cm-1', [0x90, 52, 127]);
    expect(intents).toEqual([{ kind: 'toggle', param: 'deck.transport.playPause', deck: 1 }]);
  });

  it('learns a fader once it rests, and gives up after 10 s', async () => {
    const { rt, access, clock, profiles } = rig({ entries: [{ id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'xone-k3' }] });
    await rt.activate();
    rt.openEntry('c1');
    rt.startLearn('fader-d1');
    for (let v = 0; v < 20; v += 1) {
      access.play('cm-1', [0xbe, 99, v]);
      clock.advance(50);
    }
    expect(rt.learnState()).toEqual({ mode: 'capturing', mappingId: 'fader-d1' });
    clock.advance(300);
    expect(rt.learnState()).toEqual({ mode: 'done', mappingId: 'fader-d1' });
    const shadow = profiles()['xone-k3'] as unknown as { mappings: { id: string; source: unknown }[] };
    expect(shadow.mappings.find((r) => r.id === 'fader-d1')?.source).toEqual({ type: 'cc', number: 99 });
    expect(rt.profiles().find((p) => p.id === 'xone-k3')).toEqual({ id: 'xone-k3', name: 'Allen & Heath / Xone:K3', bundled: true });
    expect(rt.deleteProfile('xone-k3')).toBe("the bundled profile « xone-k3 » can't be deleted");
    rt.startLearn('fader-d2');
    clock.advance(10_000);
    expect(rt.learnState()).toEqual({ mode: 'timeout' });
  });

  it('gives an input to one entry only, and deleting a profile moves its entries to "xone-k3"', async () => {
    const { rt, entries } = rig({
      entries: [
        { id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'mine' },
        { id: 'c2', inputId: null, outputId: null, channel: 'omni', profileId: 'mine' },
      ],
      profiles: { mine: { format: 'morva.controller/1', id: 'mine', name: 'Mine', channel: 'omni', mappings: [] } },
    });
    rt.setEntryInput('c2', 'cm-1');
    expect(entries().map((e) => e.inputId)).toEqual([null, 'cm-1']);
    expect(rt.deleteProfile('mine')).toBeNull();
    expect(entries().map((e) => e.profileId)).toEqual(['xone-k3', 'xone-k3']);
    expect(rt.importProfile('[]')).toBe('profile: expected a JSON object');
    expect(rt.importError()).toBe('profile: expected a JSON object');
  });
});

describe('rows of the open profile', () => {
  it('edits rows of a built-in profile into its user copy', async () => {
    const { rt, profiles } = rig({ entries: [{ id: 'c1', inputId: 'cm-1', outputId: null, channel: 'omni', profileId: 'xone-k3' }] });
    rt.openEntry('c1');
    const eq = rt.mappings().find((r) => r.id === 'eq-low-d1')!;
    expect([eq.mode, eq.curve, eq.deck, eq.modeOptions]).toEqual(['absolute', 'linear', 1, ['absolute']]);
    expect(rt.mappings().find((r) => r.id === 'play-d1')?.mode).toBe('trigger');

    rt.updateMappingRow('fader-d1', { param: 'deck.fader.volume', mode: 'relative' });
    const stored = () => (profiles()['xone-k3'] as unknown as { mappings: { id: string; transform: unknown; target: unknown }[] }).mappings;
    expect(stored().find((r) => r.id === 'fader-d1')?.transform).toEqual({ mode: 'relative' });

    rt.addMappingRow('system.bank', '{bank}');
    rt.updateMappingRow('row_51', { mode: 'trigger' });
    rt.updateMappingRow('row_51', { deck: 3 });
    expect(stored().find((r) => r.id === 'row_51')).toEqual({ id: 'row_51', target: { param: 'system.bank' }, transform: { mode: 'action', edge: 'pulse', payload: { bank: 2 } } });
    expect(rt.mappings().find((r) => r.id === 'row_51')?.deck).toBe(3);
    rt.removeMappingRow('row_51');
    expect(stored()).toHaveLength(50);
  });
});

describe('pairOutput', () => {
  const outs = (...names: string[]) => names.map((name, i) => ({ id: `o${i}`, name }));
  it.each<[string, string[], string | null, string | null]>([
    ['XONE:K3 Input', ['Other', 'XONE:K3 Output'], null, 'o1'],
    ['K3', ['Other', 'K3 MIDI 1'], null, 'o1'],
    ['K3 MIDI 1', ['Other', 'K3'], null, 'o1'],
    ['', ['A', 'B'], null, 'o0'],
    ['Nothing', ['A', 'B'], 'o1', 'o1'],
    ['Nothing', [], null, null],
  ])('%s among %j', (input, names, chosen, want) => {
    expect(pairOutput(outs(...names), input, chosen)).toBe(want);
  });
});
