// A page that asks before it is left, once the user has touched it (WebKit shows the confirm only
// for a page the user interacted with).
const shell = window.__MORVA_SHELL__;
addEventListener('beforeunload', (e) => {
  e.preventDefault();
  e.returnValue = '';
});
addEventListener('pointerdown', () => shell.invoke('test_touched', {}));
shell.invoke('test_ready', {});
