// One channel strip per deck, each placed by its deck number; the strips of decks 2 and 4 are
// mirrored. The channels are the mixer grid's own children (no wrapper), so the grid places them.

import { For } from 'solid-js';
import type { DeckSnapshot } from '../../engine/engine';
import type { MaybeFn } from '../widgets/Button';
import { ChannelStrip, type ChannelActions } from './ChannelStrip';

export const MIXER_KNOB_SIZE = 40;

export interface MixerChannel {
  /** 1-based deck number. */
  index: number;
  state: () => DeckSnapshot;
  actions: ChannelActions;
}

export interface MixerChannelsProps {
  channels: readonly MixerChannel[];
  size?: number;
  monitorConfigured: MaybeFn<boolean>;
  class?: string;
}

export function MixerChannels(props: MixerChannelsProps) {
  return (
    <For each={props.channels}>
      {(channel) => (
        <section class={`dj-channel dj-channel--${channel.index}${props.class ? ` ${props.class}` : ''}`} aria-label={`channel ${channel.index}`}>
          <div class="dj-channel__head">{`deck ${channel.index}`}</div>
          <ChannelStrip
            deck={channel.state}
            actions={channel.actions}
            size={props.size ?? MIXER_KNOB_SIZE}
            mirrored={channel.index % 2 === 0}
            monitorConfigured={props.monitorConfigured}
          />
        </section>
      )}
    </For>
  );
}
