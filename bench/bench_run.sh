#!/usr/bin/env bash
# Whole-run benchmark: the packed demo payload run end to end under wine64 several times; the
# tool's own overhead is the run's wall time less the time its stand-in plug-ins were asked to
# take (their --sleep options and the stand-in scanner's wait and send). Then the same for a
# run that collects a prepared set of logs of 50, 100 and 200 MB, to show how the overhead grows
# with the bytes collected. Targets: under 2 s of overhead for the demo payload; overhead
# growing linearly with the bytes collected.
#
#   bench/bench_run.sh        (after scripts/build.sh; RUNS=5 by default)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
OUT="$BUILD/bench/run"
RUNS="${RUNS:-5}"
[ -f "$BUILD/bin/Tidewell.exe" ] || { echo "bench: run scripts/build.sh first" >&2; exit 1; }

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
win_path() { echo "Z:$(echo "$1" | tr / '\\')"; }

rm -rf "$OUT"
mkdir -p "$OUT"
/usr/bin/python3 "$ROOT/scripts/assemble-demo-payload.py" "$BUILD/bin" "$OUT/demo-payload"
/usr/bin/python3 "$ROOT/tools/packer/tidewell-pack" --stub "$BUILD/bin/Tidewell.exe" \
    --payload "$OUT/demo-payload" --output "$OUT/demo/Tidewell.exe" >/dev/null
# What the stand-ins were asked to take, in milliseconds.
ASKED=$(/usr/bin/python3 - "$OUT/demo-payload" <<'PY'
import os, re, sys
root = sys.argv[1]
total = sum(int(v) for v in re.findall(r"--sleep=(\d+)", open(os.path.join(root, "WREN.xml")).read()))
plan = open(os.path.join(root, "FW_WREN", "scanner-plan.txt")).read()
total += sum(int(v) for v in re.findall(r"^(?:wait|send)=(\d+)", plan, re.M))
print(total)
PY
)
"$ROOT/scripts/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1

run_ms() {  # wall milliseconds of one run of $1/Tidewell.exe with the arguments after it
    local dir="$1" start end; shift
    start=$(date +%s%N)
    (cd "$dir" && /usr/lib/wine/wine64 "$(win_path "$dir/Tidewell.exe")" -DIRECTCLOSE "$@" </dev/null >/dev/null 2>&1) || true
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

stats() {  # mean, min and max of the numbers on standard input
    awk '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if (NR == 1 || $1 > hi) hi = $1 }
         END { printf "%.0f ms (min %d, max %d, spread %d)", s / NR, lo, hi, hi - lo }'
}

echo "bench: demo payload, $RUNS runs; the stand-ins were asked to take $ASKED ms"
: > "$OUT/demo.times"
for i in $(seq 1 "$RUNS"); do
    t=$(run_ms "$OUT/demo")
    echo "  run $i: ${t} ms, overhead $((t - ASKED)) ms"
    echo $((t - ASKED)) >> "$OUT/demo.times"
done
echo "demo overhead: $(stats < "$OUT/demo.times") (target: under 2000 ms)"

# Collection: a prepared tree (NOSFX, so no extraction is timed) whose one plug-in leaves a
# set of logs that its collection packs.
/usr/bin/python3 "$ROOT/bench/gen_logs.py" "$OUT/logs-source" 200 >/dev/null
echo "bench: collecting prepared logs (best of $RUNS runs each)"
base=""
for mb in 0 50 100 200; do
    dir="$OUT/collect-$mb"
    work="$dir/QuillVaren WrenfieldSafeguard"
    mkdir -p "$work/logs"
    cp "$BUILD/bin/Tidewell.exe" "$dir/"
    cp "$BUILD/bin/PluginStandIn.exe" "$work/logs/Tool.exe"
    /usr/bin/python3 - "$OUT/logs-source" "$work/logs" "$mb" <<'PY'
import os, shutil, sys
src, dst, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
total = 0
for name in sorted(os.listdir(src)):
    size = os.path.getsize(os.path.join(src, name))
    if not name.endswith(".log") or total + size > limit:
        continue
    os.link(os.path.join(src, name), os.path.join(dst, name))
    total += size
PY
    printf '<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins><Plugin name="logs" enable="true" order="1">%s%s</Plugin></Plugins></Config>\n' \
        '<Execute path="logs">Tool.exe</Execute>' '<CollectLog enable="true"><Log>*.log</Log></CollectLog>' > "$work/WREN.xml"
    bytes=$(du -sb --apparent-size "$work/logs" | cut -f1)
    best=""
    for i in $(seq 1 "$RUNS"); do
        rm -rf "$work/Output" "$work/Tidewell.log"
        t=$(run_ms "$dir" -NOSFX)
        [ -z "$best" ] || [ "$t" -lt "$best" ] && best=$t
    done
    [ -n "$base" ] || base=$best
    awk -v mb="$mb" -v t="$best" -v b="$base" -v bytes="$bytes" 'BEGIN {
        if (mb == 0) { printf "  no logs: %d ms\n", t; exit }
        printf "  %3d MB (%.1f MB of logs): %d ms, %d ms above no logs, %.1f ms per MB\n",
               mb, bytes / 1048576, t, t - b, (t - b) / (bytes / 1048576) }'
done
