// Loading a 6-minute MP3 and FLAC in the real shell, stage by stage, beside the engine's own
// decode of the same path and `ffmpeg -i F -f f32le -ar 48000 -` in the same run.
//
//   scripts/with-services.sh node --experimental-websocket web/bench/load.mjs
//   (LOAD_BENCH_PROGRAM: another build of the program; LOAD_BENCH_INSPECTOR_PORT: another port)
//
// The stages run in the page through WebKit's remote inspector: bridge read (fs plugin), decode
// (decodeAudioData; its channels then taken over, as the interface's decode takes them), pack
// (the planar copy `packPlanarPcm` makes, into a buffer a worker touched), upload (the raw-body
// command), install (until the engine reports the uploaded samples cached at its rate). The
// engine's path decode is timed the same way, from an apply naming the path until it is cached.
// A dropped file has a path, and the interface leaves its decode to the engine (beside its own
// decode for the analysis): its audio path is the engine's decode; the upload figures are those of
// audio without a path, and of a path the engine could not decode.
//
// The page's main thread is watched the whole time: a timer chain in the page notes every gap
// over 50 ms between its turns (WebKit has no Long Tasks API) with the stage that was running.
// After the stages, each file is dropped onto a deck the way the window delivers a drop (the
// drag-drop event with its path), and the interface's own load flow runs: read, decode, on the
// deck, analysis, until the deck's status has gone and its analysis is in; its gaps are noted
// with the deck's status. Then each is dropped again as a browser file without its path, the
// route of the staged upload as the interface runs it.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
// Another build of the program and another inspector port can be given, to run two builds side
// by side or beside another run of this benchmark.
const morva = process.env.LOAD_BENCH_PROGRAM ?? join(root, 'build/src/morva');
const port = Number(process.env.LOAD_BENCH_INSPECTOR_PORT ?? 9371);
const dir = mkdtempSync(join(tmpdir(), 'morva-load-bench-'));

function makeTracks() {
  // The tones go to the encoders through memory: a six-minute WAV file would take 127 MB on disk.
  const wav = execFileSync('sox', ['-q', '-n', '-t', 'wav', '-r', '44100', '-c', '2', '-', 'synth', '360', 'sine', '55', 'square', '1000', 'vol', '0.4'], { maxBuffer: 1 << 30 });
  const mp3 = join(dir, 'six minutes.mp3');
  const flac = join(dir, 'six minutes.flac');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'wav', '-i', 'pipe:0', '-b:a', '320k', mp3], { input: wav });
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'wav', '-i', 'pipe:0', flac], { input: wav });
  return [mp3, flac];
}

// The same audio under another tag: other bytes, so the library takes it for a new track and the
// load runs its analysis again.
function retagged(file) {
  const copy = file.replace(/(\.\w+)$/, ' (copy)$1');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-i', file, '-c', 'copy', '-metadata', 'comment=copy', copy]);
  return copy;
}

function ffmpegMs(file) {
  const t0 = performance.now();
  execFileSync('ffmpeg', ['-loglevel', 'error', '-i', file, '-f', 'f32le', '-ar', '48000', '-'], { maxBuffer: 1 << 30 });
  return performance.now() - t0;
}

async function inspector() {
  for (let i = 0; i < 150; i++) {
    try {
      const listing = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      if (listing.includes('/socket/1/1/WebPage')) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  const ws = new WebSocket(`ws://127.0.0.1:${port}/socket/1/1/WebPage`);
  const pending = new Map();
  let target = null;
  let ready;
  const targetKnown = new Promise((r) => (ready = r));
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.method === 'Target.targetCreated') {
      target = m.params.targetInfo.targetId;
      ready();
    } else if (m.method === 'Target.dispatchMessageFromTarget') {
      const reply = JSON.parse(m.params.message);
      pending.get(reply.id)?.(reply);
    }
  };
  await targetKnown;
  let next = 0;
  const call = (method, params) =>
    new Promise((resolve) => {
      const id = ++next;
      pending.set(id, resolve);
      const inner = { id, method, params };
      ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: target, message: JSON.stringify(inner) } }));
    });
  const evaluate = async (expression) => (await call('Runtime.evaluate', { expression, returnByValue: true })).result?.result?.value;
  // The first target may be the blank page before the interface: wait for the interface.
  for (let i = 0; i < 150; i++) {
    if ((await evaluate("typeof window.__MORVA_SHELL__ + (document.querySelector('.app__decks') ? ' up' : '')")) === 'object up') break;
    await new Promise((r) => setTimeout(r, 100));
  }
  // The stages run as a promise in the page; its outcome is left in a page global and polled.
  const run = async (script) => {
    await evaluate(`window.__benchDone = null; (${script}).then((v) => (window.__benchDone = v), (e) => (window.__benchDone = 'error: ' + e))`);
    for (;;) {
      const done = await evaluate('window.__benchDone');
      if (typeof done === 'string') return done;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  return { run, evaluate };
}

// Runs in the page: a timer chain that notes every gap over 50 ms between its turns, with the
// stage named in `window.__gapStage` (or what `window.__gapStageOf()` answers) when it began, and
// the one it ended in where that differs (the task that puts a track on its deck changes the
// deck's status from decoding to analyzing).
// Each change of stage is noted with its wall-clock time, so that the web process's CPU time,
// sampled from outside, is told by stage too.
const gapMonitor = `(() => {
  const m = { gaps: [], changes: [], stop: false, last: performance.now() };
  window.__gapMonitor = m;
  window.__gapStage = 'idle';
  const stage = () => (window.__gapStageOf ? window.__gapStageOf() : window.__gapStage);
  let before = stage();
  m.changes.push({ at: performance.timeOrigin + performance.now(), stage: before });
  const turn = () => {
    const now = performance.now();
    const next = stage();
    // A gap in which the stage moved on is noted under both (a deck's status that changed in it).
    const spanned = next === before ? before : before + ' > ' + (next.includes(': ') ? next.slice(next.lastIndexOf(': ') + 2) : next);
    if (now - m.last > 50) m.gaps.push({ ms: now - m.last, at: now, stage: spanned });
    m.last = now;
    if (next !== before) m.changes.push({ at: performance.timeOrigin + now, stage: next });
    before = next;
    if (!m.stop) setTimeout(turn, 0);
  };
  setTimeout(turn, 0);
  return 'on';
})()`;

// Runs in the page: every stage of one file, in milliseconds.
const stages = (file, label, seqBase) => `(async () => {
  const shell = window.__MORVA_SHELL__;
  let seq = ${seqBase};
  const spec = (buffers) => ({ buffers, nodes: [], edges: [], master: { kind: 'gain', id: 'master', gain: 1 }, outputs: [], inputs: [] });
  const cached = async (id, path) => {
    for (;;) {
      const r = await shell.invoke('audio_apply', { seq: seq++, spec: spec([{ id, path, upload: false }]) });
      if (r.warmBuffers.includes(id)) return;
      await new Promise((r) => setTimeout(r, 5));
    }
  };
  const out = {};
  // A synchronous stage starts after the gap monitor has seen its name.
  const settle = () => new Promise((r) => setTimeout(r, 20));
  const stage = (name) => (window.__gapStage = ${JSON.stringify(label)} + ' ' + name);
  stage('engine path decode');
  let t = performance.now();
  await cached('bench:path', ${JSON.stringify(file)});
  out.enginePathDecode = performance.now() - t;
  stage('bridge read');
  t = performance.now();
  const bytes = await shell.invoke('plugin:fs|read_file', { path: ${JSON.stringify(file)} });
  out.bridgeRead = performance.now() - t;
  const raw = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
  // What a dropped file costs on top of the read: the bytes made a File, read back for the
  // decode and again for the page's signature, against the engine's signature of the path.
  stage('file wrap');
  await settle();
  t = performance.now();
  const wrapped = new File([raw], 'bench', { type: 'audio/mpeg' });
  out.fileWrap = performance.now() - t;
  stage('file read back');
  t = performance.now();
  const back = await wrapped.arrayBuffer();
  out.readBack = performance.now() - t;
  stage('page sign');
  t = performance.now();
  await crypto.subtle.digest('SHA-256', await wrapped.arrayBuffer());
  out.pageSign = performance.now() - t;
  stage('engine sign');
  t = performance.now();
  await shell.invoke('library_fingerprint', { path: ${JSON.stringify(file)} });
  out.engineSign = performance.now() - t;
  stage('decode');
  t = performance.now();
  const ctx = new OfflineAudioContext(2, 1, 48000);
  const buffer = await ctx.decodeAudioData(back);
  out.decode = performance.now() - t;
  // The decoded channels taken over from the decoder, as the interface's decode does (a copy in
  // one go held the page's thread 94-117 ms).
  stage('channel take');
  await settle();
  t = performance.now();
  const decoded = Array.from({ length: buffer.numberOfChannels }, (_, c) => buffer.getChannelData(c).buffer);
  const channels = structuredClone(decoded, { transfer: decoded }).map((b) => new Float32Array(b));
  out.copy = performance.now() - t;
  // The buffer the samples are packed into, made and its pages touched in a worker, as the native
  // back end has it made while the interface signs and looks up a track without a path
  // (touched-buffer.worker.ts): off the page's thread, beside the goal.
  stage('pack buffer');
  t = performance.now();
  const n = channels[0].length;
  const into = await new Promise((resolve) => {
    const touch = 'onmessage = (e) => { const b = new ArrayBuffer(e.data); const u = new Uint8Array(b); for (let i = 0; i < u.length; i += 4096) u[i] = 0; postMessage(b, [b]); }';
    const worker = new Worker(URL.createObjectURL(new Blob([touch], { type: 'text/javascript' })));
    worker.onmessage = (e) => (worker.terminate(), resolve(e.data));
    worker.postMessage(channels.length * n * 4);
  });
  out.packBuffer = performance.now() - t;
  stage('pack');
  await settle();
  t = performance.now();
  const planar = new Float32Array(into);
  channels.forEach((ch, i) => planar.set(ch, i * n));
  out.pack = performance.now() - t;
  const key = ${JSON.stringify(file)} + '#upload';
  // What the upload costs the commands sent meanwhile (a button pressed while a track uploads):
  // the reply time of a command sent every 5 ms, beside the same with nothing under way.
  const pinged = async (work) => {
    const pings = [];
    let pinging = true;
    const pinger = (async () => {
      while (pinging) {
        const sent = performance.now();
        await shell.invoke('plugin:app|version', {});
        pings.push(performance.now() - sent);
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    await work();
    pinging = false;
    await pinger;
    pings.sort((a, b) => a - b);
    const at = (q) => pings[Math.floor((pings.length - 1) * q)] ?? 0;
    return { p50: at(0.5), p95: at(0.95), max: at(1) };
  };
  stage('command replies');
  out.pingIdle = await pinged(() => new Promise((r) => setTimeout(r, 1500)));
  stage('upload');
  // As the native back end sends it (a build without bulk bodies ignores the option).
  out.pingUpload = await pinged(async () => {
    t = performance.now();
    await shell.invokeRaw('audio_upload_pcm', new Uint8Array(planar.buffer), {
      'x-morva-buffer-id': 'bench:upload', 'x-morva-path': encodeURIComponent(key),
      'x-morva-sample-rate': String(buffer.sampleRate), 'x-morva-channels': String(channels.length), 'x-morva-seq': String(seq++),
    }, { bulk: true });
    out.upload = performance.now() - t;
  });
  stage('install');
  t = performance.now();
  await cached('bench:upload', key);
  out.install = performance.now() - t;
  out.seconds = buffer.duration;
  window.__gapStage = 'idle';
  return JSON.stringify(out);
})()`;

// Runs in the page: the file dropped onto a deck as the window delivers a drop, then the
// interface's load flow until the deck's status has gone and the analysis has drawn its grid.
// Without its path (`withPath` false) the file is a browser file of its bytes dropped on the deck
// as the page's own drop event brings one: the route of audio without a path (read back, signed
// and decoded on the page, its samples packed and uploaded). Its bytes are read beforehand, a
// piece at a time by the road the interface reads pieces on, each piece a blob of its own. Times
// in milliseconds from the drop: when each status first showed and when it went.
const dropped = (file, deck, label, withPath) => `(async () => {
  const shell = window.__MORVA_SHELL__;
  const cell = document.querySelector('.app__cell[data-deck="${deck}"]');
  const route = ${withPath} ? ' drop: ' : ' drop without path: ';
  let browserFile = null;
  if (!${withPath}) {
    window.__gapStage = ${JSON.stringify(label)} + route + 'its bytes read';
    const pieces = [];
    for (let at = 0; ; at += 1 << 20) {
      const piece = await (shell.invokeBytes ?? shell.invoke)('plugin:fs|read_file', { path: ${JSON.stringify(file)}, offset: at, length: 1 << 20 });
      const bytes = piece instanceof ArrayBuffer ? new Uint8Array(piece) : piece;
      if (bytes.byteLength === 0) break;
      pieces.push(new Blob([bytes]));
      if (bytes.byteLength < 1 << 20) break;
    }
    browserFile = new File(pieces, ${JSON.stringify(file.split('/').pop())}, { type: ${JSON.stringify(file.endsWith('.flac') ? 'audio/flac' : 'audio/mpeg')} });
  }
  const box = cell.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const status = () => cell.querySelector('.dj-deck__status')?.textContent ?? '';
  const seen = {};
  const shown = () => {
    const s = status();
    const phase = s.startsWith('decoding') ? 'decoding' : s.startsWith('analyzing') ? 'analyzing' : s === 'ready' ? 'ready' : s ? 'error' : '';
    if (phase && seen[phase] === undefined) seen[phase] = performance.now() - t0;
    return phase;
  };
  window.__gapStageOf = () => ${JSON.stringify(label)} + route + (shown() || (seen.ready !== undefined ? 'loaded' : 'read'));
  const t0 = performance.now();
  if (browserFile) {
    const carried = new DataTransfer();
    carried.items.add(browserFile);
    cell.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: carried }));
  } else {
    await shell.invoke('plugin:event|emit', { event: 'morva://drag-drop', payload: {
      type: 'drop', paths: [${JSON.stringify(file)}],
      position: { x: (box.left + box.width / 2) * ratio, y: (box.top + box.height / 2) * ratio } } });
  }
  for (;;) {
    await new Promise((r) => setTimeout(r, 20));
    const phase = shown();
    if (phase === 'error') throw new Error(status());
    if (seen.analyzing !== undefined && phase === '') break;
    if (performance.now() - t0 > 120000) throw new Error('the load did not end: ' + status());
  }
  seen.gone = performance.now() - t0;
  // The song structure comes after the full analysis; what it brings is drawn on the deck.
  await new Promise((r) => setTimeout(r, 3000));
  window.__gapStageOf = null;
  return JSON.stringify(seen);
})()`;

// The page's main thread is the web process's first thread: its CPU time (user and system, in
// clock ticks of 10 ms) read every 100 ms. Unlike the gaps, it does not grow with the time the
// thread waits for a core on a loaded machine.
function webProcessOf(parent) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === parent && stat.includes('(WebKitWebProces')) return Number(pid);
    } catch {}
  }
  return null;
}
function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return null;
  }
}
function cpuSampler(parent) {
  const samples = [];
  let pid = null;
  const timer = setInterval(() => {
    pid ??= webProcessOf(parent);
    const ticks = pid === null ? null : cpuTicks(pid);
    if (ticks !== null) samples.push([Date.now(), ticks]);
  }, 100);
  return { samples, stop: () => clearInterval(timer) };
}

const files = makeTracks();
const home = join(dir, 'home');
const child = spawn(morva, [], {
  env: { ...process.env, HOME: home, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
  stdio: 'ignore',
});
const cpu = cpuSampler(child.pid);
try {
  const { run, evaluate } = await inspector();
  await evaluate(gapMonitor);
  await new Promise((r) => setTimeout(r, 5000));
  const rows = [];
  let seqBase = 1_000_000;
  for (const file of files) {
    const label = file.split('.').pop().toUpperCase();
    const reply = await run(stages(file, label, seqBase));
    if (reply.startsWith('error: ')) throw new Error(`the page failed: ${reply}`);
    const page = JSON.parse(reply);
    seqBase += 1_000_000;
    rows.push({ file: file.split('/').pop(), ...page, ffmpeg: ffmpegMs(file) });
  }
  const drops = [];
  for (const withPath of [true, false]) {
    for (const [i, file] of (withPath ? files : files.map(retagged)).entries()) {
      const label = file.split('.').pop().toUpperCase();
      const reply = await run(dropped(file, `deck-${i + 1}`, label, withPath));
      if (reply.startsWith('error: ')) throw new Error(`the drop failed: ${reply}`);
      drops.push({ file: file.split('/').pop().replace(' (copy)', withPath ? '' : ', no path'), ...JSON.parse(reply) });
    }
  }
  cpu.stop();
  const gaps = JSON.parse(await evaluate('(window.__gapMonitor.stop = true, JSON.stringify(window.__gapMonitor.gaps))'));
  const changes = JSON.parse(await evaluate('JSON.stringify(window.__gapMonitor.changes)'));
  const ms = (x) => x.toFixed(0).padStart(6);
  console.log('file                 read  decode   take   pack upload install | engine path decode  ffmpeg | (pack+upload+install)/engine | pack buffer (worker)');
  for (const r of rows) {
    const ours = r.pack + r.upload + r.install;
    console.log(
      `${r.file.padEnd(18)} ${ms(r.bridgeRead)} ${ms(r.decode)} ${ms(r.copy)} ${ms(r.pack)} ${ms(r.upload)} ${ms(r.install)} | ${ms(r.enginePathDecode)} ${ms(r.ffmpeg)} | ${(ours / r.enginePathDecode).toFixed(2)}                          | ${ms(r.packBuffer)}`,
    );
  }
  console.log('milliseconds; a dropped file\'s audio path is the engine path decode');
  console.log('');
  console.log('command reply, ms       idle: p50    p95    max | during the upload: p50    p95    max');
  const pingRow = (p) => `${ms(p.p50)} ${ms(p.p95)} ${ms(p.max)}`;
  for (const r of rows) console.log(`${r.file.padEnd(18)}      ${pingRow(r.pingIdle)} |                    ${pingRow(r.pingUpload)}`);
  console.log('');
  console.log('file                 File wrap  read back  page sign  engine sign');
  for (const r of rows) console.log(`${r.file.padEnd(18)} ${ms(r.fileWrap)}     ${ms(r.readBack)}     ${ms(r.pageSign)}     ${ms(r.engineSign)}`);
  console.log('');
  console.log('drop onto a deck                decoding  analyzing  ready  status gone   (ms after the drop event)');
  const at = (x) => (x === undefined ? '     -' : ms(x));
  for (const d of drops) console.log(`${d.file.padEnd(29)} ${at(d.decoding)}    ${at(d.analyzing)}  ${at(d.ready)}     ${at(d.gone)}`);
  console.log('');
  // Gaps by stage: how many went over 50 ms and the longest; the idle rows are the page with
  // nothing loading (what the machine's load alone costs the timer chain).
  // Gaps and CPU time by stage; a CPU sample's ticks go to the stage under way at its middle.
  console.log('main-thread gaps over 50 ms, by stage              count  longest | stage ms  CPU ms  CPU share');
  const byStage = new Map();
  const rowOf = (stage) => {
    if (!byStage.has(stage)) byStage.set(stage, { n: 0, longest: 0, wall: 0, cpu: 0 });
    return byStage.get(stage);
  };
  for (const g of gaps) {
    const row = rowOf(g.stage);
    row.n += 1;
    row.longest = Math.max(row.longest, g.ms);
  }
  const stageAt = (t) => {
    let stage = changes[0]?.stage ?? 'idle';
    for (const c of changes) if (c.at <= t) stage = c.stage;
    return stage;
  };
  for (let i = 1; i < cpu.samples.length; i++) {
    const [t0, c0] = cpu.samples[i - 1];
    const [t1, c1] = cpu.samples[i];
    const row = rowOf(stageAt((t0 + t1) / 2));
    row.wall += t1 - t0;
    row.cpu += (c1 - c0) * 10;
  }
  for (const [stage, row] of byStage) {
    const share = row.wall > 0 ? `${((100 * row.cpu) / row.wall).toFixed(0).padStart(5)} %` : '';
    console.log(`  ${stage.padEnd(46)} ${String(row.n).padStart(5)} ${ms(row.longest)} |   ${ms(row.wall)}  ${ms(row.cpu)}  ${share}`);
  }
} finally {
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await gone;
  rmSync(dir, { recursive: true, force: true });
}
