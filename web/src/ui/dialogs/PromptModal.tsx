// A one-line text entry. Its field takes the initial value whenever that changes (also at
// opening), with the focus and the text selected; only a text that is not blank can be confirmed.

import { createEffect, createSignal, on } from 'solid-js';
import { Button, read, type MaybeFn } from '../widgets/Button';
import { Modal } from './Modal';

export interface PromptModalProps {
  title?: MaybeFn<string>;
  message?: MaybeFn<string>;
  confirmLabel?: MaybeFn<string>;
  placeholder?: MaybeFn<string>;
  initialValue?: MaybeFn<string>;
  onConfirm: (text: string) => void;
  onCancel: () => void;
}

export function PromptModal(props: PromptModalProps) {
  const [text, setText] = createSignal('');
  const trimmed = () => text().trim();
  let input: HTMLInputElement | undefined;

  createEffect(
    on(
      () => read(props.initialValue) ?? '',
      (value) => {
        setText(value);
        if (!input) return;
        input.value = value;
        input.focus();
        if (value !== '') input.select();
      },
    ),
  );

  const confirm = () => {
    if (trimmed() !== '') props.onConfirm(trimmed());
  };

  return (
    <Modal
      title={props.title}
      message={props.message}
      class="dj-prompt"
      onCancel={() => props.onCancel()}
      actions={
        <>
          <Button size="sm" onClick={() => props.onCancel()}>
            Cancel
          </Button>
          <Button size="sm" active={() => trimmed() !== ''} disabled={() => trimmed() === ''} onClick={confirm}>
            {read(props.confirmLabel) ?? 'OK'}
          </Button>
        </>
      }
    >
      <input
        ref={input}
        class="dj-prompt__input"
        type="text"
        autocomplete="off"
        placeholder={read(props.placeholder) ?? ''}
        aria-label={read(props.title) || 'text'}
        onInput={(e) => setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            confirm();
          }
        }}
      />
    </Modal>
  );
}
