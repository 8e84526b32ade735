#!/usr/bin/env bash
# Runs a command with the services the tests need: an X display (Xvfb) when none is set, and a
# JACK server on its clock-driven dummy device (no sound card needed). Both stop when it ends.
#   scripts/with-services.sh ctest --test-dir build
set -euo pipefail

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null 2>&1; then
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
  done
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
  export DISPLAY="$display"
fi

# JACK keeps a registry of its servers in shared memory with room for eight; a server that was
# killed (a crash test, an ended session) keeps its slot and its segments until the registry is
# cleared, so with no server running at all the leftovers go before ours starts.
if command -v jackd >/dev/null 2>&1 && ! pgrep -x jackd >/dev/null 2>&1; then
  rm -f /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_* 2>/dev/null || true
fi

if command -v jackd >/dev/null 2>&1 && ! { command -v jack_lsp >/dev/null && jack_lsp >/dev/null 2>&1; }; then
  export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
  jackd --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2 >/tmp/morva-jackd.log 2>&1 &
  pids+=($!)
  export MORVA_TEST_JACKD_PID=$!
  # A loaded machine may take several seconds to bring the server up.
  for _ in $(seq 1 400); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
  jack_lsp >/dev/null 2>&1 || echo "with-services: the JACK dummy server did not answer within 20 s" >&2
fi

"$@"
