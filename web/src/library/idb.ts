// Promises over the indexed database's requests and transactions.

/** The request's result; a failed request rejects and is kept from aborting its transaction. */
export function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = (e) => {
      e.preventDefault();
      reject(r.error ?? new Error('request failed'));
    };
  });
}

/** Settles when the transaction completes; rejects when it aborts. */
export function completion(t: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    t.oncomplete = () => resolve();
    t.onabort = () => reject(t.error ?? new Error('transaction aborted'));
  });
}
