// The deck's floating menus: a hot cue's text, colour and delete, and a section's kind. The deck
// panel owns their open state and its window listeners close them (Escape, a press outside).

import { For, onCleanup, onMount } from 'solid-js';
import { SECTION_KINDS, type SectionKind } from '../../engine/structure';
import { HOT_CUE_ORDER } from '../theme/palette';
import { cutLabel, LABEL_UNITS } from './deck-view';

export interface CueMenuProps {
  x: number;
  y: number;
  slot: number;
  label: string | null;
  color: number;
  set: boolean;
  /** The label as typed: `immediate` false defers the library write. */
  onLabel: (text: string | null, immediate: boolean) => void;
  onColor: (color: number) => void;
  onDelete: () => void;
  /** Closes the menu (after Enter, a colour or the delete). */
  onClose: () => void;
  ref?: (el: HTMLDivElement) => void;
}

const blankToNull = (text: string) => text.trim() || null;

export function CueMenu(props: CueMenuProps) {
  let field: HTMLInputElement | undefined;
  // A field that leaves because the menu closed commits nothing more.
  let open = true;
  const close = () => {
    open = false;
    props.onClose();
  };
  const typed = () => {
    if (!field) return '';
    const cut = cutLabel(field.value);
    if (cut !== field.value) field.value = cut;
    return cut;
  };
  onMount(() => field?.focus());
  // The panel closed it (Escape, a press outside): the field's blur on removal is no edit.
  onCleanup(() => (open = false));
  return (
    <div
      class="dj-cue-menu"
      role="menu"
      aria-label="hot cue menu"
      ref={props.ref}
      style={{ left: `${props.x}px`, top: `${props.y}px` }}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div class="dj-cue-menu__heading">Texte</div>
      <input
        ref={field}
        class="dj-cue-menu__text"
        type="text"
        placeholder="texte du cue…"
        maxLength={LABEL_UNITS}
        value={props.label ?? ''}
        onInput={() => props.onLabel(blankToNull(typed()), false)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter') return;
          props.onLabel(blankToNull(typed()), true);
          close();
        }}
        onBlur={() => open && props.onLabel(blankToNull(typed()), true)}
      />
      <div class="dj-cue-menu__heading">Couleur</div>
      <div class="dj-cue-menu__swatches">
        <For each={HOT_CUE_ORDER}>
          {(name, i) => (
            <button
              type="button"
              role="menuitemradio"
              class={`dj-cue-swatch dj-cue--${i() + 1}`}
              aria-checked={props.color === i() + 1 ? 'true' : 'false'}
              aria-label={`hot cue color ${name}`}
              title={name}
              onClick={() => {
                props.onColor(i() + 1);
                close();
              }}
            />
          )}
        </For>
      </div>
      <button
        type="button"
        class="dj-btn dj-btn--sm dj-btn--danger dj-cue-menu__delete"
        disabled={!props.set}
        onClick={() => {
          props.onDelete();
          close();
        }}
      >
        Supprimer
      </button>
    </div>
  );
}

export interface SectionKindMenuProps {
  x: number;
  y: number;
  kind: SectionKind | null;
  onPick: (kind: SectionKind) => void;
  ref?: (el: HTMLDivElement) => void;
}

export function SectionKindMenu(props: SectionKindMenuProps) {
  return (
    <div class="dj-section-menu" role="menu" aria-label="section kind" ref={props.ref} style={{ left: `${props.x}px`, top: `${props.y}px` }}>
      <For each={SECTION_KINDS}>
        {(kind) => (
          <button
            type="button"
            role="menuitemradio"
            class="dj-section-menu__item"
            aria-checked={props.kind === kind ? 'true' : 'false'}
            onClick={() => props.onPick(kind)}
          >
            <span class="dj-section-menu__dot" style={{ background: `var(--dj-section-${kind})` }} />
            {kind.toUpperCase()}
          </button>
        )}
      </For>
    </div>
  );
}
