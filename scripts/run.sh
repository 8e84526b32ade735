#!/usr/bin/env bash
# Opens the application once it exists; until then the build is all there is to run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/src/morva ]; then
  exec build/src/morva
fi
echo "morva: everything is built, but there is no application window to open yet (the desktop shell is still to come)."
