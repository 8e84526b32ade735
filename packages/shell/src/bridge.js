// Injected by the shell into every page of the local interface at document start, before any
// other script, called with the application's names ({global, ipcPath, headerPrefix, channelKey}).
// It defines the page's end of the command bridge, `window[names.global]`:
//   - commands are POST requests to the interface's own origin under <ipcPath><command>,
//     with a JSON body (content-type application/json) or raw bytes and request headers;
//     a reply is JSON or bytes (application/octet-stream); any status other than 200 carries
//     the command's one error string as JSON;
//   - events and channel messages arrive through __event / __channel, which the shell calls
//     with webkit_web_view_evaluate_javascript in emit order.
(names) => {
  if (window[names.global]) return;
  const listeners = new Map(); // event name -> Map(id -> handler)
  const channels = new Map(); // channel id -> handler
  const eventParts = new Map(); // key -> the JSON text of a large event so far
  let nextId = 1;

  // A body larger than a part crosses as several requests: each part but the last names its
  // body in the <headerPrefix>body-part header and is kept by the shell; the last, sent as the
  // command itself, names it in <headerPrefix>body-parts. WebKit hands each request's body to the window's main thread
  // in one piece, so no request then holds that thread for more than a part's worth.
  const PART_BYTES = 1 << 20;
  const PART_HEADER = names.headerPrefix + 'body-part';
  const PARTS_HEADER = names.headerPrefix + 'body-parts';
  let bodies = 0;

  // The parts of a string (cut between UTF-16 units, never inside a surrogate pair, so the
  // UTF-8 of the parts is the UTF-8 of the whole) or of bytes; none for a small body.
  function parts(body) {
    const out = [];
    if (typeof body === 'string') {
      if (body.length <= PART_BYTES / 3) return null;
      for (let at = 0; at < body.length; ) {
        let end = Math.min(body.length, at + PART_BYTES / 4);
        const unit = body.charCodeAt(end - 1);
        if (end < body.length && unit >= 0xd800 && unit <= 0xdbff) end -= 1;
        out.push(body.slice(at, end));
        at = end;
      }
      return out;
    }
    const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : body;
    if (!(bytes instanceof Uint8Array) || bytes.byteLength <= PART_BYTES) return null;
    for (let at = 0; at < bytes.byteLength; at += PART_BYTES) out.push(bytes.subarray(at, at + PART_BYTES));
    return out;
  }

  async function post(cmd, body, headers) {
    try {
      return await fetch(names.ipcPath + encodeURIComponent(cmd), {
        method: 'POST',
        body,
        headers,
        cache: 'no-store',
      });
    } catch (err) {
      throw 'IPC request failed: ' + String(err);
    }
  }

  async function call(cmd, body, headers) {
    const pieces = parts(body);
    if (pieces) {
      const id = (++bodies).toString(36) + '-' + Math.random().toString(36).slice(2);
      for (const piece of pieces.slice(0, -1)) {
        const kept = await post(cmd, piece, { 'content-type': 'application/octet-stream', [PART_HEADER]: id });
        if (kept.status !== 200) return reply(kept);
      }
      body = pieces[pieces.length - 1];
      headers = Object.assign({}, headers, { [PARTS_HEADER]: id });
    }
    return reply(await post(cmd, body, headers));
  }

  async function reply(response) {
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
      console.error('shell: listener failed:', err);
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
      return { [names.channelKey]: id };
    },
    closeChannel(channel) {
      channels.delete(channel[names.channelKey]);
    },
    // Called by the shell.
    __event(event, id, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set.values())) deliver(handler, { event, id, payload });
    },
    // A large event's JSON text arrives in parts before the event itself.
    __part(key, text) {
      if (!eventParts.has(key)) eventParts.set(key, []);
      eventParts.get(key).push(text);
    },
    __eventFromParts(event, id, key) {
      const text = (eventParts.get(key) || []).join('');
      eventParts.delete(key);
      shell.__event(event, id, JSON.parse(text));
    },
    __channel(id, message) {
      const handler = channels.get(id);
      if (handler) deliver(handler, message);
    },
  };
  Object.defineProperty(window, names.global, { value: Object.freeze(shell), writable: false });
}
