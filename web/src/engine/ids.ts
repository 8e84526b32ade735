// Identifiers of decks, effect units and the nodes, buffers and anchors of the audio graph.

export type DeckId = `deck-${number}`;
export type FxUnitId = 'fx1' | 'fx2';

export const FX_UNIT_IDS: readonly FxUnitId[] = ['fx1', 'fx2'];
export const MAX_DECKS = 4;

/** "deck-1" … "deck-<count>". */
export function deckIds(count: number): DeckId[] {
  return Array.from({ length: count }, (_, i) => `deck-${i + 1}` as DeckId);
}

export const bufferId = (deck: string) => `${deck}:buffer`;
export const sourceId = (deck: string) => `${deck}:source`;
export const gainNodeId = (deck: string) => `${deck}:gain`;
export const eqNodeId = (deck: string) => `${deck}:eq`;
export const filterNodeId = (deck: string) => `${deck}:filter`;
export const meterNodeId = (deck: string) => `${deck}:meter`;
export const volumeNodeId = (deck: string) => `${deck}:volume`;
export const deckOutAnchor = (deck: string) => `${deck}:out`;
export const deckInAnchor = (deck: string) => `${deck}:in`;
export const fxOutAnchor = (unit: FxUnitId) => `${unit}:out` as const;

/** The deck id that a source id names ("deck-2:source" → "deck-2"), or null. */
export function deckOfSource(id: string): string | null {
  return id.endsWith(':source') ? id.slice(0, -':source'.length) : null;
}

export const MASTER_ID = 'master';
export const MONITOR_CUE_ID = 'monitor:cue';
export const MONITOR_MASTER_ID = 'monitor:master';
export const MONITOR_VOL_ID = 'monitor:vol';
export const MIX_OUT = 'mix:out';
export const MONITOR_OUT = 'monitor';
export const FX_OUT = 'fx:out';
export const MIX_IN = 'mix:in';
