#!/usr/bin/env bash
# Indexes COUNT result archives of about 100 KB (default 300, each with its own session, machine
# and logs; DISTINCT=0 makes copies of one real-looking archive that differ only in manifest.json) with tools/intake/tidewell-intake and,
# in the same run, tests the same files with `unzip -t` (once as one unzip process over all of
# them, once one process per archive, as a script walking a share would). Prints archives per
# second, CPU seconds, the ratios and the intake's peak resident memory, for COUNT and for a
# quarter of COUNT (memory must not grow with the number of archives).
# CLICKHOUSE=1 also indexes into one local ClickHouse server and a two-shard cluster (servers
# started here on 127.0.0.1, as the tests do).
# Usage: bench/bench_intake.sh [COUNT]      (data kept in build/x86_64/bench/intake)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
COUNT="${1:-300}"
KIND=$([ "${DISTINCT:-1}" = 1 ] && echo distinct || echo copies)
WORK="$ROOT/build/x86_64/bench/intake"
DATA="$WORK/$KIND-$COUNT"
QUARTER="$WORK/$KIND-$((COUNT / 4))"
INTAKE="$ROOT/tools/intake/tidewell-intake"
PY=/usr/bin/python3

[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$WORK"
for dir in "$DATA" "$QUARTER"; do
    n=${dir##*-}
    if [ ! -f "$dir/.complete" ]; then
        echo "bench: making $n archives in $dir"
        rm -rf "$dir"
        $PY "$ROOT/bench/make_intake_archives.py" "$dir" "$n" $([ "$KIND" = distinct ] && echo --distinct)
        touch "$dir/.complete"
    fi
done
cat "$DATA"/*.zip >/dev/null  # page cache warm for every side

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# Runs a command under /usr/bin/time -v; sets WALL, CPU (user + system s) and PEAK_MB.
measure() {
    /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/cmd.out" 2>&1 </dev/null || {
        cat "$WORK/cmd.out" >&2; exit 1; }
    WALL=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$WORK/time.txt")
    CPU=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.2f", u + s }' "$WORK/time.txt")
    PEAK_MB=$(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$WORK/time.txt")
}
report() {  # label count
    printf '%-34s %8.1f archives/s  wall %6.2f s  cpu %6.2f s  peak %6.1f MB\n' "$1" "$(calc "$2 / $WALL")" "$WALL" "$CPU" "$PEAK_MB"
}

echo "bench: $COUNT archives ($KIND), $(du -sm --exclude=.complete "$DATA" | cut -f1) MB"
measure unzip -tqq "$DATA/*.zip"
report "unzip -t (one process)" "$COUNT"; UNZIP_ONE_WALL=$WALL UNZIP_ONE_CPU=$CPU
measure bash -c 'for f in "$1"/*.zip; do unzip -tqq "$f" >/dev/null || exit 1; done' - "$DATA"
report "unzip -t (a process per archive)" "$COUNT"; UNZIP_EACH_WALL=$WALL UNZIP_EACH_CPU=$CPU

rm -f "$WORK"/index.db*
measure $PY "$INTAKE" index "$DATA" --db "$WORK/index.db"
report "intake index, SQLite" "$COUNT"; SQLITE_WALL=$WALL SQLITE_CPU=$CPU SQLITE_PEAK=$PEAK_MB
tail -n 3 "$WORK/cmd.out" | sed 's/^/    /'
echo "    ratio to unzip -t, one process:        wall $(calc "$SQLITE_WALL / $UNZIP_ONE_WALL")x  cpu $(calc "$SQLITE_CPU / $UNZIP_ONE_CPU")x"
echo "    ratio to unzip -t, process per archive: wall $(calc "$SQLITE_WALL / $UNZIP_EACH_WALL")x  cpu $(calc "$SQLITE_CPU / $UNZIP_EACH_CPU")x"
measure $PY "$INTAKE" index "$DATA" --db "$WORK/index.db"
report "intake index again (nothing new)" "$COUNT"

rm -f "$WORK"/quarter.db*
measure $PY "$INTAKE" index "$QUARTER" --db "$WORK/quarter.db"
report "intake index, SQLite, $((COUNT / 4)) archives" "$((COUNT / 4))"
echo "    peak memory: $PEAK_MB MB for $((COUNT / 4)) archives, $SQLITE_PEAK MB for $COUNT"
echo "    database: $(du -m "$WORK/index.db" | cut -f1) MB for $COUNT archives"

if [ "${CLICKHOUSE:-0}" = 1 ]; then
    $PY - "$ROOT" "$DATA" "$COUNT" "$WORK" <<'PYEOF'
import os, subprocess, sys, time
root, data, count, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
from clickhouse_support import CLUSTER, start_clickhouse, stop_all
intake = os.path.join(root, "tools", "intake", "tidewell-intake")
for shards in (1, 2):
    folder = os.path.join(work, "clickhouse-%d" % shards)
    subprocess.run(["rm", "-rf", folder], check=True)
    servers = start_clickhouse(folder, shards)
    try:
        url = next(p.url for p in servers if p.name.startswith("clickhouse"))
        args = ["/usr/bin/python3", intake, "index", data, "--clickhouse", url] + (["--cluster", CLUSTER] if shards > 1 else [])
        start = time.time()
        before = os.times()
        done = subprocess.run(args, capture_output=True, text=True, check=True)
        wall = time.time() - start
        after = os.times()
        cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
        label = "intake index, ClickHouse" + (", 2 shards" if shards > 1 else ", 1 server")
        print("%-34s %8.1f archives/s  wall %6.2f s  cpu %6.2f s (the tool's own)" % (label, count / wall, wall, cpu))
        print("    " + done.stdout.strip().splitlines()[0])
    finally:
        stop_all(servers)
        subprocess.run(["rm", "-rf", folder], check=False)
PYEOF
fi
