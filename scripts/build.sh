#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh) and builds both targets:
#   build/x86_64  the build the tests run under wine64 (with the tests)
#   build/i686    the shipped 32-bit tool (built and linked, never run here)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
"$ROOT/scripts/setup.sh"

JOBS="${JOBS:-$(nproc)}"
configure_and_build() {
    local arch="$1" tests="$2" dir="$ROOT/build/$1"
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-$arch.cmake" -DTIDEWELL_TESTS="$tests" >/dev/null
    fi
    echo "build: $arch"
    cmake --build "$dir" -j "$JOBS" | sed -E '/^\[[0-9]+\/[0-9]+\] (Building|Linking)/d'
}
configure_and_build x86_64 ON
configure_and_build i686 OFF
echo "build: done (build/x86_64/bin/Tidewell.exe, build/i686/bin/Tidewell.exe)"
