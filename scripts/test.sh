#!/usr/bin/env bash
# Runs every test: the native CTest suite and, when the web interface exists, its unit and
# browser suites, with Xvfb and a JACK dummy server running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/with-services.sh bash -c '
  set -euo pipefail
  ctest --test-dir build --output-on-failure --parallel "$(nproc)"
  if [ -f web/package.json ]; then
    (cd web && npm run --silent test && npm run --silent test:browser)
  fi
'
