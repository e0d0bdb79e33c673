#!/usr/bin/env bash
# Sets up, builds, assembles the demo payload (tools/demo-payload plus the stand-in programs the
# build made), packs it behind Tidewell.exe and runs the packed tool under wine64 in a scratch
# folder; then shows the console, the exit code with its meaning, the archive and its copy.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/build.sh"

BUILD="$ROOT/build/x86_64"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
RUN_DIR="$BUILD/demo-run"
PAYLOAD="$BUILD/demo-payload"
rm -rf "$RUN_DIR" && mkdir -p "$RUN_DIR"

/usr/bin/python3 "$ROOT/scripts/assemble-demo-payload.py" "$BUILD/bin" "$PAYLOAD"
/usr/bin/python3 "$ROOT/tools/packer/tidewell-pack" --stub "$BUILD/bin/Tidewell.exe" \
    --payload "$PAYLOAD" --output "$RUN_DIR/Tidewell.exe" | sed 's/^/pack: /'

echo
echo "demo: running $RUN_DIR/Tidewell.exe -DIRECTCLOSE $*"
echo "------------------------------------------------------------------------"
cd "$RUN_DIR"
RUNEXIT_CMDLINE=".\\Tidewell.exe -DIRECTCLOSE $*" \
    "$ROOT/scripts/wine-run.sh" "$BUILD/bin/RunExit.exe" Tidewell.exe > run.out 2>&1 || true
tr -d '\r' < run.out | grep -v '^EXITCODE='
echo "------------------------------------------------------------------------"

code="$(tr -d '\r' < run.out | sed -n 's/^EXITCODE=//p' | tail -1)"
case "${code:-none}" in
    0x00000000) meaning="success" ;;
    0x00000001) meaning="success; a plug-in asked for a reboot" ;;
    0x80000000) meaning="ended early (usage or FINGERPRINT)" ;;
    0x8001*) meaning="initialization failed" ;;
    0x8002*) meaning="an FTP step failed" ;;
    0x8003*) meaning="archive, copy or folder collector failure" ;;
    0x8004*) meaning="a tool ended with a failure" ;;
    0x8005*) meaning="a tool could not be started" ;;
    0x8006*) meaning="critical failure: the plug-in run stopped" ;;
    *) meaning="unknown" ;;
esac
echo "demo: exit code ${code:-none} ($meaning)"
WORK="$RUN_DIR/QuillVaren WrenfieldSafeguard"
echo "demo: log $WORK/Tidewell.log"
for zip in "$WORK/Output/"*.zip; do
    [ -f "$zip" ] || { echo "demo: no archive in $WORK/Output"; continue; }
    echo "demo: archive $zip"
    unzip -l "$zip" | sed 's/^/  /'
done
if [ -d "$RUN_DIR/reports" ] || [ -d "$RUN_DIR/Reports" ]; then
    echo "demo: copy delivered to:"
    ls -l "$RUN_DIR"/[Rr]eports | sed 's/^/  /'
else
    echo "demo: no copy was delivered (see the console above)"
fi
