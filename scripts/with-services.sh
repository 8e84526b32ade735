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
  # Xvfb writes the display's number to -displayfd once it takes connections; its socket file
  # appears before that, and a test that connects in between finds no display.
  ready=$(mktemp)
  Xvfb "$display" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 400); do [ -s "$ready" ] && break; sleep 0.05; done
  [ -s "$ready" ] || echo "with-services: Xvfb did not take connections within 20 s" >&2
  rm -f "$ready"
  export DISPLAY="$display"
fi

# JACK keeps a registry of its servers in shared memory with room for eight; a server that was
# killed (a crash test, an ended session) keeps its slot and its segments until the registry is
# cleared, so with no server running at all the leftovers go before ours starts.
if command -v jackd >/dev/null 2>&1 && ! pgrep -x jackd >/dev/null 2>&1; then
  rm -f /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_* 2>/dev/null || true
fi

# The server has a name of its own: JACK names a client's socket as it names a server's, so a
# test's client called "default" (on a server of its own) would unlink the socket of a server
# called "default", and every later client of it would find no server.
export JACK_DEFAULT_SERVER="${JACK_DEFAULT_SERVER:-morva-tests}"
if command -v jackd >/dev/null 2>&1 && ! { command -v jack_lsp >/dev/null && jack_lsp >/dev/null 2>&1; }; then
  export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
  jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 -C 2 -P 2 >"/tmp/$JACK_DEFAULT_SERVER-jackd.log" 2>&1 &
  pids+=($!)
  # A loaded machine may take several seconds to bring the server up.
  for _ in $(seq 1 400); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
  jack_lsp >/dev/null 2>&1 || echo "with-services: the JACK dummy server did not answer within 20 s" >&2
fi

# The desktop tests fail, rather than skip, when what was promised here is missing.
export MORVA_TEST_SERVICES=1
"$@"
