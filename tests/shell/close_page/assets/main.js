// A page that asks before it is left, once the user has touched it (WebKit shows the confirm only
// for a page the user interacted with).
const shell = window.__MORVA_SHELL__;
let asks = 0;
addEventListener('beforeunload', (e) => {
  asks += 1;
  shell.invoke('test_asked', { asks });
  e.preventDefault();
  e.returnValue = '';
});
addEventListener('pointerdown', () => shell.invoke('test_touched', {}), { once: true });
shell.invoke('test_ready', {});
