#!/usr/bin/env bash
# Builds the WebAssembly module of the DSP core into build/wasm/sonalith.wasm with Debian's
# emscripten (its cache lives in the build folder, so the system stays untouched).
set -euo pipefail
cd "$(dirname "$0")/.."
export EM_CACHE="$PWD/build/wasm/em-cache"
# Debian freezes its shared cache; ours is private and filled on the first build.
export EM_FROZEN_CACHE=""
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
# Seed it with links to Debian's prebuilt system libraries, so a fresh build does not compile the
# C library; anything missing is built into our cache.
if [ ! -f "$EM_CACHE/sysroot_install.stamp" ]; then
  mkdir -p "$EM_CACHE"
  cp -rs /usr/share/emscripten/cache/. "$EM_CACHE/"
  rm -f "$EM_CACHE/cache.lock"
fi
if [ ! -f build/wasm/build.ninja ]; then
  emcmake cmake -S packages/dsp/wasm -B build/wasm -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build/wasm
