// Injected by the shell into every page of the local interface at document start, before any
// other script. It defines the page's end of the command bridge, `window.__MORVA_SHELL__`:
//   - commands are POST requests to the interface's own origin under /__morva/ipc/<command>,
//     with a JSON body (content-type application/json) or raw bytes and request headers;
//     a reply is JSON or bytes (application/octet-stream); any status other than 200 carries
//     the command's one error string as JSON;
//   - events and channel messages arrive through __event / __channel, which the shell calls
//     with webkit_web_view_evaluate_javascript in emit order.
(() => {
  if (window.__MORVA_SHELL__) return;
  const listeners = new Map(); // event name -> Map(id -> handler)
  const channels = new Map(); // channel id -> handler
  let nextId = 1;

  async function call(cmd, body, headers) {
    let response;
    try {
      response = await fetch('/__morva/ipc/' + encodeURIComponent(cmd), {
        method: 'POST',
        body,
        headers,
        cache: 'no-store',
      });
    } catch (err) {
      throw 'IPC request failed: ' + String(err);
    }
    const type = response.headers.get('content-type') || '';
    let value;
    if (type.startsWith('application/json')) {
      const text = await response.text();
      value = text === '' ? null : JSON.parse(text);
    } else {
      value = await response.arrayBuffer();
    }
    if (response.status !== 200) throw typeof value === 'string' ? value : String(value);
    return value;
  }

  function toJson(value) {
    return JSON.stringify(value === undefined ? {} : value, (_key, v) =>
      v instanceof Uint8Array ? Array.from(v) : v,
    );
  }

  function deliver(handler, message) {
    try {
      handler(message);
    } catch (err) {
      console.error('[morva] shell: listener failed:', err);
    }
  }

  const shell = {
    windowLabel: 'main',
    invoke(cmd, args) {
      return call(cmd, toJson(args), { 'content-type': 'application/json' });
    },
    invokeRaw(cmd, body, headers) {
      const all = Object.assign({}, headers || {}, { 'content-type': 'application/octet-stream' });
      return call(cmd, body, all);
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      const set = listeners.get(event);
      if (set) {
        set.delete(id);
        if (set.size === 0) listeners.delete(event);
      }
    },
    channel(handler) {
      const id = nextId++;
      channels.set(id, handler);
      return { __morvaChannel: id };
    },
    closeChannel(channel) {
      channels.delete(channel.__morvaChannel);
    },
    // Called by the shell.
    __event(event, id, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set.values())) deliver(handler, { event, id, payload });
    },
    __channel(id, message) {
      const handler = channels.get(id);
      if (handler) deliver(handler, message);
    },
  };
  Object.defineProperty(window, '__MORVA_SHELL__', { value: Object.freeze(shell), writable: false });
})();
