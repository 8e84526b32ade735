// Reports the drag-and-drop events the shell delivers, once the drop arrives.
const shell = window.__MORVA_SHELL__;
const events = [];
shell.listen('morva://drag-drop', (e) => {
  events.push(e.payload);
  if (e.payload.type === 'drop') shell.invoke('test_report', { events });
});
shell.invoke('test_ready', {});
