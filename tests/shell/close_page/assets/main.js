// A page that asks before it is left, once the user has touched it, and whose thread is busy most
// of the time (as a page drawing four decks is): the question must not depend on how soon the page
// answers.
const shell = window.__MORVA_SHELL__;
addEventListener('beforeunload', (e) => {
  e.preventDefault();
  e.returnValue = '';
});
addEventListener('pointerdown', () => shell.invoke('test_touched', {}));
setInterval(() => {
  const until = performance.now() + 120;
  while (performance.now() < until);
}, 10);
shell.invoke('test_ready', {});
