#!/usr/bin/env bash
# Builds the DSP core's WebAssembly module, the web interface (which embeds it; the product's and
# a test build) and then the native tree into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-wasm.sh
if [ -f web/package.json ]; then
  # The product's interface, and the test build (config/.env.test: the ping goes to the page's
  # own loopback server) that the browser and desktop tests use.
  (cd web && npm run --silent build && npm run --silent build:test)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
