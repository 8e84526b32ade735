// The look that the confirmation, the prompt and the library picker share: a full-window overlay
// holding a centred box with a title bar, an optional message, the content and a row of actions.
// A click on the overlay outside the box and Escape (through the dialog stack) cancel.

import { Show, type JSX } from 'solid-js';
import { read, type MaybeFn } from '../widgets/Button';
import { useDialogLayer } from './dialog-stack';
import './dialogs.css';

export interface ModalProps {
  title?: MaybeFn<string>;
  message?: MaybeFn<string>;
  role?: 'dialog' | 'alertdialog';
  /** Extra class of the box, such as "dj-prompt". */
  class?: string;
  onCancel: () => void;
  actions: JSX.Element;
  children?: JSX.Element;
}

export function Modal(props: ModalProps) {
  useDialogLayer(() => props.onCancel());
  const title = () => read(props.title) ?? '';
  const message = () => read(props.message) ?? '';
  return (
    <div class="dj-confirm" onClick={(e) => e.target === e.currentTarget && props.onCancel()}>
      <div
        class={`dj-confirm__modal${props.class ? ` ${props.class}` : ''}`}
        role={props.role ?? 'dialog'}
        aria-modal="true"
        aria-label={title() || undefined}
      >
        <div class="dj-confirm__title">{title()}</div>
        <Show when={message()}>
          <div class="dj-confirm__message">{message()}</div>
        </Show>
        {props.children}
        <div class="dj-confirm__actions">{props.actions}</div>
      </div>
    </div>
  );
}
