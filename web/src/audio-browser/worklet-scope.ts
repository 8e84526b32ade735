// What the processors use of the audio worklet's global scope, so that their modules also load
// outside it (the page's tests, the Node benchmark): the processor base class, registration, the
// scope's sample rate and clock.

/** The part of a processor's message port the processors use. */
export interface PortLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent) => void) | null;
}

interface WorkletScope {
  AudioWorkletProcessor?: new () => { readonly port: PortLike };
  registerProcessor?: (name: string, processor: unknown) => void;
  sampleRate?: number;
  currentFrame?: number;
  currentTime?: number;
}

const scope = globalThis as unknown as WorkletScope;

/** A port that goes nowhere, for processors built outside a worklet. */
class DetachedPort implements PortLike {
  onmessage: ((event: MessageEvent) => void) | null = null;
  postMessage(): void {}
}

/** The scope's processor base class, or a stand-in with a detached port. */
export const ProcessorBase: new () => { readonly port: PortLike } =
  scope.AudioWorkletProcessor ??
  class {
    readonly port: PortLike = new DetachedPort();
  };

/** Registers the processor where the scope offers registration and the base class. */
export function registerWhereAvailable(name: string, processor: unknown): void {
  if (typeof scope.registerProcessor === 'function' && typeof scope.AudioWorkletProcessor === 'function') {
    scope.registerProcessor(name, processor);
  }
}

/** The scope's sample rate, or `fallback` outside a worklet. */
export function scopeSampleRate(fallback = 48000): number {
  return typeof scope.sampleRate === 'number' ? scope.sampleRate : fallback;
}

/** The context time of the next rendering quantum's first sample, or null without a clock. */
export function scopeTime(sampleRate: number): number | null {
  if (typeof scope.currentFrame === 'number') return scope.currentFrame / sampleRate;
  if (typeof scope.currentTime === 'number') return scope.currentTime;
  return null;
}
