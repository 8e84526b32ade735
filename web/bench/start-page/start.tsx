// The start page the interface had before the frame: its title and a status line, the baseline
// of the first-frame benchmark.
import { render } from 'solid-js/web';

render(
  () => (
    <div class="app" data-state="started">
      <h1 class="app__title">Morva</h1>
      <p class="app__status">Ready</p>
    </div>
  ),
  document.getElementById('root') as HTMLElement,
);
