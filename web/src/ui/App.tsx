import { onMount, createSignal } from 'solid-js';

/** The application root. For now it only shows that the interface has started. */
export function App() {
  const [started, setStarted] = createSignal(false);
  onMount(() => setStarted(true));
  return (
    <div class="app" data-state={started() ? 'started' : 'starting'}>
      <h1 class="app__title">Morva</h1>
      <p class="app__status">{started() ? 'Ready' : 'Starting…'}</p>
    </div>
  );
}
