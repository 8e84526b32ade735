// "explorer-row": one explorer row of `props.width` px (200 by default) naming `props.name`,
// selected while `props.selected` holds.

import type { MountContext } from '../harness';
import { ExplorerRow } from '../../../src/ui/explorer/ExplorerRow';
import '../../../src/ui/explorer/explorer.css';

export default function mount(ctx: MountContext) {
  const name = () => (ctx.props.name as string | undefined) ?? 'track.mp3';
  return (
    <div style={{ position: 'relative', width: `${(ctx.props.width as number | undefined) ?? 200}px`, height: '26px' }}>
      <ExplorerRow
        entry={{ name: name(), isDirectory: false, isAudio: true, ref: `/music/${name()}` }}
        index={0}
        selected={!!ctx.props.selected}
        analyzing={false}
        masterKey={null}
      />
    </div>
  );
}
