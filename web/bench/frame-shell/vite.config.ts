// The one page of both real-shell builds of the frame benchmark: MORVA_FRAME_PAGE (grid or start)
// names the folder whose entry the page's script is, with the interface's own configuration.
import { mergeConfig, type Plugin } from 'vite';
import base from '../../vite.config';

const page = process.env.MORVA_FRAME_PAGE;
if (page !== 'grid' && page !== 'start') throw new Error('MORVA_FRAME_PAGE must be "grid" or "start"');

const framePage: Plugin = {
  name: 'morva-frame-page',
  transformIndexHtml: { order: 'pre', handler: (html) => html.replace('./page.ts', `./${page}/entry.ts`) },
};

export default mergeConfig(base, { plugins: [framePage] });
