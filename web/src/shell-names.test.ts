// The shell client holds no names of its own: it finds the page global and listens for dropped
// files under the names the application configures.
import { afterEach, describe, expect, it } from 'vitest';
import { configureShell, isDesktop, type ShellGlobal } from '@morva/shell/core';
import { onOneWayError } from '@morva/shell/event';
import { onDragDropEvent } from '@morva/shell/webview';
import { SHELL_NAMES } from './shell-names';

const page = window as unknown as Record<string, unknown>;

afterEach(() => {
  delete page.__OTHER_SHELL__;
  delete page[SHELL_NAMES.global];
  configureShell(SHELL_NAMES);
});

describe('shell names', () => {
  it('the client reaches the shell only under the configured global and drop event', async () => {
    const listened: string[] = [];
    const other: Partial<ShellGlobal> = {
      listen: (event) => {
        listened.push(event);
        return 1;
      },
      unlisten: () => {},
    };
    page[SHELL_NAMES.global] = {};
    configureShell({ global: '__OTHER_SHELL__', dragDropEvent: 'other://drop', oneWayErrorEvent: 'other://one-way-error' });
    expect(isDesktop()).toBe(false); // Morva's global is no longer the one the client looks for
    page.__OTHER_SHELL__ = other;
    expect(isDesktop()).toBe(true);
    const unlisten = await onDragDropEvent(() => {});
    unlisten();
    (await onOneWayError(() => {}))();
    expect(listened).toEqual(['other://drop', 'other://one-way-error']);
  });
});
