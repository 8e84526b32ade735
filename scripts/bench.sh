#!/usr/bin/env bash
# Builds and runs the benchmarks (with their public references) and prints the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
# The interface's test build (over the DSP module), which the MIDI page benchmark's program embeds.
scripts/build-wasm.sh
(cd web && npm run --silent build:test)
# The sync benchmark's page, which its build of the program embeds.
(cd web && npm run --silent build:bench-sync)
# The frame benchmark's two pages for the real shell, which its builds of the program embed.
(cd web && npm run --silent build:bench-frame)
# The references the benchmarks run beside ours: the Web Audio renderer (npm, pinned by its lock file).
npm ci --prefix bench/audio/node --no-audit --no-fund
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVA_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --parallel "$(nproc)"
for b in build-bench/bench/*_bench; do
  [ -x "$b" ] && "$b"
done
# The track analysis beside aubio, bpm-tools and essentia.js, native and WebAssembly.
scripts/build-wasm.sh
(cd web && ANALYSIS_CLI="$PWD/../build-bench/bench/analysis_cli" npm run --silent bench:analysis)
# The interface's views and library in Chromium and Node, each beside its reference.
(cd web && npm run --silent bench:waveform && npm run --silent bench:library && npm run --silent bench:library-listing)
# The browser audio path (WebAudioBackend and its worklets) beside signalsmith-stretch and the native figure.
(cd web && npm run --silent bench:webaudio)
# Start to first frame in Chromium and in the real shell, and the cost per snapshot of the frame.
(cd web && npm run --silent bench:frame)
