#!/usr/bin/env bash
# Sets up, builds both targets and runs every test (unit and end-to-end) under wine64.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/build.sh"

BUILD="$ROOT/build/x86_64"
export WINEPREFIX="$BUILD/wineprefix"
# The server must not outlive the run: it would hold the caller's pipes.
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$BUILD" --output-on-failure "$@"
