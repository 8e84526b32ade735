// The release notes as the changelog page and "What's new" show them: per release a heading with
// the version and the date, then each section's title and its items as a bulleted list.

import { For } from 'solid-js';
import type { Release } from './release-notes';
import './dialogs.css';

export function ReleaseList(props: { releases: readonly Release[] }) {
  return (
    <div class="dj-notes">
      <For each={props.releases}>
        {(release) => (
          <section class="dj-notes__release">
            <h3 class="dj-notes__heading">
              {`${release.version} `}
              <span class="dj-notes__date">{release.date}</span>
            </h3>
            <For each={release.sections}>
              {(section) => (
                <>
                  <div class="dj-notes__section-title">{section.title}</div>
                  <ul class="dj-notes__items">
                    <For each={section.items}>{(item) => <li>{item}</li>}</For>
                  </ul>
                </>
              )}
            </For>
          </section>
        )}
      </For>
    </div>
  );
}
