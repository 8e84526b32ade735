// "What's new" after an update: the releases since the version the user came from, and one
// action that dismisses the dialog (as Escape and a click outside the box do).

import { Button } from '../widgets/Button';
import { Modal } from './Modal';
import { ReleaseList } from './ReleaseList';
import type { Release } from './release-notes';

export function WhatsNewDialog(props: { releases: readonly Release[]; onClose: () => void }) {
  return (
    <Modal
      title="What's new"
      class="dj-update"
      onCancel={() => props.onClose()}
      actions={
        <Button solid onClick={() => props.onClose()}>
          Let's go
        </Button>
      }
    >
      <div class="dj-update__notes">
        <ReleaseList releases={props.releases} />
      </div>
    </Modal>
  );
}
