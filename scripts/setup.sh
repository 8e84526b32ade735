#!/usr/bin/env bash
# Installs, idempotently, everything the build, the application and the tests need on Debian 12:
# the Debian packages below (skipping those dpkg reports installed) and the web interface's Node
# packages from its lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain and native tests
  build-essential cmake ninja-build pkg-config git procps
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  # window, webview and a display for tests
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth libxtst-dev python3
  # decodeAudioData in the webview decodes through GStreamer: every listed audio extension
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # audio and MIDI devices; the JACK dummy server for tests
  portaudio19-dev libasound2-dev libjack-jackd2-dev librtmidi-dev jackd2
  # decoding and tags
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libtag1-dev
  # tag fixtures of the library tests (metaflac)
  flac
  # band-limited resampling to the engine rate
  libsoxr-dev
  # JSON, crypto, updates, compressed assets
  nlohmann-json3-dev libssl-dev libsodium-dev minisign libcurl4-openssl-dev libbrotli-dev openssl
  # the DSP core's WebAssembly build
  emscripten
  # browser tests of the interface
  chromium
  # references for benchmarks and test fixtures (never linked into the product)
  librubberband-dev libsoundtouch-dev libfftw3-dev sox ffmpeg sqlite3 sqlcipher rsync
  # test volumes: an exFAT image on a loop device
  exfatprogs exfat-fuse
  # the analysis benchmark's rendered set and references
  aubio-tools bpm-tools fluidsynth fluid-soundfont-gm
)
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages (the interface's, and SQLCipher's pinned amalgamation for the native build), each
# only when its lock file changed since the last install.
for dir in web third_party/sqlcipher; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp="$dir/node_modules/.morva-lock"
    if ! cmp -s "$dir/package-lock.json" "$stamp" 2>/dev/null; then
      (cd "$dir" && npm ci --no-audit --no-fund)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
