#!/usr/bin/env bash
# The engine's tests under ThreadSanitizer: the render graph and the host (worker, telemetry, jobs)
# once, then the JACK tests several rounds: a stream that a dead server's client can still call,
# and process-wide state that exit tears down under a running thread, show up here.
# Too slow for every CI run; run it by hand after touching the device layer's JACK backend or the
# host's stream lifetime. Usage: scripts/tsan.sh [rounds] (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds="${1:-5}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan --parallel "${TSAN_JOBS:-4}" --target audio_tests audio_host_tests audio_io_system_tests \
  audio_host_jack_tests
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
build-tsan/tests/audio/audio_tests --gtest_brief=1
build-tsan/tests/audio-host/audio_host_tests --gtest_brief=1
for ((i = 1; i <= rounds; ++i)); do
  echo "tsan: round $i of $rounds"
  build-tsan/tests/audio-io/audio_io_system_tests --gtest_brief=1
  build-tsan/tests/audio-host/audio_host_jack_tests --gtest_brief=1
done
echo "tsan: $rounds rounds clean"
