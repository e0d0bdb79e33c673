#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test Tidewell, and fetches the
# source packages of the libraries we build ourselves. Quick when all is there.
set -euo pipefail

DEPS_DIR="${TIDEWELL_DEPS_DIR:-/opt/tidewell-deps}"
PACKAGES=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix libz-mingw-w64-dev wine64 7zip
          libboost-dev python3-pyftpdlib cmake ninja-build googletest dpkg-dev unzip util-linux
          zip osslsigncode openssl python3-pefile nlohmann-json3-dev
          python3-asn1crypto python3-cryptography python3-tqdm sqlite3 clickhouse-server zookeeper time
          nginx squid curl locales python3-watchdog python3-flask python3-waitress
          chromium chromium-driver python3-selenium)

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

# Source packages of the libraries we build ourselves: Expat, zlib (minizip), 7-Zip (the LZMA
# SDK's C decoder) and curl (libcurl). A marker file says a set is whole; `.complete` covers the
# first three as it did before curl came, so a machine set up then fetches curl alone.
SRC_DIR="$DEPS_DIR/src"
deb_src_ready=0
fetch_sources() {  # MARKER PACKAGE=PATTERN...
    local marker="$1" spec pkg ver got
    shift
    [ -f "$SRC_DIR/$marker" ] && return 0
    if [ "$deb_src_ready" = 0 ]; then
        local src_list=/etc/apt/sources.list.d/tidewell-deb-src.sources
        if [ ! -f "$src_list" ]; then
            if [ -f /etc/apt/sources.list.d/debian.sources ]; then
                sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$src_list" >/dev/null
            else
                grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | as_root tee /etc/apt/sources.list.d/tidewell-deb-src.list >/dev/null
            fi
            APT_UPDATED=0
        fi
        apt_update
        deb_src_ready=1
    fi
    echo "setup: fetching ${*%%=*} into $SRC_DIR"
    (
        cd "$SRC_DIR"
        for spec in "$@"; do
            pkg="${spec%%=*}"
            # What an interrupted fetch left of this package only; the other packages stay.
            rm -rf -- "$pkg"-* "$pkg"_*
            # A mirror may lack one version's files: try each published version until one comes.
            got=0
            for ver in "" $(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
                if apt-get source -qq "$pkg${ver:+=$ver}" >/dev/null 2>&1; then got=1; break; fi
            done
            [ "$got" = 1 ] || { echo "setup: could not fetch the source package $pkg" >&2; exit 1; }
            compgen -G "${spec#*=}" >/dev/null || { echo "setup: ${spec#*=} missing after apt-get source" >&2; exit 1; }
        done
    )
    touch "$SRC_DIR/$marker"
}

if [ ! -f "$SRC_DIR/.complete" ] || [ ! -f "$SRC_DIR/.complete-curl" ]; then
    if [ ! -d "$SRC_DIR" ]; then
        as_root mkdir -p "$SRC_DIR"
        as_root chown "$(id -u):$(id -g)" "$SRC_DIR"
    fi
    # Builds in other worktrees run this script too: one fetch at a time.
    exec 9>"$SRC_DIR/.lock"
    flock 9
    fetch_sources .complete 'expat=expat-*/expat/lib/xmlparse.c' 'zlib=zlib-*/contrib/minizip/zip.c' \
        '7zip=7zip-*/C/7zDec.c'
    fetch_sources .complete-curl 'curl=curl-*/lib/easy.c'
    exec 9>&-
fi
echo "setup: ready (sources in $DEPS_DIR/src)"
