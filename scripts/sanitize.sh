#!/usr/bin/env bash
# The native suite under AddressSanitizer and UndefinedBehaviorSanitizer, in its own build tree
# (build-asan/), with Xvfb and a JACK dummy server running. Any further arguments go to ctest,
# e.g. `scripts/sanitize.sh -R AudioCommands`. Not part of `make test` (it takes several times as
# long); run it by hand after changes to threads, buffers or lifetimes.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f web/dist/index.html ] && [ -f web/package.json ]; then
  (cd web && npm run --silent build)
fi
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-asan --parallel "$(nproc)"

# GTK, WebKitGTK, GLib, fontconfig and the JACK and ALSA libraries keep process-lifetime
# allocations that LeakSanitizer reports; our own code gets no suppression.
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize-leaks.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scripts/with-services.sh ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 900 "$@"
