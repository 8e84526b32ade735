import { describe, expect, it, vi } from 'vitest';
import { DjEngine } from '../engine/engine';
import { makeTrack, recordingBackend } from '../engine/test-fixtures';
import type { TrackAnalysis } from '../engine/types';
import { createMemoryCache } from './cache';
import { LibraryCatalog, rootOfPath, type CatalogDeck, type CatalogEngine } from './catalog';
import { createJobsRegistry } from './jobs';
import type { LibraryRoot } from './roots';
import { settle } from './test-port';

vi.spyOn(console, 'warn').mockImplementation(() => {});

/** An engine of decks that records what the catalog asked of it. */
function fakeEngine() {
  const deck = (): CatalogDeck & { track: CatalogDeck['track'] } => ({
    track: null,
    cue: 0,
    downbeatShift: 0,
    hotCues: Array(8).fill(null),
    hotCueLoops: Array(8).fill(null),
    hotCueColors: [1, 2, 3, 4, 5, 6, 7, 8],
    hotCueLabels: Array(8).fill(null),
  });
  const decks: Record<string, ReturnType<typeof deck>> = { A: deck(), B: deck() };
  const calls: unknown[][] = [];
  const engine: CatalogEngine = {
    getDeck: (id) => decks[id]!,
    setAnalysis: (id, a) => void calls.push(['setAnalysis', id, a]),
    setOriginalBpm: (id, bpm) => void calls.push(['setOriginalBpm', id, bpm]),
    setCue: (id, s) => void calls.push(['setCue', id, s]),
    setHotCue: (id, i, s, loop) => void calls.push(['setHotCue', id, i, s, loop]),
    setHotCueColor: (id, i, c) => void calls.push(['setHotCueColor', id, i, c]),
    setHotCueLabel: (id, i, t) => void calls.push(['setHotCueLabel', id, i, t]),
  };
  return { engine, decks, calls };
}

const analysis = (over: Partial<TrackAnalysis> = {}): TrackAnalysis => ({
  bpm: 120,
  key: 'A min',
  duration: 60,
  beatGrid: [0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4],
  downbeats: [1, 3],
  ...over,
});

function setup(onSleep: () => void = () => {}) {
  let t = 1_000_000;
  const now = () => t;
  const jobs = createJobsRegistry({ now });
  const { engine, decks, calls } = fakeEngine();
  const cache = createMemoryCache();
  const catalog = new LibraryCatalog({ engine, jobs, cache: () => cache, roots: () => [], desktop: false, now, sleep: async () => {
    onSleep();
    t += 250;
  } });
  return { catalog, jobs, decks, calls, cache, advance: (ms: number) => (t += ms) };
}

async function loaded(s: ReturnType<typeof setup>, deckId = 'A') {
  const file = new File([new Uint8Array([1, 2, 3])], 'song.mp3');
  const id = await s.catalog.onLoaded({ trackId: `t-${deckId}`, file, duration: 60, signature: 'aaaaaaaaaaaaaaaa' });
  s.decks[deckId]!.track = { id: `t-${deckId}`, name: 'song.mp3', audio: { sampleRate: 48000, channels: [], duration: 60 }, analysis: analysis() };
  return id!;
}

describe('LibraryCatalog', () => {
  it('maps the path to its longest root and refuses "." and ".." segments', () => {
    const roots: LibraryRoot[] = [
      { id: 'music', label: 'Music', backend: 'path', path: '/music/', lastUsedAt: 0 },
      { id: 'house', label: 'House', backend: 'path', path: '/music/house', lastUsedAt: 0 },
    ];
    expect(rootOfPath(roots, '/music/house/a.mp3')).toEqual({ rootId: 'house', relPath: 'a.mp3' });
    expect(rootOfPath(roots, '/music/b/a.mp3')).toEqual({ rootId: 'music', relPath: 'b/a.mp3' });
    expect(rootOfPath(roots, '/music/../etc/x')).toBeNull();
    expect(rootOfPath(roots, '/music/./a.mp3')).toBeNull();
    expect(rootOfPath(roots, '/musicbox/a.mp3')).toBeNull();
  });

  it('a known file maps to its item; an unsigned file outside every root gets an entry without a place', async () => {
    const s = setup();
    const id = await loaded(s);
    const known = await s.catalog.findForLoad({ signature: 'aaaaaaaaaaaaaaaa', path: null });
    expect(known?.item.id).toBe(id);
    expect(await s.catalog.onLoaded({ trackId: 't2', file: new File([], 'x.mp3'), duration: 1, hint: known })).toBe(id);
    expect(await s.cache.listItems()).toHaveLength(1);
    const other = await s.catalog.onLoaded({ trackId: 't3', file: new File([], 'y.mp3'), duration: 1, signature: null, path: '/else/y.mp3' });
    expect(await s.cache.getItem(other!)).toMatchObject({ signature: null, locations: [] });
    expect(await s.catalog.hasFile(id)).toBe(true);
    // Outside the shell the file is kept as the item's blob, with the audio type of its name.
    const stored = await s.catalog.fileForPersisted(id, 'song.mp3');
    expect([stored?.name, stored?.type]).toEqual(['song.mp3', 'audio/mpeg']);
  });

  it('serves the load flow: a known track restores and maps, a new one caches an analysis that came early', async () => {
    const s = setup();
    const id = await loaded(s);
    await s.cache.putAnalysis(id, analysis() as never);
    const load = s.catalog.asLoadCatalog();
    const known = await load.findForLoad('aaaaaaaaaaaaaaaa', null);
    expect(known?.item?.id).toBe(id);
    load.restoreOnDeck('B', known!);
    expect(s.calls.some((c) => c[0] === 'setAnalysis' && c[1] === 'B')).toBe(true);
    expect(load.onLoaded({ trackId: 'tb', file: new File([], 'song.mp3'), duration: 60, path: null, signature: 'aaaaaaaaaaaaaaaa' })).toBe(id);
    // A new track: its analysis is reported before its entry exists.
    s.decks.B!.track = { id: 'tnew', name: 'new.mp3', audio: { sampleRate: 48000, channels: [], duration: 5 }, analysis: null };
    expect(load.onLoaded({ trackId: 'tnew', file: new File([new Uint8Array([7])], 'new.mp3'), duration: 5, path: null, signature: null })).toBeNull();
    load.onAnalysisReady('B', analysis({ bpm: 99 }));
    await settle();
    const created = s.catalog.entryIdForTrack('tnew')!;
    expect((await s.cache.getAnalysis(created))?.bpm).toBe(99);
    expect(await s.cache.listItems()).toHaveLength(2);
  });

  it('mirrors hot cues at once and clears them only within 0.02 s', async () => {
    const s = setup();
    const id = await loaded(s);
    const deck = s.decks.A!;
    (deck.hotCues as (number | null)[])[2] = 12.5;
    (deck.hotCueLabels as (string | null)[])[2] = 'Drop';
    s.catalog.mirrorHotCueSet('A', 2);
    await settle();
    expect((await s.cache.getItem(id))?.markers[2]).toEqual({ time: 12.5, loop: null, color: 3, label: 'Drop' });
    s.catalog.mirrorHotCueClear('A', 2, 12.53);
    await settle();
    expect((await s.cache.getItem(id))?.markers[2]).not.toBeNull();
    s.catalog.mirrorHotCueClear('A', 2, 12.515);
    await settle();
    expect((await s.cache.getItem(id))?.markers[2]).toBeNull();
  });

  it('mirrors the deck into overrides, and restores them onto a fresh deck', async () => {
    const s = setup();
    const id = await loaded(s);
    s.decks.A!.cue = 4;
    s.decks.A!.downbeatShift = 1;
    s.catalog.mirrorDeck('A', { immediate: true });
    await settle();
    const item = (await s.cache.getItem(id))!;
    expect(item.overrides).toEqual({ bpm: 120, grid: analysis().beatGrid, downbeatShift: 1, cue: 4 });
    // The stored grid is the user's: the restore replaces the analysed one and keeps the bar phase.
    const stored = { ...item, overrides: { ...item.overrides, grid: [0, 0.5, 1, 1.5, 2, 2.5], bpm: 121, key: { root: 9, minor: true } } };
    s.catalog.restore('B', { item: stored, analysis: analysis() as never });
    const last = s.calls.filter((c) => c[0] === 'setAnalysis').at(-1)![2] as TrackAnalysis;
    expect(last).toMatchObject({ bpm: 121, beatGrid: [0, 0.5, 1, 1.5, 2, 2.5], downbeats: [0.5, 2.5], key: 'A min', camelot: '8A' });
    expect(s.decks.B!.downbeatShift).toBe(1);
    expect(s.calls).toContainEqual(['setCue', 'B', 4]);
  });

  it('restores a corrected tempo and a key together onto the engine, without a stored grid', async () => {
    const s = setup();
    const id = await loaded(s);
    const item = (await s.cache.getItem(id))!;
    const engine = new DjEngine({ backend: recordingBackend(true).backend, deckCount: 2 });
    engine.start();
    engine.loadTrack('deck-1', makeTrack(60, 120));
    const catalog = new LibraryCatalog({ engine, jobs: createJobsRegistry(), cache: () => s.cache, roots: () => [], desktop: false });
    const stored = { ...item, overrides: { bpm: 121, key: { root: 9, minor: true } } };
    catalog.restore('deck-1', { item: stored, analysis: analysis() as never });
    expect(engine.getDeck('deck-1').analysis).toMatchObject({ bpm: 121, key: 'A min', camelot: '8A' });
  });

  it('a scan pauses while a track is analysed and the watchdog finishes a stuck analysis', async () => {
    const notes: string[] = [];
    const s: ReturnType<typeof setup> = setup(() => void notes.push(s.jobs.running().find((j) => j.kind === 'scan')?.note ?? ''));
    const analysisJob = s.jobs.startJob({ kind: 'analysis', label: 'stuck.mp3' });
    const files = [{ rel: 'a.mp3', file: new File([new Uint8Array([9])], 'a.mp3') }];
    const p = await s.catalog.scanRoot({ rootId: 'snap', files });
    expect(p).toMatchObject({ phase: 'done', total: 1, created: 1 });
    expect(s.jobs.finished().find((j) => j.id === analysisJob)).toMatchObject({ outcome: 'error', summary: 'stalled 10 min — no progress (watchdog)' });
    expect(s.jobs.log().some((l) => l.text.includes('watchdog: analysis "stuck.mp3" made no progress for 10 min'))).toBe(true);
    expect(s.jobs.finished()[0]).toMatchObject({ kind: 'scan', label: 'snapshot', summary: '1 files · +1 created, 0 updated, 0 missing' });
    expect(notes).toContain('paused — a track is loading (it goes first)');
  });

  it('a second request while a scan runs answers its last progress; an empty root is done with zeros', async () => {
    const s = setup();
    const first = s.catalog.scanRoot({ rootId: 'snap', files: [] });
    expect(await s.catalog.scanRoot({ rootId: 'snap', files: [] })).toMatchObject({ phase: 'scanning' });
    expect(await first).toMatchObject({ phase: 'done', total: 0 });
    expect(s.jobs.finished()).toHaveLength(1);
    expect(s.jobs.finished()[0]?.summary).toBe('0 files · +0 created, 0 updated, 0 missing');
  });
});
