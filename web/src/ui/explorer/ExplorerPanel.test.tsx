import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it, vi } from 'vitest';
import { createMemoryCache } from '../../library/cache';
import { LibraryCatalog, type CatalogEngine } from '../../library/catalog';
import { CatalogList } from '../../library/catalog-list';
import { createJobsRegistry } from '../../library/jobs';
import { emptyMarkers } from '../../library/records';
import { settle } from '../../library/test-port';
import type { Entry, ExplorerController } from './controller';
import { ThemeProvider } from '../theme/ThemeProvider';
import { ExplorerPanel, visibleRange } from './ExplorerPanel';
import { detailWave } from './TrackDetail';

vi.spyOn(console, 'warn').mockImplementation(() => {});

/** An explorer showing a fixed list (the panel reads only these members). */
function stubExplorer(list: Entry[], view = 'fs') {
  const [selected, setSelected] = createSignal(-1);
  const enter = vi.fn(async () => {});
  const explorer = {
    entries: () => list,
    selected,
    select: (i: number) => setSelected(i),
    selectedEntry: () => list[selected()] ?? null,
    search: () => '',
    setSearch: () => {},
    current: () => '/folders/Music',
    currentView: () => view,
    currentCrateId: () => (view === 'crate' ? 'all' : null),
    busy: () => false,
    roots: () => [],
    enter,
  } as unknown as ExplorerController;
  return { explorer, enter };
}

async function mount(entries: Entry[], view = 'fs', analysis: Record<string, unknown> | null = null) {
  const cache = createMemoryCache();
  if (analysis) await cache.putAnalysis('i1', analysis);
  await cache.putItem({
    id: 'i1',
    kind: 'track',
    signature: null,
    size: 1,
    locations: [],
    name: 'One',
    duration: 1,
    overrides: {},
    markers: emptyMarkers(),
    rating: 3,
    color: null,
    notes: '',
    dateAdded: 0,
    dateModified: 0,
  });
  const catalog = new LibraryCatalog({ engine: {} as CatalogEngine, jobs: createJobsRegistry(), cache: () => cache, roots: () => [], desktop: false });
  const list = new CatalogList(catalog);
  const { explorer, enter } = stubExplorer(entries, view);
  const host = document.createElement('div');
  document.body.appendChild(host);
  const dispose = render(
    () => (
      <ThemeProvider>
      <ExplorerPanel
        explorer={explorer}
        list={list}
        catalog={catalog}
        decks={[{ index: 1, state: 'stopped', position: 9.7, duration: 10 }]}
        masterKey={() => null}
        runningJobs={() => []}
        onClose={() => {}}
        onTrackDrag={() => {}}
        onLoadTo={() => {}}
      />
      </ThemeProvider>
    ),
    host,
  );
  await settle();
  return { host, explorer, enter, list, cache, dispose };
}

const file = (i: number): Entry => ({ name: `t${i}.mp3`, isDirectory: false, isAudio: true, ref: `/m/t${i}.mp3`, rootId: 'r', relPath: `t${i}.mp3` });

describe('ExplorerPanel', () => {
  it('renders rows 0 to 15 of 10,000 in a list 260,000 px high', async () => {
    expect(visibleRange(10_000, 0, 240)).toEqual({ start: 0, end: 16 });
    const { host, dispose } = await mount(Array.from({ length: 10_000 }, (_, i) => file(i)));
    expect((host.querySelector('.app__explorer__inner') as HTMLElement).style.height).toBe('260000px');
    const rows = host.querySelectorAll('.app__explorer__row');
    expect(rows.length).toBe(16);
    expect(rows[15]?.textContent).toContain('t15.mp3');
    dispose();
  });

  it('a double click on a folder enters it once; an unknown file shows the preview and the deck button', async () => {
    const { host, enter, dispose } = await mount([{ name: 'sub', isDirectory: true, isAudio: false, ref: '/m/sub', rootId: 'r', relPath: 'sub' }, file(1)]);
    const [folder, audio] = [...host.querySelectorAll<HTMLElement>('.app__explorer__row')];
    folder!.click();
    folder!.click();
    expect(enter).toHaveBeenCalledTimes(1);
    audio!.click();
    await settle();
    expect(host.querySelector('.app__explorer__preview')?.textContent).toContain('key — · bpm — · drop it on a deck to analyze');
    const deck = host.querySelector<HTMLButtonElement>('.app__explorer__decks button')!;
    expect(deck.disabled).toBe(false);
    expect(deck.textContent).toBe('d1');
    expect(deck.title).toBe('load the selected track to deck 1 — at the track end');
    dispose();
  });

  it('the sort field shows only in the view of all tracks; the third star of a track rated 3 clears it', async () => {
    const plain = await mount([file(1)]);
    expect(plain.host.querySelector('.app__explorer__sort')).toBeNull();
    plain.dispose();
    const { host, dispose } = await mount([], 'crate');
    expect(host.querySelector('.app__explorer__sort')).not.toBeNull();
    dispose();

    const track: Entry = { name: 'One', isDirectory: false, isAudio: true, ref: 'item:i1', track: {
        id: 'i1', name: 'One', keyLabel: null, bpm: null, duration: 1, colorHex: null, missing: false, loadable: true,
        analysis: null, effectiveKey: null, effectiveBpm: null, detectedBpm: null, markerSlots: [],
      } as unknown as Entry['track'],
    };
    const m = await mount([track]);
    m.host.querySelector<HTMLElement>('.app__explorer__row')!.click();
    await settle();
    const stars = m.host.querySelectorAll<HTMLButtonElement>('.app__lib__star');
    expect([...stars].map((s) => s.getAttribute('aria-label'))).toEqual(['1 star', '2 stars', '3 stars', '4 stars', '5 stars']);
    stars[2]!.click();
    await settle();
    expect((await m.cache.getItem('i1'))?.rating).toBe(0);
    // Notes are kept when the field is left.
    const notes = m.host.querySelector<HTMLTextAreaElement>('.app__lib__notes')!;
    notes.value = 'warm-up opener';
    notes.dispatchEvent(new Event('input', { bubbles: true }));
    notes.dispatchEvent(new FocusEvent('blur'));
    expect(m.list.allRows()[0]?.item.notes).toBe('warm-up opener');
    m.dispose();
  });

  it('the detail shows the overview of the full analysis when it has peaks, else the promise of an analysis', async () => {
    const track: Entry = { name: 'One', isDirectory: false, isAudio: true, ref: 'item:i1', track: {
        id: 'i1', name: 'One', keyLabel: null, bpm: null, duration: 1, colorHex: null, missing: false, loadable: true,
        analysis: null, effectiveKey: null, effectiveBpm: null, detectedBpm: null, markerSlots: [],
      } as unknown as Entry['track'],
    };
    for (const [analysis, wave] of [
      [{ bpm: 120, peaks: new Float32Array([-0.5, 0.5, -1, 1]) }, true],
      [{ bpm: 120 }, false],
      [null, false],
    ] as const) {
      const m = await mount([track], 'fs', analysis);
      m.host.querySelector<HTMLElement>('.app__explorer__row')!.click();
      await settle();
      const box = m.host.querySelector('.app__lib__detail-wave')!;
      expect([!!box.querySelector('.dj-waveform-overview canvas'), box.textContent]).toEqual(wave ? [true, ''] : [false, 'will be analyzed on next load']);
      m.dispose();
    }
  });
});

describe('detailWave', () => {
  const item = { ...{ duration: 200 }, markers: [{ time: 12, loop: null, color: 5 }, null, { time: 40, loop: { start: 40, end: 42 } }, null, null, null, null, null] };
  it('takes the marker times and colours as hot cues and only the sections of known kinds', () => {
    const wave = detailWave(
      {
        peaks: [-1, 1, -0.5, 0.5],
        bandInterval: 0.5,
        sections: [
          { start: 0, end: 50, kind: 'intro', confidence: 1 },
          { start: 50, end: 100, kind: 'wobble', confidence: 1 },
          { start: 100, end: 200, kind: 'drop', confidence: 1 },
        ],
      },
      item as never,
    )!;
    expect(wave.hotCues).toEqual([12, null, 40, null, null, null, null, null]);
    expect(wave.hotCueColors).toEqual([5, 2, 3, 4, 5, 6, 7, 8]);
    expect(wave.sections.map((s) => s.kind)).toEqual(['intro', 'drop']);
    expect([wave.duration, wave.bandInterval, wave.bands]).toEqual([200, 0.5, null]);
  });

  it.each([
    ['no analysis', null],
    ['no peaks', { bpm: 120 }],
    ['empty peaks', { peaks: [] }],
    ['peaks that are not numbers', { peaks: ['a', 'b'] }],
  ])('%s: none', (_, analysis) => {
    expect(detailWave(analysis as never, item as never)).toBeNull();
  });
});
