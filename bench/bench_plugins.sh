#!/usr/bin/env bash
# Plug-in overhead benchmark: what the tool adds to each plug-in it runs (launch in the job,
# output capture, the move to its own file name and back, the crash-dump registry bracket and
# the collection of a small log), against starting the same stand-in program directly, in the
# same run under wine64. Target: under 30 ms added per plug-in.
#
#   bench/bench_plugins.sh [PLUGINS]     (after scripts/build.sh; default 40 plug-ins, RUNS=3)
#
# The tool runs with NOSFX on prepared work folders, so payload extraction is not measured:
# the run with PLUGINS plug-ins minus the same run with none is the plug-ins' cost.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
OUT="$BUILD/bench/plugins"
COUNT="${1:-40}"
RUNS="${RUNS:-3}"
for f in Tidewell.exe PluginStandIn.exe bench_launch_loop.exe; do
    [ -f "$BUILD/bin/$f" ] || { echo "bench: $BUILD/bin/$f missing; run scripts/build.sh first" >&2; exit 1; }
done

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
win_path() { echo "Z:$(echo "$1" | tr / '\\')"; }

rm -rf "$OUT"
mkdir -p "$OUT"
# Two prepared trees, with COUNT plug-ins and with none; each plug-in prints one line into its
# log file, which its collection packs.
/usr/bin/python3 - "$OUT" "$COUNT" "$BUILD/bin" <<'PY'
import os, shutil, sys
out, count, bin_dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for name, n in (("with", count), ("without", 0)):
    work = os.path.join(out, name, "QuillVaren WrenfieldSafeguard")
    os.makedirs(work)
    shutil.copy(os.path.join(bin_dir, "Tidewell.exe"), os.path.join(out, name))
    plugins = []
    for i in range(n):
        folder = os.path.join(work, "p%02d" % i)
        os.makedirs(folder)
        shutil.copy(os.path.join(bin_dir, "PluginStandIn.exe"), os.path.join(folder, "Tool.exe"))
        plugins.append('<Plugin name="p%02d" enable="true" order="%d"><Execute path="p%02d" '
                       'options="--print=benchmark" logfile="tool.log">Tool.exe</Execute>'
                       '<CollectLog enable="true"><Log>*.log</Log></CollectLog></Plugin>' % (i, i + 1, i))
    with open(os.path.join(work, "WREN.xml"), "w") as f:
        f.write('<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins>%s</Plugins>'
                '<WindowsErrorReporting enable="true"/></Config>\n' % "".join(plugins))
PY

# Warm the prefix so no side pays its first start.
"$ROOT/scripts/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1

tool_ms() {  # wall milliseconds of one NOSFX run of the tool in folder $1
    local start end
    rm -rf "$1/QuillVaren WrenfieldSafeguard/Output" "$1/QuillVaren WrenfieldSafeguard/Tidewell.log"
    find "$1" -name tool.log -delete
    start=$(date +%s%N)
    (cd "$1" && /usr/lib/wine/wine64 "$(win_path "$1/Tidewell.exe")" -NOSFX -DIRECTCLOSE </dev/null >/dev/null 2>&1) || true
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

best_with=; best_without=; best_direct=
for i in $(seq 1 "$RUNS"); do
    w=$(tool_ms "$OUT/with"); wo=$(tool_ms "$OUT/without")
    d=$(/usr/lib/wine/wine64 "$(win_path "$BUILD/bin/bench_launch_loop.exe")" "$COUNT" \
        "\"$(win_path "$BUILD/bin/PluginStandIn.exe")\" --print=benchmark" </dev/null 2>/dev/null | tr -d '\r')
    echo "bench: round $i of $RUNS: tool ${w} ms with $COUNT plug-ins, ${wo} ms with none; direct ${d} ms"
    [ -z "$best_with" ] || [ "$w" -lt "$best_with" ] && best_with=$w
    [ -z "$best_without" ] || [ "$wo" -lt "$best_without" ] && best_without=$wo
    if [ -z "$best_direct" ] || awk "BEGIN{exit !($d < $best_direct)}"; then best_direct=$d; fi
done

grep -q "tool.log" <(cd "$OUT/with/QuillVaren WrenfieldSafeguard/Output" && unzip -l ./*.zip) \
    || { echo "bench: the run packed no plug-in log" >&2; exit 1; }

awk -v w="$best_with" -v wo="$best_without" -v d="$best_direct" -v n="$COUNT" 'BEGIN {
    tool = (w - wo) / n; direct = d / n
    printf "per plug-in (best of runs): through the tool %.1f ms, started directly %.1f ms\n", tool, direct
    printf "added by the tool: %.1f ms per plug-in (target: under 30 ms)\n", tool - direct
}'
