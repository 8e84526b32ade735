import { createSignal } from 'solid-js';
import { render } from 'solid-js/web';
import { describe, expect, it, vi } from 'vitest';
import type { StoredRoute } from '../../engine/settings';
import { ConfirmModal } from '../dialogs/ConfirmModal';
import { ThemeProvider } from '../theme/ThemeProvider';
import { updateStatusText } from './AboutPage';
import { latencyLines } from './AudioPage';
import { withBpmMax, withBpmMin } from './EnginePage';
import { interfaceDevice, lineState, routeLines } from './io-lines';
import { SettingsDialog, type SettingsDialogProps } from './SettingsDialog';

function mount(p: SettingsDialogProps, extra?: () => unknown) {
  const root = document.createElement('div');
  document.body.append(root);
  const dispose = render(
    () => (
      <ThemeProvider>
        <SettingsDialog {...p} />
        {(extra?.() ?? null) as never}
      </ThemeProvider>
    ),
    root,
  );
  return { root, dispose: () => (dispose(), root.remove()), text: () => root.textContent ?? '' };
}

const route = (device: string, left = 0, right = 1): StoredRoute => ({ device, left, right });
const outputs = () => [
  { deviceId: 'none', label: 'none', outChannels: 2 },
  { deviceId: 'default', label: 'default', outChannels: 2 },
  { deviceId: 'card', label: 'Card 8', outChannels: 8 },
];
const escape = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

describe('settings helpers', () => {
  it.each([
    [[60, 180], 'min', 200, [175, 180]],
    [[60, 180], 'min', 50, [50, 180]],
    [[100, 180], 'max', 90, [100, 105]],
    [[60, 180], 'max', 200.5, [60, 200.5]],
  ] as const)('range %j, %s turned to %f → %j', (range, knob, v, want) => {
    expect(knob === 'min' ? withBpmMin(range, v) : withBpmMax(range, v)).toEqual(want);
  });

  it('lists the deck lines of the deck count only, outputs before inputs', () => {
    const two = routeLines(2);
    expect(two.outputs.map((l) => l.label)).toEqual(['main mix out', 'monitor', 'deck 1 out', 'deck 2 out', 'FX 1 (wet)', 'FX 2 (wet)', 'FX 1+2 (sum)']);
    expect(two.inputs.map((l) => l.label)).toEqual(['main mix in', 'deck 1 in', 'deck 2 in']);
    expect(routeLines(4).outputs).toHaveLength(9);
  });

  it.each([
    ['main routed', { 'mix:out': route('card'), monitor: route('default') }, 'card'],
    ['main off', { 'mix:out': route('none'), monitor: route('x') }, 'x'],
    ['nothing routed', { 'mix:out': route('none') }, 'default'],
  ])('interface device: %s', (_n, routes, want) => expect(interfaceDevice(routes)).toBe(want));

  it.each([
    ['a missing main route is routed', 'mix:out', 'output', {}, true, { routed: true, channels: 2, enabled: true }],
    ['a missing monitor route is not', 'monitor', 'output', {}, true, { routed: false, channels: 2, enabled: true }],
    ['an unrouted line counts the interface', 'monitor', 'output', { 'mix:out': route('card') }, true, { routed: false, channels: 8 }],
    ['browser lines are off but the main one', 'monitor', 'output', {}, false, { enabled: false }],
    ['inputs fall back to the largest input', 'mix:in', 'input', { 'mix:in': route('mic') }, true, { channels: 6 }],
  ] as const)('%s', (_n, anchor, kind, routes, desktop, want) => {
    const state = lineState({ anchor, label: '', kind }, { routes, outputs: outputs(), inputs: [{ deviceId: 'a', label: 'a', inChannels: 6 }, { deviceId: 'b', label: 'b', inChannels: 2 }], desktop });
    expect(state).toMatchObject(want);
  });

  it.each([
    ['disabled', null, 0, ''],
    ['idle', null, 0, 'start-up check disabled'],
    ['checking', null, 0, 'checking…'],
    ['up-to-date', null, 0, 'up to date'],
    ['available', '0.6.0', 0, 'v0.6.0 is available'],
    ['downloading', '0.6.0', 0.426, 'downloading… 43 %'],
    ['downloaded', '0.6.0', 1, 'v0.6.0 ready — restart the app'],
    ['error', null, 0, 'the check failed'],
    ['error', '0.6.0', 0.5, 'the download failed'],
  ] as const)('update %s (%s, %f) reads %j', (state, version, progress, want) => expect(updateStatusText(state, version, progress)).toBe(want));

  it('writes the latency lines with what is known', () => {
    expect(latencyLines({ bufferFrames: 256, bufferMs: 5.333, sampleRate: 48000, rangeMin: 64, rangeMax: 4096, deviceLatencyMs: 2.04 })).toEqual([
      'effective buffer: 256 frames (5.3 ms) @ 48000 Hz · device range 64–4096',
      'device latency: 2.0 ms · total ≈ 7.4 ms',
    ]);
    expect(latencyLines({ bufferFrames: null, bufferMs: null, sampleRate: null, rangeMin: 64, rangeMax: null, deviceLatencyMs: null })).toEqual(['effective buffer: ? frames']);
  });
});

describe('settings dialog', () => {
  it('opens at its initial page, switches pages and closes on the close button and Escape', () => {
    const onClose = vi.fn();
    const { root, text, dispose } = mount({ onClose, initialPage: 'engine', deckCount: () => 2 });
    const nav = () => [...root.querySelectorAll('.dj-set__nav-item')] as HTMLButtonElement[];
    expect(nav().map((b) => b.textContent)).toEqual(['display', 'audio', 'i/o', 'engine', 'changelog', 'about']);
    expect(root.querySelector('.dj-set__nav-item--active')?.textContent).toBe('engine');
    expect(text()).toContain('applied immediately — decks keep their tracks, position and mix');
    nav()[5]!.click();
    expect(text()).toContain('Morva');
    expect(text()).toContain('v0.5.0');
    expect(text()).not.toContain('applied immediately');
    (root.querySelector('[aria-label="close"]') as HTMLButtonElement).click();
    escape();
    expect(onClose).toHaveBeenCalledTimes(2);
    dispose();
  });

  it('a confirmation over the settings takes Escape first', () => {
    const closeSettings = vi.fn();
    const [confirming, setConfirming] = createSignal(true);
    const cancel = vi.fn(() => setConfirming(false));
    const { dispose } = mount({ onClose: closeSettings }, () => (confirming() ? <ConfirmModal title="rebuild?" onConfirm={() => {}} onCancel={cancel} /> : null));
    escape();
    expect(cancel).toHaveBeenCalledTimes(1);
    expect(closeSettings).not.toHaveBeenCalled();
    escape();
    expect(closeSettings).toHaveBeenCalledTimes(1);
    dispose();
  });

  it('in a browser shows only the interface select and disables every line but the main one', () => {
    const { root, text, dispose } = mount({ onClose() {}, initialPage: 'audio', bufferSupported: () => false, outputs, ioRoutes: () => ({}), ioDesktop: () => false, micPermission: () => ({ supported: true, granted: null }) });
    expect([...root.querySelectorAll('select')].map((s) => s.getAttribute('aria-label'))).toEqual(['audio interface']);
    (root.querySelectorAll('.dj-set__nav-item')[2] as HTMLButtonElement).click();
    const disabled = [...root.querySelectorAll('.dj-set__route--disabled')].map((l) => l.getAttribute('data-anchor'));
    expect(disabled).not.toContain('mix:out');
    expect(disabled).toHaveLength(routeLines(2).outputs.length + routeLines(2).inputs.length - 1);
    expect(text()).toContain('desktop only — the browser routes nothing but the main output');
    expect(text()).not.toContain('microphone access (macos)');
    dispose();
  });

  it('"—" sends a channel of -1; a refused choice puts the select back and shows the warning', () => {
    const [routes, setRoutes] = createSignal<Record<string, StoredRoute>>({ 'mix:out': route('card', 2, 3) });
    const [lastError, setLastError] = createSignal<{ reason: string } | null>(null);
    let accept = true;
    const onIORoute = vi.fn((anchor: string, r: Partial<StoredRoute>) => {
      if (!accept) {
        setLastError({ reason: 'unknown-anchor' });
        return false;
      }
      setRoutes((all) => ({ ...all, [anchor]: { ...(all[anchor] as StoredRoute), ...r } }));
      return true;
    });
    const { root, text, dispose } = mount({ onClose() {}, initialPage: 'io', outputs, ioRoutes: routes, ioDesktop: () => true, deckCount: () => 2, onIORoute, ioLastError: lastError });
    const left = root.querySelector('[aria-label="main mix out — left channel"]') as HTMLSelectElement;
    expect(left.value).toBe('2');
    left.value = '-1';
    left.dispatchEvent(new Event('change', { bubbles: true }));
    expect(onIORoute).toHaveBeenLastCalledWith('mix:out', { left: -1 });
    expect((root.querySelector('[aria-label="main mix out on"]') as HTMLElement).className).toContain('dj-btn--active');
    accept = false;
    const right = root.querySelector('[aria-label="main mix out — right channel"]') as HTMLSelectElement;
    right.value = '5';
    right.dispatchEvent(new Event('change', { bubbles: true }));
    expect(right.value).toBe('3');
    expect(text()).toContain('refused: unknown anchor — the previous route is kept');
    (root.querySelector('[aria-label="monitor on"]') as HTMLButtonElement).click();
    expect(onIORoute).toHaveBeenLastCalledWith('monitor', { device: 'card' });
    expect(root.querySelector('[aria-label="deck 3 out on"]')).toBeNull();
    dispose();
  });
});
