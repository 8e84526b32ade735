// Throughput of the mapping engine over the 81-row built-in profile ("traktor-z2"): a stream of
// the controller's own messages (knobs, buttons, encoders) decoded and mapped, beside the decoder
// alone as the floor. Goal: at least 200,000 messages a second.  npm run bench:midi
import { MappingEngine } from '../src/midi/mapping';
import { BUILTIN_PROFILES } from '../src/midi/profiles';
import { parseMidiMessages, type MidiMessage } from '../src/midi/targets';

const GOAL = 200_000;
const z2 = BUILTIN_PROFILES[1]!;
const packets: number[][] = [];
for (let i = 0; i < 4096; i += 1) {
  const row = z2.mappings[i % z2.mappings.length]!;
  const number = row.source?.number ?? 0;
  packets.push([0xb3, number, (i * 37) % 128]);
}

function rate(label: string, work: (n: number) => void): number {
  const n = 2_000_000;
  work(20_000); // warm-up
  const t0 = performance.now();
  work(n);
  const perSecond = n / ((performance.now() - t0) / 1000);
  console.log(`${label.padEnd(40)} ${Math.round(perSecond).toLocaleString('en')} messages/s`);
  return perSecond;
}

let sink = 0;
const decode = rate('decode only', (n) => {
  for (let i = 0; i < n; i += 1) sink += parseMidiMessages(packets[i & 4095]!, null).messages.length;
});
const engine = new MappingEngine(() => {});
const map = rate('decode + onEvent (81 rows)', (n) => {
  for (let i = 0; i < n; i += 1) {
    const { messages } = parseMidiMessages(packets[i & 4095]!, null);
    for (const m of messages as MidiMessage[]) sink += engine.onEvent('in', z2, m, { deckCount: 4 }, i).length;
  }
});
console.log(`goal ${GOAL.toLocaleString('en')}/s: ${(map / GOAL).toFixed(2)}×; onEvent costs ${(decode / map).toFixed(2)}× the decoder (${sink > 0 ? 'ok' : ''})`);
