// "panels": the jobs panel (its own registry on the property store's clock), the engine state
// console and the state machine panel over the session (`props.show` lists which), and the window's panel keys: a ">" or
// "<" that reaches the window is noted as the panel it toggles. A text field and a library
// picker sit beside them to type into.

import { onCleanup, onMount, Show } from 'solid-js';
import type { MountContext } from '../harness';
import { createJobsRegistry, type JobsRegistry } from '../../../src/library/jobs';
import { LibraryPicker } from '../../../src/ui/dialogs/LibraryPicker';
import { EngineStateConsole } from '../../../src/ui/panels/EngineStateConsole';
import { JobsPanel } from '../../../src/ui/panels/JobsPanel';
import { panelShortcut } from '../../../src/ui/panels/panel-shortcuts';
import { StateMachinePanel } from '../../../src/ui/panels/StateMachinePanel';

declare global {
  interface Window {
    jobsUnderTest?: JobsRegistry;
  }
}

export default function mount(ctx: MountContext) {
  const s = ctx.session;
  // The panels lie over each other where the window opens them; `props.show` picks some.
  const shown = (panel: string) => ((ctx.props.show as string[] | undefined) ?? ['jobs', 'console', 'machine']).includes(panel);
  const now = () => (ctx.props.now as number | undefined) ?? 0;
  const registry = createJobsRegistry({ now });
  window.jobsUnderTest = registry;
  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      const panel = panelShortcut(e);
      if (panel) ctx.note('panel', panel);
    };
    window.addEventListener('keydown', onKey);
    onCleanup(() => window.removeEventListener('keydown', onKey));
  });
  return (
    <div>
      <input class="test-field" aria-label="a text field" />
      <Show when={shown('jobs')}>
        <JobsPanel jobs={registry} now={now} onClose={() => ctx.note('closeJobs')} />
      </Show>
      <Show when={shown('console')}>
        <EngineStateConsole snapshot={s.snapshot} onClose={() => ctx.note('closeConsole')} />
      </Show>
      <Show when={shown('machine')}>
        <StateMachinePanel snapshot={s.snapshot} engine={s.engine} onClose={() => ctx.note('closeMachine')} />
      </Show>
      <Show when={ctx.props.libraries}>
        <LibraryPicker title="add to a library" items={() => ctx.props.libraries as { id: string; name: string }[]} onPick={(id) => ctx.note('pick', id)} onClose={() => ctx.note('closePicker')} />
      </Show>
    </div>
  );
}
