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
  // One-way commands and those answered through a message's reply go to the handlers of the
  // application's names; one-way commands fail under its event.
  results.handlers = ['morvaOneWay', 'otherOneWay', 'morvaReply', 'otherReply'].filter(
    (n) => window.webkit.messageHandlers[n] !== undefined,
  );
  results.bytes = new Uint8Array(await shell.invokeBytes('test_binary', {})).length;
  const failed = new Promise((resolve) => shell.listen('otherapp://one-way-error', (e) => resolve(e.payload.command)));
  shell.send('no_such_command', {});
  results.oneWayError = await failed;
} catch (e) {
  results.error = String(e);
}
await shell.invoke('test_report', results);
