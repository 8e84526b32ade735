// Application information ("app" plugin).
import { invokePlugin } from './core';

export function getVersion(): Promise<string> {
  return invokePlugin<string>('app', 'version');
}

export function getName(): Promise<string> {
  return invokePlugin<string>('app', 'name');
}

export function getIdentifier(): Promise<string> {
  return invokePlugin<string>('app', 'identifier');
}

/** The version of the shell framework itself. */
export function getShellVersion(): Promise<string> {
  return invokePlugin<string>('app', 'shell_version');
}

export function getBundleType(): Promise<string | null> {
  return invokePlugin<string | null>('app', 'bundle_type');
}
