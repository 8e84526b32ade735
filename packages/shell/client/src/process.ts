// Process control ("process" plugin). Only relaunching is granted to the interface.
import { invokePlugin } from './core';

/** Starts the application anew; the current page ends with it. */
export async function relaunch(): Promise<void> {
  await invokePlugin<null>('process', 'restart');
}

/** Refused by the shell's permissions; kept so that callers get the permission error. */
export async function exit(code = 0): Promise<void> {
  await invokePlugin<null>('process', 'exit', { code });
}
