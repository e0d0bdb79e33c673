#!/usr/bin/env bash
# Extraction benchmark: the packed tool dropping and extracting a payload of about 200 MB
# under wine64, against Debian's native `7zz x` of the same archive, measured in the same run.
# Prints the time ratio (target: at most 1.5) and the tool's peak memory against the largest
# solid block (target: at most the block plus 16 MB).
#
#   bench/bench_extract.sh          (after scripts/build.sh; RUNS=5 for more rounds)
#   STUB=path/to/Tidewell.exe bench/bench_extract.sh   (another build of the x86_64 tool)
#
# Everything it makes lives in build/x86_64/bench/extract and is rebuilt on each run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
OUT="$BUILD/bench/extract"
RUNS="${RUNS:-3}"
STUB="${STUB:-$BUILD/bin/Tidewell.exe}"
[ -f "$STUB" ] || { echo "bench: $STUB missing; run scripts/build.sh first" >&2; exit 1; }

export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

rm -rf "$OUT"
mkdir -p "$OUT"
echo "bench: writing the payload"
/usr/bin/python3 "$ROOT/bench/make_bench_payload.py" "$OUT/payload"
echo "bench: packing (7zz compresses for a minute or two)"
/usr/bin/python3 "$ROOT/tools/packer/tidewell-pack" --stub "$STUB" --payload "$OUT/payload" \
    --output "$OUT/Tidewell-packed.exe" | sed 's/^/  /'

# The archive alone, exactly the bytes behind the marker, for the native run.
/usr/bin/python3 - "$OUT/Tidewell-packed.exe" "$OUT/payload.7z" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read()
at = data.index(b"quill varen" + b" support tools")
open(sys.argv[2], "wb").write(data[at + 25:])
EOF

win_path() { echo "Z:$(echo "$1" | tr / '\\')"; }
TOOL_WIN="$(win_path "$OUT/Tidewell-packed.exe")"
PLAIN_WIN="$(win_path "$STUB")"

# Warm the page cache and the Wine prefix so neither side pays a first-start cost, and keep
# Wine's server running between rounds: otherwise it stops a few seconds after each tool run,
# and the next run would start it and Wine's own services again beside the extraction.
cat "$OUT/payload.7z" "$OUT/Tidewell-packed.exe" >/dev/null
/usr/lib/wine/wineserver -p 600
"$ROOT/scripts/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1

# Wine's own footprint: the plain program stops at once (no payload).
mkdir -p "$OUT/plain"
(cd "$OUT/plain" && /usr/bin/time -f "%e %M" -o "$OUT/plain.time" \
    /usr/lib/wine/wine64 "$PLAIN_WIN" -DIRECTCLOSE </dev/null >/dev/null 2>&1) || true

for i in $(seq 1 "$RUNS"); do
    echo "bench: round $i of $RUNS"
    rm -rf "$OUT/native"
    /usr/bin/time -f "%e %M" -o "$OUT/native.$i.time" \
        7zz x -y -o"$OUT/native" "$OUT/payload.7z" </dev/null >/dev/null
    rm -rf "$OUT/native"
    /usr/bin/time -f "%e %M" -o "$OUT/native1.$i.time" \
        7zz x -y -mmt=1 -o"$OUT/native" "$OUT/payload.7z" </dev/null >/dev/null
    rm -rf "$OUT/run"
    mkdir -p "$OUT/run"
    (cd "$OUT/run" && /usr/bin/time -f "%e %M" -o "$OUT/tool.$i.time" \
        /usr/lib/wine/wine64 "$TOOL_WIN" -DIRECTCLOSE </dev/null >"$OUT/tool.$i.out" 2>&1) ||
        { echo "bench: the tool failed; see $OUT/tool.$i.out" >&2; exit 1; }
    cp "$OUT/run/QuillVaren WrenfieldSafeguard/Tidewell.log" "$OUT/tool.$i.log"
done

# Same bytes on both sides (the run adds its log, output folder and generated-by file).
diff -rq -x Tidewell.log -x Output -x ___GeneratedbyWREN___ "$OUT/native" "$OUT/run/QuillVaren WrenfieldSafeguard" >/dev/null ||
    { echo "bench: the tool's extraction differs from 7zz's" >&2; exit 1; }

/usr/bin/python3 - "$OUT" "$RUNS" <<'EOF'
import re, subprocess, sys
out, runs = sys.argv[1], int(sys.argv[2])
MB = 1e6

def timing(name):
    wall, rss_kb = open("%s/%s.time" % (out, name)).read().split()[-2:]
    return float(wall), int(rss_kb) * 1024

def log_span(i):
    """Seconds from the start of the drop to the end of the extraction, from the tool's log."""
    stamps = {}
    for line in open("%s/tool.%d.log" % (out, i), encoding="latin-1"):
        m = re.search(r" (\d\d):(\d\d):(\d\d):(\d\d\d)-\d+ \[(.)\] (Drop payload archive|unzipSfxPayload)", line)
        if m:
            h, mi, s, ms = (int(x) for x in m.groups()[:4])
            stamps[(m.group(5), m.group(6))] = h * 3600 + mi * 60 + s + ms / 1000
    return stamps[("O", "unzipSfxPayload")] - stamps[("I", "Drop payload archive")]

listing = subprocess.run(["7zz", "l", "-slt", out + "/payload.7z"], capture_output=True,
                         text=True, check=True).stdout
blocks, size, data_files = {}, None, 0
for line in listing.split("----------\n", 1)[1].splitlines():
    if line.startswith("Size = "):
        size = int(line[7:] or 0)
    elif line.startswith("Block = ") and line[8:]:
        blocks[int(line[8:])] = blocks.get(int(line[8:]), 0) + size
        data_files += 1
largest = max(blocks.values())

def unpack_time(i):
    """Seconds the tool spent unpacking solid blocks (the rest is copying and writing files)."""
    total, start = 0.0, None
    for line in open("%s/tool.%d.log" % (out, i), encoding="latin-1"):
        m = re.search(r" (\d\d):(\d\d):(\d\d):(\d\d\d)-\d+ \[.\] Extract7z: (unpacking|solid block \d+ unpacked)", line)
        if m:
            h, mi, s, ms = (int(x) for x in m.groups()[:4])
            stamp = h * 3600 + mi * 60 + s + ms / 1000
            if m.group(5) == "unpacking":
                start = stamp
            elif start is not None:
                total += stamp - start
                start = None
    return total

native = [timing("native.%d" % i) for i in range(1, runs + 1)]
native1 = [timing("native1.%d" % i) for i in range(1, runs + 1)]
tool = [timing("tool.%d" % i) for i in range(1, runs + 1)]
spans = [log_span(i) for i in range(1, runs + 1)]
plain_wall, plain_rss = timing("plain")

best_native, best_tool, best_span = min(w for w, _ in native), min(w for w, _ in tool), min(spans)
tool_peak = max(r for _, r in tool)
limit = largest + 16 * MB
print()
print("Extraction of %.1f MB in %d solid blocks (largest %.1f MB), best of %d rounds:"
      % (sum(blocks.values()) / MB, len(blocks), largest / MB, runs))
print("  native 7zz x          %6.2f s   (rounds: %s)" % (best_native, " ".join("%.2f" % w for w, _ in native)))
print("  native 7zz x -mmt=1   %6.2f s   (one decoding thread, like the tool; rounds: %s)"
      % (min(w for w, _ in native1), " ".join("%.2f" % w for w, _ in native1)))
print("  tool under wine64     %6.2f s   (rounds: %s; whole process)" % (best_tool, " ".join("%.2f" % w for w, _ in tool)))
print("  tool, drop + extract  %6.2f s   (from its log; rounds: %s)" % (best_span, " ".join("%.2f" % s for s in spans)))
unpack = [unpack_time(i) for i in range(1, runs + 1)]
print("    unpacking blocks    %6.2f s   (on the decoder thread, while two writers create,"
      % unpack[spans.index(best_span)])
print("                                   write and close %d files beside it)" % data_files)
print("  ratio tool / native   %6.2f     (drop + extract only: %.2f; target <= 1.5)"
      % (best_tool / best_native, best_span / best_native))
# The machine's speed drifts between rounds; each round's own ratio shows it.
round_ratios = sorted(spans[i] / native[i][0] for i in range(runs))
print("    per round           %s   (drop + extract / native of the same round; median %.2f)"
      % (" ".join("%.2f" % r for r in round_ratios), round_ratios[len(round_ratios) // 2]))
print("  ratio to one-thread   %6.2f" % (best_tool / min(w for w, _ in native1)))
print("Peak memory (resident):")
print("  tool under wine64     %6.1f MB  (largest block + 16 MB = %.1f MB: %s)"
      % (tool_peak / MB, limit / MB, "within" if tool_peak <= limit else "OVER"))
print("  Wine alone            %6.1f MB  (the plain program, which stops at once)" % (plain_rss / MB))
print("  tool above Wine alone %6.1f MB  (largest block + %.1f MB)"
      % ((tool_peak - plain_rss) / MB, (tool_peak - plain_rss - largest) / MB))
print("  native 7zz x          %6.1f MB" % (max(r for _, r in native) / MB))
EOF
