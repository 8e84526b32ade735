// Loading a 6-minute MP3 and FLAC in the real shell, stage by stage, beside the engine's own
// decode of the same path and `ffmpeg -i F -f f32le -ar 48000 -` in the same run.
//
//   scripts/with-services.sh node --experimental-websocket web/bench/load.mjs
//
// The stages run in the page through WebKit's remote inspector: bridge read (fs plugin), decode
// (decodeAudioData), pack (the planar copy `packPlanarPcm` makes), upload (the raw-body command),
// install (until the engine reports the uploaded samples cached at its rate). The engine's path
// decode is timed the same way, from an apply naming the path until it is cached. A dropped file
// has a path, and the interface leaves its decode to the engine (beside its own decode for the
// analysis): its audio path is the engine's decode; the upload figures are those of audio
// without a path, and of a path the engine could not decode.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../..', import.meta.url));
const morva = join(root, 'build/src/morva');
const port = 9371;
const dir = mkdtempSync(join(tmpdir(), 'morva-load-bench-'));

function makeTracks() {
  const wav = join(dir, 'six.wav');
  execFileSync('sox', ['-q', '-n', '-r', '44100', '-c', '2', wav, 'synth', '360', 'sine', '55', 'square', '1000', 'vol', '0.4']);
  const mp3 = join(dir, 'six minutes.mp3');
  const flac = join(dir, 'six minutes.flac');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-i', wav, '-b:a', '320k', mp3]);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-i', wav, flac]);
  return [mp3, flac];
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
  return async (script) => {
    await evaluate(`window.__benchDone = null; (${script}).then((v) => (window.__benchDone = v), (e) => (window.__benchDone = 'error: ' + e))`);
    for (;;) {
      const done = await evaluate('window.__benchDone');
      if (typeof done === 'string') return done;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
}

// Runs in the page: every stage of one file, in milliseconds.
const stages = (file, seqBase) => `(async () => {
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
  let t = performance.now();
  await cached('bench:path', ${JSON.stringify(file)});
  out.enginePathDecode = performance.now() - t;
  t = performance.now();
  const bytes = await shell.invoke('plugin:fs|read_file', { path: ${JSON.stringify(file)} });
  out.bridgeRead = performance.now() - t;
  t = performance.now();
  const ctx = new OfflineAudioContext(2, 1, 48000);
  const buffer = await ctx.decodeAudioData(bytes instanceof ArrayBuffer ? bytes : new Uint8Array(bytes).buffer);
  const channels = [];
  for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(new Float32Array(buffer.getChannelData(c)));
  out.decode = performance.now() - t;
  t = performance.now();
  const n = channels[0].length;
  const planar = new Float32Array(channels.length * n);
  channels.forEach((ch, i) => planar.set(ch, i * n));
  out.pack = performance.now() - t;
  const key = ${JSON.stringify(file)} + '#upload';
  t = performance.now();
  await shell.invokeRaw('audio_upload_pcm', new Uint8Array(planar.buffer), {
    'x-morva-buffer-id': 'bench:upload', 'x-morva-path': encodeURIComponent(key),
    'x-morva-sample-rate': String(buffer.sampleRate), 'x-morva-channels': String(channels.length), 'x-morva-seq': String(seq++),
  });
  out.upload = performance.now() - t;
  t = performance.now();
  await cached('bench:upload', key);
  out.install = performance.now() - t;
  out.seconds = buffer.duration;
  return JSON.stringify(out);
})()`;

const files = makeTracks();
const home = join(dir, 'home');
const child = spawn(morva, [], {
  env: { ...process.env, HOME: home, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}` },
  stdio: 'ignore',
});
try {
  const evaluate = await inspector();
  const rows = [];
  let seqBase = 1_000_000;
  for (const file of files) {
    const reply = await evaluate(stages(file, seqBase));
    if (reply.startsWith('error: ')) throw new Error(`the page failed: ${reply}`);
    const page = JSON.parse(reply);
    seqBase += 1_000_000;
    rows.push({ file: file.split('/').pop(), ...page, ffmpeg: ffmpegMs(file) });
  }
  const ms = (x) => x.toFixed(0).padStart(6);
  console.log('file                 read  decode   pack upload install | engine path decode  ffmpeg | (pack+upload+install)/engine');
  for (const r of rows) {
    const ours = r.pack + r.upload + r.install;
    console.log(
      `${r.file.padEnd(18)} ${ms(r.bridgeRead)} ${ms(r.decode)} ${ms(r.pack)} ${ms(r.upload)} ${ms(r.install)} | ${ms(r.enginePathDecode)} ${ms(r.ffmpeg)} | ${(ours / r.enginePathDecode).toFixed(2)}`,
    );
  }
  console.log('milliseconds; a dropped file\'s audio path is the engine path decode; analysis: no worker in this build');
} finally {
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await gone;
  rmSync(dir, { recursive: true, force: true });
}
