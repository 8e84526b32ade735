// Runs in the real webview under names the test chose for its application: the bridge must
// be reachable under those names only, with a body large enough to cross in parts.
const shell = window.__OTHER_SHELL__;
const results = {
  origin: location.origin,
  defaultGlobal: typeof window.__MORVA_SHELL__,
};
try {
  const text = 'p'.repeat(3 << 20);
  const echoed = await shell.invoke('test_echo', { text });
  results.parts = echoed.text === text;
  results.channel = Object.keys(shell.channel(() => {}));
} catch (e) {
  results.error = String(e);
}
await shell.invoke('test_report', results);
