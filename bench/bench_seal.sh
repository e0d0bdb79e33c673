#!/usr/bin/env bash
# Seals a deterministic file of MB megabytes (default 300, incompressible like a zip, kept in
# build/x86_64/bench-data) for two RSA recipients with the run's sealing code under wine64
# (SealFile.exe) and, in the same run, with native `openssl cms -encrypt -aes256 -binary
# -outform DER`; best of RUNS (default 3) each. Prints both times, their ratio (target: at most
# 1.5x), the tool's peak working set for the big file and for a 1 MB file (memory should not
# grow with the archive) beside openssl's, the bare cipher's time (openssl enc) for scale, and
# checks that openssl opens the tool's envelope to the same bytes.
# Usage: bench/bench_seal.sh [MB]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
MB="${1:-300}"
RUNS="${RUNS:-3}"
DATA="$BUILD/bench-data/seal-$MB.bin"
WORK="$BUILD/bench-work-seal"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
SEAL="$BUILD/bin/SealFile.exe"

[ -x "$SEAL" ] || { echo "bench: build first (scripts/build.sh)" >&2; exit 1; }
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT
rm -rf "$WORK" && mkdir -p "$WORK" "$(dirname "$DATA")"

if [ ! -f "$DATA" ] || [ "$(stat -c %s "$DATA")" != $((MB << 20)) ]; then
    echo "bench: writing $MB MB of pseudo-random bytes to $DATA (kept for later runs)"
    # openssl ends on the closed pipe once head has enough.
    (set +o pipefail; openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 0 \
        -in /dev/zero 2>/dev/null | head -c $((MB << 20)) >"$DATA")
fi
head -c $((1 << 20)) "$DATA" >"$WORK/small.bin"
for n in 1 2; do
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/r$n.key" -out "$WORK/r$n.pem" \
        -subj "/CN=bench recipient $n" -days 1 2>/dev/null
done

# Warm the prefix and the page cache so neither side pays for the first read.
"$ROOT/scripts/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1
cat "$DATA" >/dev/null

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
is_less() { awk "BEGIN { exit !($1 < $2) }"; }
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
# Runs a command with its output in $WORK/cmd.out; sets WALL (seconds).
measure() {
    local t0
    t0=$(date +%s.%N)
    "$@" </dev/null >"$WORK/cmd.out" 2>&1 || { cat "$WORK/cmd.out" >&2; exit 1; }
    WALL=$(calc "$(date +%s.%N) - $t0")
}
seal() {
    measure "$ROOT/scripts/wine-run.sh" "$SEAL" "$(winpath "$1")" "$(winpath "$2")" \
        "$(winpath "$WORK/r1.pem")" "$(winpath "$WORK/r2.pem")"
    grep -q '^result=0x00000000' "$WORK/cmd.out" || { cat "$WORK/cmd.out" >&2; exit 1; }
    PEAK=$(sed -n 's/^peak_working_set=//p' "$WORK/cmd.out" | tr -d '\r')
    INSIDE=$(sed -n 's/^seconds=//p' "$WORK/cmd.out" | tr -d '\r')
}
native() {
    /usr/bin/time -f '%M' -o "$WORK/native.rss" openssl cms -encrypt -aes256 -binary -outform DER -in "$DATA" \
        -out "$WORK/native.p7m" "$WORK/r1.pem" "$WORK/r2.pem"
}
# For scale: the bare cipher over the same bytes, no envelope.
cipher_only() {
    openssl enc -aes-256-cbc -K "$(printf '%064d' 0)" -iv "$(printf '%032d' 0)" -in "$DATA" -out "$WORK/enc.bin"
}

best_tool="" best_native="" best_inside="" best_enc="" ratios=""
for round in $(seq 1 "$RUNS"); do
    seal "$DATA" "$WORK/tool.p7m"; tool=$WALL; peak=$PEAK
    if [ -z "$best_inside" ] || is_less "$INSIDE" "$best_inside"; then best_inside=$INSIDE; fi
    measure native; nat=$WALL; native_rss=$(cat "$WORK/native.rss")
    measure cipher_only; enc=$WALL
    if [ -z "$best_enc" ] || is_less "$enc" "$best_enc"; then best_enc=$enc; fi
    if [ -z "$best_tool" ] || is_less "$tool" "$best_tool"; then best_tool=$tool; fi
    if [ -z "$best_native" ] || is_less "$nat" "$best_native"; then best_native=$nat; fi
    ratios="$ratios $(printf '%.2f' "$(calc "$tool / $nat")")x"
    printf 'round %d: SealFile.exe %.2f s, openssl cms %.2f s\n' "$round" "$tool" "$nat"
done
seal "$WORK/small.bin" "$WORK/small.p7m"; small_peak=$PEAK

openssl cms -decrypt -inform DER -binary -in "$WORK/tool.p7m" -recip "$WORK/r2.pem" -inkey "$WORK/r2.key" \
    -out "$WORK/opened.bin"
cmp -s "$WORK/opened.bin" "$DATA" || { echo "bench: the tool's envelope does not open to the input" >&2; exit 1; }

echo
printf '%-46s %s MB, 2 recipients (RSA 2048), AES-256-CBC\n' "input" "$MB"
printf '%-46s best %.2f s (sealing alone %.2f s)\n' "SealFile.exe under wine64, process wall" "$best_tool" "$best_inside"
printf '%-46s best %.2f s\n' "native openssl cms -encrypt -aes256" "$best_native"
printf '%-46s %.2fx (rounds:%s)  (target: at most 1.50x)\n' "ratio SealFile.exe / openssl, best/best" \
    "$(calc "$best_tool / $best_native")" "$ratios"
printf '%-46s best %.2f s\n' "native openssl enc -aes-256-cbc (cipher only)" "$best_enc"
printf '%-46s %s KB\n' "peak working set, $MB MB" "$(( peak / 1024 ))"
printf '%-46s %s KB\n' "peak working set, 1 MB" "$(( small_peak / 1024 ))"
printf '%-46s %s KB\n' "openssl cms peak resident, $MB MB" "$native_rss"
