import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';
import solid from 'vite-plugin-solid';

const shellClient = fileURLToPath(new URL('../packages/shell/client/src', import.meta.url));

export default defineConfig({
  plugins: [solid()],
  // The maker's servers come from config/ (.env, and .env.test for test builds and vitest).
  envDir: fileURLToPath(new URL('../config', import.meta.url)),
  envPrefix: 'MORVA_PING_',
  resolve: {
    alias: [{ find: /^@morva\/shell\/(.*)$/, replacement: `${shellClient}/$1` }],
  },
  // The analysis worker is a module worker: it loads the DSP glue as its own chunk.
  worker: { format: 'es' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/shell-names.ts'],
  },
});
