#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's prefix (WINEPREFIX).
# The wineserver and Wine's own service processes inherit the standard handles of the
# first program of a prefix; started from a pipe (ctest, ninja, $(...)) they would keep
# that pipe open. So the server is started first, detached, under a lock.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the project}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

mkdir -p "$(dirname "$WINEPREFIX")"
(
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 9>&- || true
    fi
    "$WINESERVER" -p </dev/null >/dev/null 2>&1 9>&- || true
    "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.lock"
exec "$WINE64" "$@"
