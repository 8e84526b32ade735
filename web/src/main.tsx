// The page's one module script: the shell client learns Morva's bridge names first, module-level
// state is set up as it is evaluated (the settings, the jobs registry and the update service, in
// their modules), the application root renders into #root, and the usage ping goes out once the
// first frame is on screen (reading the time zone loads the locale's data, a tenth of a second the
// first frame need not wait for).

import './shell-names';
import { render } from 'solid-js/web';
import { settings } from './engine/settings';
import { AppRoot } from './ui/app/AppRoot';
import { afterFirstFrame } from './ui/app/late-parts';
import { ThemeProvider } from './ui/theme/ThemeProvider';
import { sendUsagePing } from './ui/update/ping';
import './ui/theme/base.css';
import './ui/theme/layout.css';

settings();
const root = document.getElementById('root');
if (!root) throw new Error('missing #root element');
render(
  () => (
    <ThemeProvider>
      <AppRoot />
    </ThemeProvider>
  ),
  root,
);
afterFirstFrame(sendUsagePing);
