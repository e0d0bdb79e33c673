#!/usr/bin/env bash
# Times saving and loading a key-value repository of KEYS keys (default 100000) against a
# plain Expat parse of the same unmasked document, in one run under wine64, and prints the
# ratios and the memory figures. Usage: bench/bench_repository.sh [KEYS] [ROUNDS]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
if [ ! -f "$BUILD/build.ninja" ]; then
    "$ROOT/scripts/build.sh" >/dev/null
fi
cmake --build "$BUILD" --target bench_repository >/dev/null
export WINEPREFIX="$BUILD/wineprefix"
OUT="$(mktemp)"
trap 'rm -f "$OUT"; /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
# Output through a file: Wine's helper processes would hold a pipe open.
"$ROOT/scripts/wine-run.sh" "$BUILD/bin/bench_repository.exe" "${1:-100000}" "${2:-3}" >"$OUT" 2>&1 </dev/null
tr -d '\r' <"$OUT"
