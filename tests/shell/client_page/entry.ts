// The TypeScript client as the interface imports it, exercised inside the real webview.
import { configureShell, invoke, invokeRaw, isDesktop } from '../../../packages/shell/client/src/core';
import { cancellable, listen } from '../../../packages/shell/client/src/event';
import { readFile, readTextFile } from '../../../packages/shell/client/src/fs';
import { getVersion } from '../../../packages/shell/client/src/app';
import { relaunch, exit } from '../../../packages/shell/client/src/process';

// The page runs under the application context of config/, so it takes that context's names.
configureShell({ global: '__MORVA_SHELL__', dragDropEvent: 'morva://drag-drop', oneWayErrorEvent: 'morva://one-way-error' });

export async function run(): Promise<Record<string, unknown>> {
  const out: Record<string, unknown> = { desktop: isDesktop() };
  out.echo = await invoke<{ a: number }>('test_echo', { a: 2 });
  try {
    await invoke('no_such_command');
  } catch (e) {
    out.error = e;
  }
  out.raw = await invokeRaw<{ length: number }>('test_raw', new Uint8Array([1, 2, 3]), { 'x-test': 'client' });
  out.version = await getVersion();
  const cfg = await invoke<{ file: string }>('test_config');
  out.bytes = Array.from(await readFile(cfg.file)).length;
  out.text = await readTextFile(cfg.file);
  const seen: number[] = [];
  const unlisten = await listen<{ i: number }>('test://tick', (e) => seen.push(e.payload.i));
  // A registration cancelled before it resolved never delivers.
  const late: number[] = [];
  cancellable(listen<{ i: number }>('test://tick', (e) => late.push(e.payload.i))).cancel();
  await invoke('test_emit', { count: 5 });
  await new Promise((r) => setTimeout(r, 300));
  unlisten();
  unlisten();
  out.events = seen;
  out.late = late.length;
  try {
    await exit(0);
  } catch (e) {
    out.exit = String(e);
  }
  out.relaunchIsFunction = typeof relaunch === 'function';
  return out;
}
