// An area that takes dropped files: a counter of drag enters and leaves gives the hover state
// (children entered and left keep it), and an overlay shows while a drag is over it.

import { createSignal, Show, type JSX } from 'solid-js';

export interface DropZoneProps {
  onFiles: (files: File[]) => void;
  disabled?: boolean;
  label?: string;
  showLabel?: boolean;
  /** A native drag from the shell is over this zone. */
  nativeHover?: boolean;
  onHoverChange?: (hover: boolean) => void;
  dataDeck?: string;
  class?: string;
  children?: JSX.Element;
}

export function DropZone(props: DropZoneProps) {
  const [depth, setDepth] = createSignal(0);
  const hovering = () => depth() > 0;

  const onDragEnter = (e: DragEvent) => {
    e.preventDefault();
    setDepth((n) => n + 1);
    if (depth() === 1) props.onHoverChange?.(true);
  };
  const onDragLeave = () => {
    if (depth() === 0) return;
    setDepth((n) => n - 1);
    if (depth() === 0) props.onHoverChange?.(false);
  };
  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const wasCounting = depth() > 0;
    setDepth(0);
    if (wasCounting) props.onHoverChange?.(false);
    if (props.disabled) return;
    const files = [...(e.dataTransfer?.files ?? [])];
    if (files.length > 0) props.onFiles(files);
  };

  return (
    <div
      class={props.class ? `dj-dropzone ${props.class}` : 'dj-dropzone'}
      data-deck={props.dataDeck}
      onDragEnter={onDragEnter}
      onDragLeave={onDragLeave}
      onDragOver={onDragOver}
      onDrop={onDrop}
    >
      {props.children}
      <Show when={!props.disabled && (hovering() || props.nativeHover)}>
        <div class="dj-dropzone__overlay">
          <Show when={props.showLabel ?? true}>
            <span class="dj-dropzone__label">{props.label ?? 'release to load'}</span>
          </Show>
        </div>
      </Show>
    </div>
  );
}
