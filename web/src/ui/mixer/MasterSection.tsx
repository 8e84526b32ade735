// The master bus: its volume, the left and right level meters and the three scopes fed by the
// master analyser.

import type { EngineSnapshot } from '../../engine/engine';
import { GAIN_CEILING } from '../../engine/laws';
import { formatDb } from '../theme/format';
import { settled } from '../widgets/fields';
import { Knob } from '../widgets/Knob';
import { Oscilloscope, Spectrogram, XyScope } from '../widgets/Scopes';
import type { MasterAnalyser } from '../widgets/scope-frames';
import { VuMeter } from '../widgets/VuMeter';
import { GAIN_SCALE } from './ChannelStrip';
import './mixer.css';

const MASTER_SEGMENTS = 32;
const MASTER_METER_THICKNESS = 8;

export interface MasterSectionProps {
  snapshot: () => EngineSnapshot;
  onMasterGain: (gain: number) => void;
  masterAnalyser: () => MasterAnalyser | null | undefined;
  size?: number;
  class?: string;
}

export function MasterSection(props: MasterSectionProps) {
  const gain = settled(() => props.snapshot().master.gain);
  const left = settled(() => props.snapshot().master.levelL);
  const right = settled(() => props.snapshot().master.levelR);
  return (
    <section class={`dj-master${props.class ? ` ${props.class}` : ''}`} aria-label="master">
      <div class="dj-master__label">master</div>
      <Knob
        label="Vol"
        size={props.size}
        min={0}
        max={GAIN_CEILING}
        scale={GAIN_SCALE}
        defaultValue={1}
        value={gain}
        format={formatDb}
        onChange={(v) => props.onMasterGain(v)}
      />
      <div class="dj-master__meters">
        <div class="dj-master__meter">
          <VuMeter horizontal stretch segments={MASTER_SEGMENTS} thickness={MASTER_METER_THICKNESS} label="left level meter" level={left} />
        </div>
        <div class="dj-master__meter">
          <VuMeter horizontal stretch segments={MASTER_SEGMENTS} thickness={MASTER_METER_THICKNESS} label="right level meter" level={right} />
        </div>
      </div>
      <Spectrogram class="dj-master__spectrogram" analyser={props.masterAnalyser} />
      <Oscilloscope class="dj-master__scope" analyser={props.masterAnalyser} />
      <XyScope class="dj-master__xy" analyser={props.masterAnalyser} />
    </section>
  );
}
