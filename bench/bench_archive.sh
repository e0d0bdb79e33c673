#!/usr/bin/env bash
# Packs a deterministic set of log files into a zip with the archive maker under wine64
# (PackFiles.exe, the same Pack path a run uses) and, in the same run, with the native Info-ZIP
# `zip -6`; best of RUNS rounds (default 3), the two interleaved, since the machine's speed
# drifts. Prints both times, their ratio (target: at most 0.55), both archive sizes (target: within
# 3%), whether every round gave the same bytes, and the packer's peak working set for the whole
# set, the small files alone and the largest file alone against its idle figure (target: under
# 64 MB above it, and not growing with a file's size).
# Usage: bench/bench_archive.sh [SET]
#   SET  "case" (default): 20 logs of 10 MB, one of 100 MB and 200 small ones (4 KB - 256 KB);
#        or a number of MB of mixed logs (small, medium and large files).
# Data is generated once and kept in build/x86_64/bench-data.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
SET="${1:-case}"
RUNS="${RUNS:-3}"
DATA="$BUILD/bench-data/logs-$SET"
WORK="$BUILD/bench-work"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
PACK="$BUILD/bin/PackFiles.exe"

[ -x "$PACK" ] || { echo "bench: build first (scripts/build.sh)" >&2; exit 1; }
command -v zip >/dev/null || { echo "bench: the native zip tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

echo "bench: generating the logs ($SET) in $DATA (kept for later runs)"
/usr/bin/python3 "$ROOT/bench/gen_logs.py" "$DATA" "$SET"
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
# the command and its children).
measure() {
    local t0 times
    t0=$(date +%s.%N)
    times=$( { TIMEFORMAT='%U %S'; time "$@" </dev/null >"$WORK/cmd.out" 2>&1; } 2>&1 ) \
        || { cat "$WORK/cmd.out" >&2; exit 1; }
    WALL=$(calc "$(date +%s.%N) - $t0")
    CPU=$(calc "${times% *} + ${times#* }")
}
# Packs with PackFiles.exe (no pattern: nothing packed, the idle figure); sets WALL, CPU and PEAK (bytes).
pack() {
    local zip="$1"; shift
    measure "$ROOT/scripts/wine-run.sh" "$PACK" "$zip" "$@"
    grep -q '^close=1' "$WORK/cmd.out" || { cat "$WORK/cmd.out" >&2; exit 1; }
    PEAK=$(sed -n 's/^peak_working_set=//p' "$WORK/cmd.out" | tr -d '\r')
}
winpath() { local p="Z:$1"; echo "${p//\//\\}"; }
native_zip() { rm -f "$WORK/native.zip"; (cd "$DATA" && zip -q -6 "$WORK/native.zip" ./*.log); }

best_tool="" best_native="" rounds="" same=yes
for round in $(seq 1 "$RUNS"); do
    rm -f "$WORK/tool.zip"
    pack "$(winpath "$WORK/tool.zip")" "$(winpath "$DATA")\\*.log" "Bench/Log"
    tool_wall=$WALL tool_cpu=$CPU tool_peak=$PEAK
    measure native_zip
    native_wall=$WALL native_cpu=$CPU
    if [ "$round" = 1 ]; then cp "$WORK/tool.zip" "$WORK/first.zip"; elif ! cmp -s "$WORK/tool.zip" "$WORK/first.zip"; then same=no; fi
    rounds="$rounds $(printf '%.2fx' "$(calc "$tool_wall / $native_wall")")"
    if [ -z "$best_tool" ] || awk "BEGIN { exit !($tool_wall < $best_tool) }"; then best_tool=$tool_wall best_tool_cpu=$tool_cpu; fi
    if [ -z "$best_native" ] || awk "BEGIN { exit !($native_wall < $best_native) }"; then best_native=$native_wall best_native_cpu=$native_cpu; fi
done
pack "$(winpath "$WORK/idle.zip")"
idle_peak=$PEAK
pack "$(winpath "$WORK/small.zip")" "$(winpath "$small_dir")\\*.log" "Bench/Log"
small_peak=$PEAK
pack "$(winpath "$WORK/large.zip")" "$(winpath "$largest")" "Bench/Log"
large_peak=$PEAK

unzip -tqq "$WORK/tool.zip" >/dev/null || { echo "bench: the packed zip does not test clean" >&2; exit 1; }
mb=$(calc "$bytes / 1048576")
tool_size=$(stat -c %s "$WORK/tool.zip") native_size=$(stat -c %s "$WORK/native.zip")
echo
printf '%-38s %.1f MB in %s files (largest %s MB), best of %s\n' "input" "$mb" "$files" "$(( $(stat -c %s "$largest") >> 20 ))" "$RUNS"
printf '%-38s wall %6.2f s (%6.1f MB/s)  cpu %6.2f s  zip %s bytes\n' "archive maker, PackFiles.exe (wine64)" \
    "$best_tool" "$(calc "$mb / $best_tool")" "$best_tool_cpu" "$tool_size"
printf '%-38s wall %6.2f s (%6.1f MB/s)  cpu %6.2f s  zip %s bytes\n' "native Info-ZIP zip -6" \
    "$best_native" "$(calc "$mb / $best_native")" "$best_native_cpu" "$native_size"
printf '%-38s %.2fx best against best, rounds:%s (target: at most 0.55x)\n' "time ratio archive maker / native" \
    "$(calc "$best_tool / $best_native")" "$rounds"
printf '%-38s %+.2f%% (target: within 3%%)\n' "size against native" "$(calc "($tool_size - $native_size) * 100 / $native_size")"
printf '%-38s %s\n' "same bytes in every round" "$same"
printf '%-38s %s KB idle; whole set %s KB (+%s), small files %s KB, largest file %s KB (target: under +65536)\n' \
    "peak working set" "$(( idle_peak / 1024 ))" "$(( tool_peak / 1024 ))" "$(( (tool_peak - idle_peak) / 1024 ))" \
    "$(( small_peak / 1024 ))" "$(( large_peak / 1024 ))"
rm -rf "$WORK"
