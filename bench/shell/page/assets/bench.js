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
// while one large request is under way. The bodies are built before the clock starts and sent
// as they are, so only the shell's share of the work is timed.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ipc = (cmd, body, type) =>
  fetch('/__morva/ipc/' + encodeURIComponent(cmd), { method: 'POST', body, headers: { 'content-type': type } }).then((r) =>
    r.json(),
  );
async function worstPing(load) {
  let worst = 0;
  let stop = false;
  const pinger = (async () => {
    while (!stop) {
      const t0 = performance.now();
      await ipc('bench_ping', '{}', 'application/json');
      worst = Math.max(worst, performance.now() - t0);
      await sleep(5);
    }
  })();
  await sleep(100);
  if (load) await load();
  else await sleep(1000);
  await sleep(100);
  stop = true;
  await pinger;
  return worst;
}
const big = 'x'.repeat(100 * 1000 * 1000);
const bigJson = '{"data":"' + big + '"}';
const bigRaw = new Uint8Array(100 * 1000 * 1000);
const eventJson = '{"event":"bench://big","payload":"' + big.slice(0, 50 * 1000 * 1000) + '"}';
out.stall = {
  idleMs: await worstPing(null),
  json100MbMs: await worstPing(() => ipc('bench_sink', bigJson, 'application/json')),
  raw100MbMs: await worstPing(() => ipc('bench_sink', bigRaw, 'application/octet-stream')),
  event50MbMs: await worstPing(() => ipc('plugin:event|emit', eventJson, 'application/json')),
};
await shell.invoke('bench_report', out);
