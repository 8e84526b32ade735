// A worker started for one message and ended at its answer.

/**
 * The first answer of the worker `start` makes to `message` (the worker then ends), or null when
 * there are no workers, or it fails.
 */
export function workerReply<T>(start: () => Worker, message: unknown): Promise<T | null> {
  let worker: Worker;
  try {
    worker = start();
  } catch {
    return Promise.resolve(null);
  }
  return new Promise<T | null>((resolve) => {
    worker.onmessage = (e: MessageEvent<T>) => resolve(e.data);
    worker.onerror = () => resolve(null);
    worker.postMessage(message);
  }).finally(() => worker.terminate());
}
