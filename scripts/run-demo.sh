#!/usr/bin/env bash
# Sets up, builds, packs the demo payload (tools/demo-payload) behind Tidewell.exe and runs
# the packed tool under wine64 in a scratch folder, then lists the result archive.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/build.sh"

BUILD="$ROOT/build/x86_64"
export WINEPREFIX="$BUILD/wineprefix"
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
RUN_DIR="$BUILD/demo-run"
rm -rf "$RUN_DIR" && mkdir -p "$RUN_DIR"

/usr/bin/python3 "$ROOT/tools/packer/tidewell-pack" --stub "$BUILD/bin/Tidewell.exe" \
    --payload "$ROOT/tools/demo-payload" --output "$RUN_DIR/Tidewell.exe"
cd "$RUN_DIR"
RUNEXIT_CMDLINE=".\\Tidewell.exe -DIRECTCLOSE $*" \
    "$ROOT/scripts/wine-run.sh" "$BUILD/bin/RunExit.exe" Tidewell.exe > run.out 2>&1 || true
tr -d '\r' < run.out
echo
echo "demo: work folder: $RUN_DIR/QuillVaren WrenfieldSafeguard"
for zip in "$RUN_DIR/QuillVaren WrenfieldSafeguard/Output/"*.zip; do
    [ -f "$zip" ] && unzip -l "$zip"
done
