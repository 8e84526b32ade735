#!/usr/bin/env bash
# Builds the DSP core's WebAssembly module, the web interface (which embeds it) and then the
# native tree into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-wasm.sh
if [ -f web/package.json ]; then
  (cd web && npm run --silent build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
