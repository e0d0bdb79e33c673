#!/usr/bin/env bash
# Sets up, builds, and runs Tidewell.exe under wine64 in a scratch folder.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/build.sh"

BUILD="$ROOT/build/x86_64"
export WINEPREFIX="$BUILD/wineprefix"
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
RUN_DIR="$BUILD/demo-run"
rm -rf "$RUN_DIR" && mkdir -p "$RUN_DIR"
cp "$BUILD/bin/Tidewell.exe" "$RUN_DIR/"
cd "$RUN_DIR"
"$ROOT/scripts/wine-run.sh" "$BUILD/bin/RunExit.exe" Tidewell.exe -DIRECTCLOSE "$@" > run.out 2>&1 || true
tr -d '\r' < run.out
echo "demo: work folder and log are in $RUN_DIR"
