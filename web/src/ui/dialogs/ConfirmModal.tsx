// A yes-or-no question: the cancel button, then the confirm button (in danger style when asked).

import { Button, read, type MaybeFn } from '../widgets/Button';
import { Modal } from './Modal';

export interface ConfirmModalProps {
  title?: MaybeFn<string>;
  message?: MaybeFn<string>;
  confirmLabel?: MaybeFn<string>;
  cancelLabel?: MaybeFn<string>;
  danger?: MaybeFn<boolean>;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmModal(props: ConfirmModalProps) {
  const danger = () => read(props.danger) === true;
  return (
    <Modal
      title={props.title}
      message={props.message}
      role="alertdialog"
      onCancel={() => props.onCancel()}
      actions={
        <>
          <Button size="sm" onClick={() => props.onCancel()}>
            {read(props.cancelLabel) ?? 'Cancel'}
          </Button>
          <Button size="sm" danger={danger} active={danger} onClick={() => props.onConfirm()}>
            {read(props.confirmLabel) ?? 'Confirm'}
          </Button>
        </>
      }
    />
  );
}
