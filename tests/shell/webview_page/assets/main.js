// Runs in the real webview: every check stores its outcome, and the last command hands them
// all to the test, which then ends the application.
import { helperLoaded } from './helper.js';

const shell = window.__MORVA_SHELL__;
const results = {};

async function step(name, fn) {
  try {
    results[name] = await fn();
  } catch (e) {
    results[name] = { error: String(e) };
  }
}

await step('page', () => ({
  secure: window.isSecureContext,
  origin: location.origin,
  desktop: shell !== undefined,
  label: shell.windowLabel,
  helper: helperLoaded,
}));
await step('echo', () => shell.invoke('test_echo', { a: 1, text: 'é → ü' }));
await step('unknown', () => shell.invoke('no_such_command', {}));
await step('raw', () => {
  const body = new Uint8Array(1 << 20);
  for (let i = 0; i < body.length; i++) body[i] = i & 255;
  return shell.invokeRaw('test_raw', body, { 'x-test': 'hello', 'X-Morva-Seq': '17' });
});
// Bodies larger than a part cross in parts and arrive whole: bytes, and JSON text whose
// surrogate pairs straddle the cuts.
await step('parts', async () => {
  const body = new Uint8Array(3.5 * (1 << 20));
  for (let i = 0; i < body.length; i++) body[i] = (i * 7) & 255;
  const raw = await shell.invokeRaw('test_raw', body, { 'x-test': 'parts' });
  // Every part different, so a part joined out of its place changes the weighted sum.
  const numbered = new Uint8Array(40 * (256 << 10) + 3).map((_, i) => (i >> 18) * 5 + (i & 3));
  let weighted = 0;
  numbered.forEach((byte, i) => (weighted = (weighted + Math.imul((i % 65521) + 1, byte)) >>> 0));
  const ordered = (await shell.invokeRaw('test_raw', numbered, {})).weighted === weighted;
  // A bulk body's parts go several at a time and are put in their place by their offsets.
  const bulk = await shell.invokeRaw('test_raw', numbered, { 'x-test': 'bulk' }, { bulk: true });
  const bulkOrdered = bulk.weighted === weighted && bulk.length === numbered.length && bulk.header === 'bulk';
  const text = 'é → ü 🎛 '.repeat(60000);
  const echo = await shell.invoke('test_echo', { text });
  // Arguments larger than a part are written as JSON a part at a time and read as
  // JSON.stringify's text: a long string with characters JSON escapes and surrogate pairs across
  // the cuts, rows with members it leaves out or writes as null, toJSON, bytes, holes.
  const shaped = {
    text: '🎛"\\\n\u0001é'.repeat(50000),
    rows: Array.from({ length: 20000 }, (_, i) => ({ i, x: i / 7, skip: undefined, f: () => 0, n: NaN, at: new Date(i) })),
    bytes: new Uint8Array(100000).map((_, i) => i * 7),
    holes: [, 1, undefined],
    empty: { a: [], o: {} },
  };
  const bytesAsNumbers = (_key, v) => (v instanceof Uint8Array ? Array.from(v) : v);
  const shapedEcho = await shell.invoke('test_echo', shaped);
  const cyclic = { rows: shaped.rows };
  cyclic.self = cyclic;
  const refused = await shell.invoke('test_echo', cyclic).then(() => 'sent', (e) => e.name);
  // A raw body of another kind (a view of floats) goes as it is.
  const floats = new Float32Array(600000).map((_, i) => i);
  const floatBytes = new Uint8Array(floats.buffer);
  const view = await shell.invokeRaw('test_raw', floats, { 'x-test': 'view' });
  // Arguments estimated over a third of a part whose text fits one part (a long system-exclusive
  // message as numbers): one plain body.
  const sysex = Array.from({ length: 20000 }, (_, i) => i % 128);
  const onePart = await shell.invoke('test_echo', { bytes: sysex });
  return {
    onePart: onePart.bytes.length === sysex.length && onePart.bytes.every((v, i) => v === sysex[i]),
    raw,
    ordered,
    bulkOrdered,
    echoed: echo.text === text,
    shaped: JSON.stringify(shapedEcho) === JSON.stringify(shaped, bytesAsNumbers),
    cyclic: refused,
    view: view.length === floatBytes.length && view.sum === floatBytes.reduce((a, b) => a + b, 0),
  };
});
await step('binary', async () => Array.from(new Uint8Array(await shell.invoke('test_binary', {}))));
await step('bytesReplies', async () => {
  const pattern = (bytes, n) => bytes.length === n && bytes.every((b, i) => b === i % 251);
  const whole = [];
  for (const n of [0, 1, 2, 3, 256, (1 << 20) + 1])
    whole.push([n, pattern(new Uint8Array(await shell.invokeBytes('test_bytes', { n })), n)]);
  const long = pattern(new Uint8Array(await shell.invokeBytes('test_bytes', { n: 5, pad: 'x'.repeat(20000) })), 5);
  let error;
  try {
    await shell.invokeBytes('no_such_command', {});
  } catch (e) {
    error = e;
  }
  return { whole, long, json: await shell.invokeBytes('test_echo', { a: 3 }), error };
});
await step('events', () =>
  new Promise((resolve) => {
    const got = [];
    const id = shell.listen('test://tick', (e) => {
      got.push(e.payload.i);
      if (got.length === 50) {
        shell.unlisten('test://tick', id);
        resolve({ count: got.length, ordered: got.every((v, i) => v === i), size: e.payload.pad.length });
      }
    });
    shell.invoke('test_emit', { count: 50 });
  }),
);
// An event larger than a script crosses as parts of its value and arrives as the same value:
// long strings (cut between characters), large and small arrays and objects, a NUL, and
// "__proto__" members, which stay keys instead of setting a prototype; a small event too.
await step('bigEvent', async () => {
  const text = 'é → ü 🎛 '.repeat(400000);
  const rows = Array.from({ length: 30000 }, (_, i) => ({ i, name: 'row ' + i, tags: ['a', 'b'], x: i / 7 }));
  const payload = {
    text,
    rows,
    small: JSON.parse('{"__proto__":{"polluted":true},"k":1}'),
    large: JSON.parse('{"__proto__":' + JSON.stringify(rows.slice(0, 20000)) + '}'),
    empty: { a: [], o: {}, s: '' },
    nul: 'a\u0000b',
  };
  const receive = (event, sent) =>
    new Promise((resolve) => {
      const id = shell.listen(event, (e) => {
        shell.unlisten(event, id);
        resolve(e.payload);
      });
      shell.invoke('plugin:event|emit', { event, payload: sent });
    });
  const got = await receive('test://big', payload);
  const small = await receive('test://small', payload.small);
  const plain = (o) => Object.getPrototypeOf(o) === Object.prototype && Object.keys(o).includes('__proto__');
  return {
    whole: JSON.stringify(got) === JSON.stringify(payload),
    text: got.text === text,
    keys: plain(got.small) && plain(got.large) && plain(small),
  };
});
await step('readFile', async () => {
  const cfg = await shell.invoke('test_config', {});
  const bytes = new Uint8Array(await shell.invoke('plugin:fs|read_file', { path: cfg.file }));
  return new TextDecoder().decode(bytes);
});
await step('forbidden', () =>
  shell.invokeRaw('plugin:fs|write_file', new Uint8Array([1]), { path: encodeURIComponent('/tmp/morva-outside.txt') }),
);
await step('exit', () => shell.invoke('plugin:process|exit', {}));
await step('version', () => shell.invoke('plugin:app|version', {}));
// Hostile bodies, sent past the client so nothing on the page side shapes them.
await step('hostile', async () => {
  const post = async (cmd, body, type, extra) => {
    const r = await fetch('/__morva/ipc/' + encodeURIComponent(cmd), {
      method: 'POST',
      body,
      headers: Object.assign({ 'content-type': type }, extra || {}),
    });
    return { status: r.status, body: await r.json() };
  };
  const json = 'application/json';
  const nest = (n) => '['.repeat(n) + ']'.repeat(n);
  const enc = new TextEncoder();
  const badUtf8 = new Uint8Array([...enc.encode('{"event":"a'), 0xff, ...enc.encode('"}')]);
  return {
    depth512: await post('plugin:event|emit', '{"event":"x","payload":' + nest(511) + '}', json),
    depth513: await post('plugin:event|emit', '{"event":"x","payload":' + nest(512) + '}', json),
    deep: await post('plugin:event|emit', '{"event":"x","payload":' + nest(100000) + '}', json),
    utf8: await post('plugin:event|emit', badUtf8, json),
    lying: await post('test_raw', new Uint8Array(10), 'application/octet-stream', { 'x-morva-body-length': '1073741823' }),
    bytes: await post('plugin:fs|write_file', JSON.stringify({ path: '/tmp/morva-never/.morv/x', data: [256] }), json),
    rid: await post('plugin:resources|close', '{"rid":4294967297}', json),
    orphan: await post('test_raw', new Uint8Array(4), 'application/octet-stream', { 'x-morva-body-parts': 'nobody' }),
    // Parts placed by their offsets whatever order they came in; parts that leave a gap, or an
    // offset that is not a number, are refused.
    outOfOrder: await (async () => {
      const raw = 'application/octet-stream';
      await post('test_raw', new Uint8Array([3, 4]), raw, { 'x-morva-body-part': 'ooo', 'x-morva-body-at': '2' });
      await post('test_raw', new Uint8Array([1, 2]), raw, { 'x-morva-body-part': 'ooo', 'x-morva-body-at': '0' });
      return post('test_raw', new Uint8Array([5]), raw, { 'x-morva-body-parts': 'ooo', 'x-morva-body-at': '4' });
    })(),
    gap: await (async () => {
      const raw = 'application/octet-stream';
      await post('test_raw', new Uint8Array([1, 2]), raw, { 'x-morva-body-part': 'gap', 'x-morva-body-at': '0' });
      return post('test_raw', new Uint8Array([5]), raw, { 'x-morva-body-parts': 'gap', 'x-morva-body-at': '3' });
    })(),
    badAt: await post('test_raw', new Uint8Array([1]), 'application/octet-stream', { 'x-morva-body-at': '-1' }),
  };
});
// One-way commands: handled in the order they were sent (a large one among them is read on the
// pool), and refused as an invoke would be, posted past the client as a hostile page would.
await step('oneWay', async () => {
  const failures = [];
  const id = shell.listen('morva://one-way-error', (e) => failures.push(e.payload));
  for (let i = 0; i < 2000; i++) shell.send('test_one_way', { i, pad: i === 1000 ? 'x'.repeat(200000) : '' });
  let seen;
  for (let tries = 0; tries < 200; tries++) {
    seen = await shell.invoke('test_one_way_seen', {});
    if (seen.count >= 2000) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const handler = window.webkit.messageHandlers.morvaOneWay;
  handler.postMessage('plugin:process|exit\n{"code":0}');
  handler.postMessage('plugin:event|emit\n{"event":"x","payload":' + '['.repeat(513) + ']'.repeat(513) + '}');
  handler.postMessage('no_such_command\n{}');
  handler.postMessage({ not: 'a string' });
  let tooLarge;
  try {
    shell.send('test_one_way', { pad: 'x'.repeat(1 << 20) });
  } catch (e) {
    tooLarge = String(e);
  }
  for (let tries = 0; tries < 100 && failures.length < 4; tries++) await new Promise((r) => setTimeout(r, 50));
  shell.unlisten('morva://one-way-error', id);
  return { seen, failures, tooLarge };
});
await step('wasm', async () => {
  const m = await WebAssembly.instantiateStreaming(fetch('/assets/empty.wasm'));
  return m.instance instanceof WebAssembly.Instance;
});
await step('route', async () => {
  const r = await fetch('/some/route');
  return { type: r.headers.get('content-type'), hasRoot: (await r.text()).includes('id="root"') };
});
await step('storage', () => {
  const before = localStorage.getItem('morva:test');
  localStorage.setItem('morva:test', 'kept');
  return before;
});
await step('client', async () => {
  try {
    const client = await import('/assets/client.js');
    return await client.run();
  } catch (e) {
    return { missing: String(e) };
  }
});

// Leaving the interface is refused: the page must still be here afterwards.
try {
  location.href = 'file:///etc/hostname';
} catch (e) {
  // refused early
}
await new Promise((r) => setTimeout(r, 700));
results.stillHere = location.origin;
await shell.invoke('test_report', results);
