// Queries of the current webview and the files dropped onto its window from outside.
import { invokePlugin, shellNames } from './core';
import { listen, type UnlistenFn } from './event';

export interface DragDropPayload {
  type: 'enter' | 'over' | 'leave' | 'drop';
  /** Native paths of the dragged files ("enter" and "drop"). */
  paths?: string[];
  /** Pointer position in physical pixels of the window's content ("enter", "over", "drop"). */
  position?: { x: number; y: number };
}

/** Files dragged onto the window, under the application's drag-drop event. */
export function onDragDropEvent(handler: (e: { payload: DragDropPayload }) => void): Promise<UnlistenFn> {
  return listen<DragDropPayload>(shellNames().dragDropEvent, (e) => handler({ payload: e.payload }));
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export function webviewSize(): Promise<PhysicalSize> {
  return invokePlugin<PhysicalSize>('webview', 'webview_size', { label: 'main' });
}

export function webviewPosition(): Promise<PhysicalPosition> {
  return invokePlugin<PhysicalPosition>('webview', 'webview_position', { label: 'main' });
}

export function scaleFactor(): Promise<number> {
  return invokePlugin<number>('window', 'scale_factor', { label: 'main' });
}

export function innerSize(): Promise<PhysicalSize> {
  return invokePlugin<PhysicalSize>('window', 'inner_size', { label: 'main' });
}

export function title(): Promise<string> {
  return invokePlugin<string>('window', 'title', { label: 'main' });
}
