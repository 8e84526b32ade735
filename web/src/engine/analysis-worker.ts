// Starts one analysis worker (a module worker; Vite emits it with the glue and the .wasm as
// hashed assets).

export function startAnalysisWorker(): Worker {
  return new Worker(new URL('./analyze.worker.ts', import.meta.url), { type: 'module' });
}
