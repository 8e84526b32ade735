// The route lines of the i/o page and what each shows: routed or not, its channels, how many
// channels its device has, and whether the line can be changed at all.

import type { DeviceChoice, StoredRoute } from '../../engine/settings';
import { IO_ANCHORS } from '../../engine/settings';

export interface RouteLine {
  anchor: string;
  label: string;
  kind: 'output' | 'input';
}

/** The lines in page order for the deck count: outputs first, then inputs. */
export function routeLines(deckCount: number): { outputs: RouteLine[]; inputs: RouteLine[] } {
  const decks = Array.from({ length: Math.max(0, Math.min(4, deckCount)) }, (_, i) => i + 1);
  const out = (anchor: string, label: string): RouteLine => ({ anchor, label, kind: 'output' });
  const inp = (anchor: string, label: string): RouteLine => ({ anchor, label, kind: 'input' });
  return {
    outputs: [
      out('mix:out', 'main mix out'),
      out('monitor', 'monitor'),
      ...decks.map((n) => out(`deck-${n}:out`, `deck ${n} out`)),
      out('fx1:out', 'FX 1 (wet)'),
      out('fx2:out', 'FX 2 (wet)'),
      out('fx:out', 'FX 1+2 (sum)'),
    ],
    inputs: [inp('mix:in', 'main mix in'), ...decks.map((n) => inp(`deck-${n}:in`, `deck ${n} in`))],
  };
}

/** The one interface every route runs on: that of the main output, else of the first routed anchor, else "default". */
export function interfaceDevice(routes: Readonly<Record<string, StoredRoute>>): string {
  const main = routes['mix:out'];
  if (main && main.device !== 'none') return main.device;
  for (const anchor of IO_ANCHORS) {
    const r = routes[anchor];
    if (r && r.device !== 'none') return r.device;
  }
  return 'default';
}

export interface LineState {
  routed: boolean;
  left: number;
  right: number;
  channels: number;
  enabled: boolean;
}

export interface LineInputs {
  routes: Readonly<Record<string, StoredRoute>>;
  outputs: readonly DeviceChoice[];
  inputs: readonly DeviceChoice[];
  desktop: boolean;
}

export function lineState(line: RouteLine, io: LineInputs): LineState {
  const route = io.routes[line.anchor];
  const device = route?.device ?? (line.anchor === 'mix:out' ? 'default' : 'none');
  const routed = device !== 'none';
  const shown = routed ? device : interfaceDevice(io.routes);
  let channels: number;
  if (line.kind === 'output') {
    channels = io.outputs.find((d) => d.deviceId === shown)?.outChannels ?? 2;
  } else {
    channels = io.inputs.find((d) => d.deviceId === shown)?.inChannels ?? Math.max(0, ...io.inputs.map((d) => d.inChannels ?? 0));
  }
  return {
    routed,
    left: route?.left ?? 0,
    right: route?.right ?? 1,
    channels,
    enabled: line.anchor === 'mix:out' || io.desktop,
  };
}
