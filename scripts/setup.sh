#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test Tidewell, and fetches the
# source packages of the libraries we build ourselves. Quick when all is there.
set -euo pipefail

DEPS_DIR="${TIDEWELL_DEPS_DIR:-/opt/tidewell-deps}"
PACKAGES=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev wine64 7zip
          libboost-dev python3-pyftpdlib cmake ninja-build googletest dpkg-dev unzip util-linux
          zip osslsigncode openssl python3-pefile nlohmann-json3-dev
          python3-asn1crypto python3-cryptography python3-tqdm sqlite3 clickhouse-server zookeeper time
          nginx squid curl)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# 32-bit Wine cannot run on these machines and breaks the 64-bit loader once present.
if dpkg-query -W -f='${Status}' wine32 2>/dev/null | grep -q 'install ok installed'; then
    echo "setup: wine32 is installed; remove it (apt-get remove wine32), it breaks wine64" >&2
    exit 1
fi

APT_UPDATED=0
apt_update() { [ "$APT_UPDATED" = 1 ] || { as_root apt-get update -qq; APT_UPDATED=1; }; }

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Source packages: Expat, zlib (minizip) and 7-Zip (the LZMA SDK's C decoder).
if [ ! -f "$DEPS_DIR/src/.complete" ]; then
    echo "setup: fetching source packages into $DEPS_DIR/src"
    SRC_LIST=/etc/apt/sources.list.d/tidewell-deb-src.sources
    if [ ! -f "$SRC_LIST" ]; then
        if [ -f /etc/apt/sources.list.d/debian.sources ]; then
            sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$SRC_LIST" >/dev/null
        else
            grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | as_root tee /etc/apt/sources.list.d/tidewell-deb-src.list >/dev/null
        fi
        APT_UPDATED=0
    fi
    apt_update
    as_root mkdir -p "$DEPS_DIR/src"
    as_root chown "$(id -u):$(id -g)" "$DEPS_DIR/src"
    cd "$DEPS_DIR/src"
    rm -rf ./*
    # A mirror may lack one version's files: try each published version until one comes.
    for pkg in expat zlib 7zip; do
        got=0
        for ver in "" $(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
            if apt-get source -qq "$pkg${ver:+=$ver}" >/dev/null 2>&1; then got=1; break; fi
        done
        [ "$got" = 1 ] || { echo "setup: could not fetch the source package $pkg" >&2; exit 1; }
    done
    cd - >/dev/null
    for pattern in 'expat-*/expat/lib/xmlparse.c' 'zlib-*/contrib/minizip/zip.c' '7zip-*/C/7zDec.c'; do
        compgen -G "$DEPS_DIR/src/$pattern" >/dev/null || { echo "setup: $pattern missing after apt-get source" >&2; exit 1; }
    done
    touch "$DEPS_DIR/src/.complete"
fi
echo "setup: ready (sources in $DEPS_DIR/src)"
