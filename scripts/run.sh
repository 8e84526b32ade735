#!/usr/bin/env bash
# Opens the application from the build tree (`make run` builds it first).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/src/morva ]; then
  echo "morva: build/src/morva is missing: run scripts/build.sh first" >&2
  exit 1
fi
exec build/src/morva
