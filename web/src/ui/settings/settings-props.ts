// What the settings dialog is given: every value a function returning the current value, every
// change a callback. The dialog stores nothing itself.

import type { CrossfadeCurve } from '../../engine/mixer';
import type { DeviceChoice, KeyNotation, PhaseMode, StoredRoute, SyncScope, WaveformStyle } from '../../engine/settings';
import type { LatencyInfo, MicPermission } from '../../engine/wire';
import type { MidiSettingsProps } from './MidiSettingsPage';
import type { UpdateInfo, UpdateState } from '../update/service';

export type SettingsPageId = 'display' | 'audio' | 'io' | 'engine' | 'midi' | 'changelog' | 'about';

// The update flow as the about page shows it: the update service owns it and fills these
// properties; the page only reads them and calls back.
export type { UpdateInfo, UpdateState } from '../update/service';

export interface SettingsDialogProps {
  onClose: () => void;
  initialPage?: SettingsPageId;
  class?: string;

  notation?: () => KeyNotation;
  onNotation?: (v: KeyNotation) => void;
  phaseMode?: () => PhaseMode;
  onPhaseMode?: (v: PhaseMode) => void;
  structureLabels?: () => number;
  onStructureLabels?: (v: number) => void;
  waveform?: () => WaveformStyle;
  onWaveform?: (v: WaveformStyle) => void;
  mixer?: () => boolean;
  onMixer?: (v: boolean) => void;
  fxVisible?: () => boolean;
  onFxVisible?: (v: boolean) => void;
  masterVisible?: () => boolean;
  onMasterVisible?: (v: boolean) => void;

  outputs?: () => readonly DeviceChoice[];
  ioRoutes?: () => Readonly<Record<string, StoredRoute>>;
  onIoDevice?: (deviceId: string) => void;
  bufferSupported?: () => boolean;
  nativeLatency?: () => LatencyInfo | null;
  nativeBuffer?: () => number | null;
  onNativeBuffer?: (frames: number | null) => void;

  ioDesktop?: () => boolean;
  inputDevices?: () => readonly DeviceChoice[];
  deckCount?: () => 2 | 4;
  ioLastError?: () => { reason: string } | null;
  /** True when the engine accepted the route. */
  onIORoute?: (anchor: string, route: Partial<StoredRoute>) => boolean;
  micPermission?: () => MicPermission | null;
  onRequestMicPermission?: () => void;
  onOpenMicSettings?: () => void;
  outputsMasked?: () => boolean;
  requestDeviceLabels?: () => void;

  onDeckCount?: (n: 2 | 4) => void;
  bpmRange?: () => [number, number];
  onBpmRange?: (range: [number, number]) => void;
  syncScope?: () => SyncScope;
  onSyncScope?: (v: SyncScope) => void;
  crossfadeCurve?: () => CrossfadeCurve;
  onCrossfadeCurve?: (v: CrossfadeCurve) => void;
  eqBands?: () => 3 | 4;
  onEqBands?: (n: 3 | 4) => void;

  /** The MIDI page's properties, handed on unchanged; without them there is no MIDI page. */
  midi?: MidiSettingsProps;

  appVersion?: () => string;
  updateState?: () => UpdateState;
  updateInfo?: () => UpdateInfo | null;
  updateProgress?: () => number;
  onCheckForUpdate?: () => void;
  onUpdate?: () => void;
  onRelaunchUpdate?: () => void;
  updateCheck?: () => boolean;
  onUpdateCheck?: (on: boolean) => void;
}
