// A searchable list of libraries (crates) to pick one from. The picker does not close itself on a
// pick: the caller decides.

import { createMemo, createSignal, For, onMount, Show } from 'solid-js';
import { Button, type MaybeFn } from '../widgets/Button';
import { Modal } from './Modal';

export interface PickerItem {
  id: string;
  name: string;
}

export interface LibraryPickerProps {
  title?: MaybeFn<string>;
  message?: MaybeFn<string>;
  items: () => readonly PickerItem[];
  onPick: (id: string) => void;
  onClose: () => void;
}

/** The items whose lower-cased name contains the trimmed, lower-cased query; all for an empty one. */
export function filterLibraries(items: readonly PickerItem[], query: string): PickerItem[] {
  const q = query.trim().toLowerCase();
  return q === '' ? [...items] : items.filter((item) => item.name.toLowerCase().includes(q));
}

export function LibraryPicker(props: LibraryPickerProps) {
  const [query, setQuery] = createSignal('');
  const shown = createMemo(() => filterLibraries(props.items(), query()));
  const names = createMemo(() => new Map(props.items().map((item) => [item.id, item.name])));
  const ids = createMemo(() => shown().map((item) => item.id));
  let search: HTMLInputElement | undefined;
  onMount(() => search?.focus());
  return (
    <Modal
      title={props.title}
      message={props.message}
      class="dj-libpick"
      onCancel={() => props.onClose()}
      actions={
        <Button size="sm" onClick={() => props.onClose()}>
          Close
        </Button>
      }
    >
      <input
        ref={search}
        class="dj-libpick__search"
        type="search"
        autocomplete="off"
        placeholder="search libraries"
        aria-label="search libraries"
        onInput={(e) => setQuery(e.currentTarget.value)}
      />
      <div class="dj-libpick__list" role="listbox" aria-label="libraries">
        <Show when={ids().length > 0} fallback={<div class="dj-libpick__empty">no libraries found</div>}>
          {/* Rows are keyed by id: a row keeps its element while the filter or the list changes. */}
          <For each={ids()}>
            {(id) => (
              <div class="dj-libpick__row" role="option" aria-selected="false" tabIndex={0} onClick={() => props.onPick(id)}>
                {names().get(id) ?? ''}
              </div>
            )}
          </For>
        </Show>
      </div>
    </Modal>
  );
}
