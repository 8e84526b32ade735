// Injected by the shell into every page of the local interface at document start, before any
// other script, called with the application's names ({global, ipcPath, messageHandler, replyHandler,
// headerPrefix, channelKey}).
// It defines the page's end of the command bridge, `window[names.global]`:
//   - commands are POST requests to the interface's own origin under <ipcPath><command>,
//     with a JSON body (content-type application/json) or raw bytes and request headers;
//     a reply is JSON or bytes (application/octet-stream); any status other than 200 carries
//     the command's one error string as JSON;
//   - one-way commands (`send`) are script messages to the shell's message handler, which it
//     handles in the order they were posted; no answer comes back;
//   - commands whose answer is bytes (`invokeBytes`) are script messages to the shell's reply
//     handler, where it has one, answered through the message's reply: {bytes: base64},
//     {json: text} or {error: message};
//   - events and channel messages arrive through __event / __channel, which the shell calls
//     with webkit_web_view_evaluate_javascript in emit order.
(names) => {
  if (window[names.global]) return;
  const listeners = new Map(); // event name -> Map(id -> handler)
  const channels = new Map(); // channel id -> handler
  const builds = new Map(); // key -> a large event's payload as built so far
  let nextId = 1;

  // A body larger than a part crosses as several requests, one after the other: each part but
  // the last names its body in the <headerPrefix>body-part header and is kept by the shell; the
  // last, sent as the command itself, names it in <headerPrefix>body-parts. Every request of the
  // page crosses to the shell in order on one connection, and WebKit copies each body whole on
  // the way, so a command sent while a part crosses waits until that part is over: parts are
  // kept small for that wait to stay within a frame, and only one is under way at a time (a
  // second in flight keeps the connection and the page's thread busy without a pause in which
  // other commands get through).
  const PART_BYTES = 256 << 10;
  const PART_HEADER = names.headerPrefix + 'body-part';
  const PARTS_HEADER = names.headerPrefix + 'body-parts';
  // A bulk body (invokeRaw's `bulk` option: a body whose time to cross matters more than the wait
  // of commands sent meanwhile) goes in larger parts, several under way at once: one part after
  // another, most of a part's time is its trip through WebKit and the shell's threads and back,
  // not its bytes. Each part names its byte offset in <headerPrefix>body-at, since parts under way
  // together may be kept in any order; the last goes once every other part has been kept.
  const BULK_PART_BYTES = 2 << 20;
  const BULK_IN_FLIGHT = 4;
  const AT_HEADER = names.headerPrefix + 'body-at';
  let bodies = 0;

  // What one part of a text holds, in UTF-16 units: 256 KiB of ASCII, at most three times that.
  const PART_UNITS = 256 << 10;
  // The shell reads a one-way message whole and refuses one above this many UTF-8 bytes.
  const ONE_WAY_BYTES = 1 << 20;

  // A string's pieces of at most `units` UTF-16 units, never cut inside a surrogate pair, so the
  // UTF-8 of the pieces is the UTF-8 of the whole.
  function* cut(s, units) {
    for (let at = 0; at < s.length; ) {
      let end = Math.min(s.length, at + units);
      const unit = s.charCodeAt(end - 1);
      if (end < s.length && unit >= 0xd800 && unit <= 0xdbff) end -= 1;
      yield s.slice(at, end);
      at = end;
    }
  }

  // The parts of a body: a text, bytes, or the parts a large JSON body is written in (jsonParts);
  // none for a small body or one of another kind (it goes as it is). An iterator whose next() may
  // answer a promise (a JSON body's parts are written in turns of the event loop).
  function parts(body) {
    if (body instanceof JsonParts) return body.parts;
    if (typeof body === 'string') return body.length <= PART_UNITS ? null : cut(body, PART_UNITS);
    const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : body;
    if (!(bytes instanceof Uint8Array) || bytes.byteLength <= PART_BYTES) return null;
    return (function* () {
      for (let at = 0; at < bytes.byteLength; at += PART_BYTES) yield bytes.subarray(at, at + PART_BYTES);
    })();
  }

  // Gives the event loop a turn (timers, replies, input) without the clamp that chained timeouts
  // get: a posted message runs as a task of its own at once.
  let turns;
  function nextTurn() {
    if (!turns) {
      const channel = new MessageChannel();
      const waiting = [];
      channel.port1.onmessage = () => waiting.shift()();
      turns = (resolve) => {
        waiting.push(resolve);
        channel.port2.postMessage(0);
      };
    }
    return new Promise(turns);
  }

  // Arguments as JSON, the way JSON.stringify writes them, with bytes (Uint8Array) as arrays of
  // numbers. Arguments whose text would pass a part are written a part at a time while the parts
  // are sent: JSON.stringify of a 100 MB argument holds the page for a tenth of a second and more,
  // and its whole text would be built only to be cut.
  const bytesAsNumbers = (_key, v) => (v instanceof Uint8Array ? Array.from(v) : v);
  const STRING_PIECE = PART_UNITS / 8; // escaping can make a piece's text six times as long
  // What JSON.stringify writes other than as it stands: quotes, backslashes, control characters,
  // and (as escapes when lone) surrogates. A piece without them is its own text.
  const ESCAPED = /["\\\u0000-\u001f\ud800-\udfff]/;

  // A member as JSON.stringify sees it: after its toJSON.
  function prepared(key, v) {
    return v !== null && typeof v === 'object' && typeof v.toJSON === 'function' ? v.toJSON(key) : v;
  }
  const omitted = (v) => v === undefined || typeof v === 'function' || typeof v === 'symbol';

  // What is left of `budget` (UTF-16 units) after the text of the prepared value `v`, escapes not
  // counted; counting stops once it is spent (so a large or cyclic value costs at most `budget`).
  function budgetLeft(v, budget) {
    if (typeof v === 'string') return budget - v.length - 2;
    if (v instanceof Uint8Array) return budget - v.length * 4;
    if (v === null || typeof v !== 'object') return budget - 24;
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length && budget >= 0; i++) budget = budgetLeft(prepared(String(i), v[i]), budget - 1);
      return budget - 2;
    }
    for (const k of Object.keys(v)) {
      if (budget < 0) break;
      budget = budgetLeft(prepared(k, v[k]), budget - k.length - 4);
    }
    return budget - 2;
  }

  // The text of a prepared value in pieces: small values whole, long strings and bytes cut,
  // arrays and objects member by member.
  function* pieces(v, open) {
    if (typeof v === 'string' && v.length > STRING_PIECE) {
      yield '"';
      for (const piece of cut(v, STRING_PIECE)) yield ESCAPED.test(piece) ? JSON.stringify(piece).slice(1, -1) : piece;
      yield '"';
      return;
    }
    if (v instanceof Uint8Array && v.length > STRING_PIECE) {
      for (let at = 0; at < v.length; at += STRING_PIECE)
        yield (at === 0 ? '[' : ',') + v.subarray(at, at + STRING_PIECE).join(',');
      yield ']';
      return;
    }
    if (v === null || typeof v !== 'object' || budgetLeft(v, STRING_PIECE) >= 0) {
      yield JSON.stringify(v, bytesAsNumbers);
      return;
    }
    if (open.has(v)) throw new TypeError('JSON.stringify cannot serialize cyclic structures.');
    open.add(v);
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        yield i === 0 ? '[' : ',';
        const e = prepared(String(i), v[i]);
        if (omitted(e)) yield 'null';
        else yield* pieces(e, open);
      }
      yield v.length === 0 ? '[]' : ']';
    } else {
      let first = true;
      for (const k of Object.keys(v)) {
        const e = prepared(k, v[k]);
        if (omitted(e)) continue;
        yield (first ? '{' : ',') + JSON.stringify(k) + ':';
        first = false;
        yield* pieces(e, open);
      }
      yield first ? '{}' : '}';
    }
    open.delete(v);
  }

  // A JSON body written while it is sent.
  class JsonParts {
    constructor(v) {
      this.parts = jsonParts(v);
    }
  }

  // The parts of the JSON text of `v`, written in turns of the event loop of about a piece each,
  // so that the page's other work (a timer, a reply) waits for a piece at most, never a part.
  async function* jsonParts(v) {
    let part = [];
    let size = 0;
    let sinceTurn = 0;
    for (const piece of pieces(v, new Set())) {
      part.push(piece);
      size += piece.length;
      sinceTurn += piece.length;
      if (size >= PART_UNITS) {
        yield part.join('');
        part = [];
        size = 0;
      }
      if (sinceTurn >= STRING_PIECE) {
        sinceTurn = 0;
        await nextTurn();
      }
    }
    if (size > 0) yield part.join('');
  }

  function jsonBody(args) {
    const v = prepared('', args === undefined ? {} : args);
    return budgetLeft(v, PART_UNITS) >= 0 ? JSON.stringify(v, bytesAsNumbers) : new JsonParts(v);
  }

  // Names a body that crosses in parts; its parts and its last request carry the name.
  function bodyId() {
    return (++bodies).toString(36) + '-' + Math.random().toString(36).slice(2);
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
      // A part is sent once the one after it is written, so the last is known as the last; the
      // one after that is written while it crosses. Arguments whose text came out smaller than
      // their estimate make one part: it goes as a plain body.
      let piece = (await pieces.next()).value;
      let next = await pieces.next();
      if (!next.done) {
        const id = bodyId();
        while (!next.done) {
          const kept = post(cmd, piece, { 'content-type': 'application/octet-stream', [PART_HEADER]: id });
          const following = Promise.resolve(pieces.next());
          following.catch(() => {}); // its failure is the call's once it is awaited
          if ((await kept).status !== 200) return reply(await kept);
          piece = next.value;
          next = await following;
        }
        headers = Object.assign({}, headers, { [PARTS_HEADER]: id });
      }
      body = piece;
    }
    return reply(await post(cmd, body, headers));
  }

  async function callBulk(cmd, body, headers) {
    const bytes = body instanceof ArrayBuffer ? new Uint8Array(body) : body;
    if (!(bytes instanceof Uint8Array) || bytes.byteLength <= BULK_PART_BYTES) return call(cmd, body, headers);
    const id = bodyId();
    const count = Math.ceil(bytes.byteLength / BULK_PART_BYTES);
    const piece = (k) => bytes.subarray(k * BULK_PART_BYTES, (k + 1) * BULK_PART_BYTES);
    let next = 0;
    let refused = null;
    // WebKit copies a request's body on the page's thread as the request starts, 11-18 ms for a
    // part in memory it has not used before. Replies of parts under way can come back in one task,
    // and each would start the next part at once: the parts start a task after one another
    // instead, so that no task of the page copies two.
    let turns = Promise.resolve();
    const ownTask = () => (turns = turns.then(() => new Promise((resolve) => setTimeout(resolve, 0))));
    const sender = async () => {
      for (;;) {
        await ownTask();
        const k = next++;
        if (k >= count - 1 || refused !== null) return;
        const at = String(k * BULK_PART_BYTES);
        const kept = await post(cmd, piece(k), { 'content-type': 'application/octet-stream', [PART_HEADER]: id, [AT_HEADER]: at });
        if (kept.status !== 200) refused ??= kept;
        else await kept.text(); // read, so that WebKit lets the request go at once
      }
    };
    await Promise.all(Array.from({ length: Math.min(BULK_IN_FLIGHT, count - 1) }, sender));
    if (refused !== null) return reply(refused);
    const last = Object.assign({}, headers, { [PARTS_HEADER]: id, [AT_HEADER]: String((count - 1) * BULK_PART_BYTES) });
    return reply(await post(cmd, piece(count - 1), last));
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

  // Taken before any script of the page runs. Without it (an application that names no handler)
  // a one-way command goes as an ordinary one whose answer nobody reads.
  const messages = window.webkit && window.webkit.messageHandlers;
  const oneWay = names.messageHandler && messages ? messages[names.messageHandler] : undefined;

  // A scheme reply reaches the page in pieces of 8 KiB, each handled on the page's thread: a MiB
  // of bytes took it 11 ms. A message's reply comes whole, and its bytes in base64 took a third to
  // two thirds of that. The shell parses a message's arguments at once and refuses one over
  // 64 KiB: arguments whose text may pass that (six bytes a unit, escaped) go as an ordinary
  // command.
  const replies = names.replyHandler && messages ? messages[names.replyHandler] : undefined;
  const REPLY_MESSAGE_UNITS = (64 << 10) / 8;

  async function callForBytes(cmd, args) {
    const v = prepared('', args === undefined ? {} : args);
    if (!replies || typeof Uint8Array.fromBase64 !== 'function' || budgetLeft(v, REPLY_MESSAGE_UNITS - cmd.length) < 0)
      return call(cmd, jsonBody(args), { 'content-type': 'application/json' });
    let answer;
    try {
      answer = await replies.postMessage(cmd + '\n' + JSON.stringify(v, bytesAsNumbers));
    } catch (err) {
      throw 'IPC request failed: ' + String(err);
    }
    const { bytes, json, error } = answer || {}; // a window on its way out answers nothing
    if (typeof bytes === 'string') return Uint8Array.fromBase64(bytes).buffer;
    if (typeof json === 'string') return json === '' ? null : JSON.parse(json);
    throw typeof error === 'string' ? error : 'IPC request failed: no answer';
  }

  function send(cmd, args) {
    if (!oneWay) {
      call(cmd, jsonBody(args), { 'content-type': 'application/json' }).catch((err) =>
        console.warn('shell: one-way command ' + cmd + ' failed:', err),
      );
      return;
    }
    const text = JSON.stringify(prepared('', args === undefined ? {} : args), bytesAsNumbers);
    if (text.length > ONE_WAY_BYTES / 3 && new TextEncoder().encode(text).length > ONE_WAY_BYTES)
      throw 'one-way command ' + cmd + ': its arguments are over ' + ONE_WAY_BYTES + ' bytes';
    oneWay.postMessage(cmd + '\n' + text);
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
      return call(cmd, jsonBody(args), { 'content-type': 'application/json' });
    },
    invokeBytes: callForBytes,
    send,
    invokeRaw(cmd, body, headers, options) {
      const all = Object.assign({}, headers || {}, { 'content-type': 'application/octet-stream' });
      return options && options.bulk ? callBulk(cmd, body, all) : call(cmd, body, all);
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
    // A large event's payload arrives as build steps, a bounded part per script, before the
    // event itself: "v" a value, "k" the key of the next member, "a" / "o" / "t" open an array,
    // object or string, "s" a piece of the open string (joined as a rope, never copied whole),
    // "e" closes. Members are defined as JSON.parse defines them ("__proto__" is a key).
    __build(key, steps) {
      let b = builds.get(key);
      if (!b) builds.set(key, (b = { open: [], value: undefined }));
      const put = (value) => {
        const top = b.open[b.open.length - 1];
        if (!top) b.value = value;
        else if (Array.isArray(top.value)) top.value.push(value);
        else Object.defineProperty(top.value, top.key, { value, writable: true, enumerable: true, configurable: true });
      };
      for (let i = 0; i < steps.length; ) {
        const step = steps[i++];
        if (step === 'v') put(steps[i++]);
        else if (step === 'k') b.open[b.open.length - 1].key = steps[i++];
        else if (step === 'a') b.open.push({ value: [] });
        else if (step === 'o') b.open.push({ value: {} });
        else if (step === 't') b.open.push({ value: '' });
        else if (step === 's') b.open[b.open.length - 1].value += steps[i++];
        else if (step === 'e') put(b.open.pop().value);
      }
    },
    __eventFromParts(event, id, key) {
      const b = builds.get(key);
      builds.delete(key);
      shell.__event(event, id, b ? b.value : null);
    },
    __channel(id, message) {
      const handler = channels.get(id);
      if (handler) deliver(handler, message);
    },
  };
  Object.defineProperty(window, names.global, { value: Object.freeze(shell), writable: false });
}
