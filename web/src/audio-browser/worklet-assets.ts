// The assets of the browser audio path, as the bundler names them: the three processor modules
// (each bundled on its own) and the vocoders' WebAssembly module.
import keylockUrl from './keylock-processor.ts?worker&url';
import shimmerUrl from './shimmer-processor.ts?worker&url';
import stutterUrl from './stutter-processor.ts?worker&url';

export const WORKLET_MODULES = { keylock: keylockUrl, stutter: stutterUrl, shimmer: shimmerUrl } as const;

export const VOCODER_MODULE_URL = new URL('../../../build/wasm/sonalith-vocoder.wasm', import.meta.url);
