// Measures the bridge and the loopback HTTP baseline the same way, one after the other.
const shell = window.__MORVA_SHELL__;
const now = () => performance.timeOrigin + performance.now();
const cfg = await shell.invoke('bench_config', {});
const base = `http://127.0.0.1:${cfg.port}`;
const out = {};

async function roundTrips(call) {
  for (let i = 0; i < 50; i++) await call(i); // warm-up
  const t0 = performance.now();
  for (let i = 0; i < cfg.roundTrips; i++) await call(i);
  return ((performance.now() - t0) * 1000) / cfg.roundTrips; // µs per call
}

async function uploads(call) {
  const body = new Uint8Array(64 * 1024 * 1024);
  for (let i = 0; i < body.length; i += 4096) body[i] = i & 255;
  await call(body);
  const times = [];
  for (let i = 0; i < cfg.uploads; i++) {
    const t0 = performance.now();
    const r = await call(body);
    times.push(performance.now() - t0);
    if (r.length !== body.length) throw 'short upload ' + r.length;
  }
  return Math.min(...times); // ms
}

function stats(delays) {
  const mean = delays.reduce((a, b) => a + b, 0) / delays.length;
  return { count: delays.length, mean, max: Math.max(...delays) };
}

out.bridgeRoundTripUs = await roundTrips((i) => shell.invoke('bench_echo', { i, text: 'small' }));
out.httpRoundTripUs = await roundTrips((i) =>
  fetch(base + '/echo', { method: 'POST', body: JSON.stringify({ i, text: 'small' }), headers: { 'content-type': 'application/json' } }).then((r) => r.json()),
);
out.bridgeUploadMs = await uploads((body) => shell.invokeRaw('bench_upload', body, { 'x-morva-seq': '1' }));
out.httpUploadMs = await uploads((body) => fetch(base + '/upload', { method: 'POST', body }).then((r) => r.json()));

out.bridgeEvents = await new Promise((resolve) => {
  const delays = [];
  const id = shell.listen('bench://tick', (e) => {
    delays.push(now() - e.payload.sent);
    if (delays.length === cfg.events) {
      shell.unlisten('bench://tick', id);
      resolve(stats(delays));
    }
  });
  shell.invoke('bench_stream', { count: cfg.events });
});
out.httpEvents = await new Promise((resolve) => {
  const delays = [];
  const source = new EventSource(base + '/events?count=' + cfg.events);
  source.onmessage = (m) => {
    const e = JSON.parse(m.data);
    delays.push(now() - e.sent);
    if (delays.length === cfg.events) {
      source.close();
      resolve(stats(delays));
    }
  };
  source.onerror = () => {
    source.close();
    resolve(stats(delays.length ? delays : [NaN]));
  };
});
// Main-thread stall: a cheap command pinged every 5 ms, its worst reply time with no load and
// while one large request is under way through the client (which sends large bodies in parts).
// A reply is timed from when its ping was due, so a stall that falls between two pings counts
// too. The values are built before the clock starts; the JSON cases include the client's
// writing of the arguments as JSON. The ping answers the wall-clock time at which the shell's
// main thread handled it, which splits the worst reply into where it waited: the page's thread
// (the ping went out late), the way in (page to handler) and the way back (handler to page).
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ipc = (cmd, body, type) =>
  fetch('/__morva/ipc/' + encodeURIComponent(cmd), { method: 'POST', body, headers: { 'content-type': type } }).then((r) =>
    r.json(),
  );
const gaps = {};
const splits = {};
async function worstPing(name, load) {
  let worst = 0;
  let stop = false;
  const pinger = (async () => {
    let due = now();
    while (!stop) {
      const sent = now();
      const handled = await ipc('bench_ping', '{}', 'application/json');
      const received = now();
      if (received - due > worst) {
        worst = received - due;
        splits[name] = { page: sent - due, in: handled - sent, back: received - handled };
      }
      due = now() + 5;
      await sleep(5);
    }
  })();
  await sleep(100);
  await shell.invoke('bench_gap', {});
  if (load) await load();
  else await sleep(1000);
  await sleep(100);
  stop = true;
  await pinger;
  gaps[name] = await shell.invoke('bench_gap', {});
  return worst;
}
const big = 'x'.repeat(100 * 1000 * 1000);
const bigRaw = new Uint8Array(100 * 1000 * 1000);
const eventPayload = big.slice(0, 50 * 1000 * 1000);
out.stall = {
  idleMs: await worstPing('idleMs', null),
  json100MbMs: await worstPing('json100MbMs', () => shell.invoke('bench_sink', { data: big })),
  raw100MbMs: await worstPing('raw100MbMs', () => shell.invokeRaw('bench_sink', bigRaw, {})),
  event50MbMs: await worstPing('event50MbMs', () => {
    // Until the page has the event, built whole.
    const arrived = new Promise((resolve, reject) => {
      const id = shell.listen('bench://big', (e) => {
        shell.unlisten('bench://big', id);
        if (e.payload.length === eventPayload.length) resolve();
        else reject('short event ' + e.payload.length);
      });
    });
    return shell.invoke('plugin:event|emit', { event: 'bench://big', payload: eventPayload }).then(() => arrived);
  }),
};
out.mainThreadGap = gaps;
out.worstSplit = splits;
await shell.invoke('bench_report', out);
