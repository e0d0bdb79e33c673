#!/usr/bin/env bash
# Packs a deterministic set of mixed log files into a zip with the archive maker under wine64
# (PackFiles.exe, the same Pack / FWZipAdd path a run uses) and, in the same run, with the
# native Info-ZIP `zip` at its default level; prints both throughputs, their ratio and the
# packer's peak working set for the whole set, for the small files alone and for the largest
# file alone (memory should not grow with file size).
# Usage: bench/bench_archive.sh [TOTAL_MB]    (default 1024; data kept in build/x86_64/bench-data)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
TOTAL_MB="${1:-1024}"
DATA="$BUILD/bench-data/logs-$TOTAL_MB"
WORK="$BUILD/bench-work"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
PACK="$BUILD/bin/PackFiles.exe"

[ -x "$PACK" ] || { echo "bench: build first (scripts/build.sh)" >&2; exit 1; }
command -v zip >/dev/null || { echo "bench: the native zip tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

echo "bench: generating $TOTAL_MB MB of logs in $DATA (kept for later runs)"
/usr/bin/python3 "$ROOT/bench/gen_logs.py" "$DATA" "$TOTAL_MB"
rm -rf "$WORK" && mkdir -p "$WORK"
bytes=$(du -sb --exclude=.complete "$DATA" | cut -f1)
files=$(find "$DATA" -name '*.log' | wc -l)
largest=$(find "$DATA" -name '*.log' -printf '%s %p\n' | sort -rn | awk 'NR == 1 { print $2 }')
small_dir="$WORK/small" && mkdir -p "$small_dir"
find "$DATA" -name '*.log' -size -300k -exec ln {} "$small_dir/" \;

# Warm the prefix and the page cache so neither side pays for the first read.
"$ROOT/scripts/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1
cat "$DATA"/*.log >/dev/null

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# Runs a command with its output in $WORK/cmd.out; sets WALL and CPU (user + system seconds of
# the command and its children). The machine is shared, so CPU time is the steadier figure.
measure() {
    local t0 times
    t0=$(date +%s.%N)
    times=$( { TIMEFORMAT='%U %S'; time "$@" </dev/null >"$WORK/cmd.out" 2>&1; } 2>&1 ) \
        || { cat "$WORK/cmd.out" >&2; exit 1; }
    WALL=$(calc "$(date +%s.%N) - $t0")
    CPU=$(calc "${times% *} + ${times#* }")
}
# Packs with PackFiles.exe; sets WALL, CPU and PEAK (bytes).
pack() {
    measure "$ROOT/scripts/wine-run.sh" "$PACK" "$1" "$2" "Bench/Log"
    grep -q '^close=1' "$WORK/cmd.out" || { cat "$WORK/cmd.out" >&2; exit 1; }
    PEAK=$(sed -n 's/^peak_working_set=//p' "$WORK/cmd.out" | tr -d '\r')
}
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }

pack "$(winpath "$WORK/tool.zip")" "$(winpath "$DATA")\\*.log"
tool_wall=$WALL tool_cpu=$CPU tool_peak=$PEAK
native_zip() { (cd "$DATA" && zip -q "$WORK/native.zip" ./*.log); }
measure native_zip
native_wall=$WALL native_cpu=$CPU
pack "$(winpath "$WORK/small.zip")" "$(winpath "$small_dir")\\*.log"
small_peak=$PEAK
pack "$(winpath "$WORK/large.zip")" "$(winpath "$largest")"
large_peak=$PEAK

unzip -tqq "$WORK/tool.zip" >/dev/null || { echo "bench: the packed zip does not test clean" >&2; exit 1; }
mb=$(calc "$bytes / 1048576")
zip_mb() { echo $(( $(stat -c %s "$1") >> 20 )); }
echo
printf '%-36s %.1f MB in %s files (largest %s MB)\n' "input" "$mb" "$files" "$(( $(stat -c %s "$largest") >> 20 ))"
printf '%-36s wall %7.2f s (%6.1f MB/s)  cpu %7.2f s (%6.1f MB/s)  zip %s MB\n' "archive maker, PackFiles.exe (wine64)" \
    "$tool_wall" "$(calc "$mb / $tool_wall")" "$tool_cpu" "$(calc "$mb / $tool_cpu")" "$(zip_mb "$WORK/tool.zip")"
printf '%-36s wall %7.2f s (%6.1f MB/s)  cpu %7.2f s (%6.1f MB/s)  zip %s MB\n' "native Info-ZIP zip, default level" \
    "$native_wall" "$(calc "$mb / $native_wall")" "$native_cpu" "$(calc "$mb / $native_cpu")" "$(zip_mb "$WORK/native.zip")"
printf '%-36s wall %.2fx  cpu %.2fx  (target: at most 1.30x)\n' "time ratio archive maker / native" \
    "$(calc "$tool_wall / $native_wall")" "$(calc "$tool_cpu / $native_cpu")"
printf '%-36s %s KB\n' "peak working set, whole set" "$(( tool_peak / 1024 ))"
printf '%-36s %s KB\n' "peak working set, small files only" "$(( small_peak / 1024 ))"
printf '%-36s %s KB\n' "peak working set, largest file only" "$(( large_peak / 1024 ))"
rm -rf "$WORK"
