#!/usr/bin/env bash
# HTTPS upload benchmark: the tool under wine64 delivers an archive of MB megabytes (default 200:
# a collected file of pseudo-random bytes, kept in build/x86_64/bench-data, so the archive is as
# large) to nginx on 127.0.0.1 (TLS, WebDAV PUT behind a Basic login, configured by
# `tidewell-intake server-config`, key pinned), and in the same run Linux's curl PUTs the very
# archive the tool made to the same server, with the same login and pin; best of RUNS (default 3)
# each, interleaved. The tool's upload is timed by its own log (from the line before the request
# to the line with the answer: connection, handshake, body and answer), curl's by its
# time_total, which covers the same; nginx's own $request_time is no measure here (it counts from
# when nginx takes up the request, and a body that has already arrived reads in no time). Wine's
# start and the run before the delivery do not count; the tool's whole run is printed for scale.
# Prints both times, their ratio (goal: at most 1.5x) and checks that every upload arrived byte
# for byte.
# Usage: bench/bench_https.sh [MB]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build/x86_64"
MB="${1:-200}"
RUNS="${RUNS:-3}"
DATA="$BUILD/bench-data/https-$MB.bin"
export WINEPREFIX="$BUILD/wineprefix" WINEDEBUG=-all
[ -f "$BUILD/bin/Tidewell.exe" ] || { echo "bench: build first (scripts/build.sh)" >&2; exit 1; }

# nginx's workers run as nobody: its folder is outside the build tree, open to them.
SERVER="$(mktemp -d /tmp/tidewell-bench-https.XXXXXX)"
RUN="$BUILD/bench-work-https"
NGINX_PID=""
cleanup() {
    [ -z "$NGINX_PID" ] || { kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; }
    /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    rm -rf "$SERVER" "$RUN"
}
trap cleanup EXIT
rm -rf "$RUN" && mkdir -p "$RUN" "$(dirname "$DATA")"
chmod 755 "$SERVER"

if [ ! -f "$DATA" ] || [ "$(stat -c %s "$DATA")" != $((MB << 20)) ]; then
    echo "bench: writing $MB MB of pseudo-random bytes to $DATA (kept for later runs)"
    (set +o pipefail; openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 0 \
        -in /dev/zero 2>/dev/null | head -c $((MB << 20)) >"$DATA")
fi

# The server: a certificate for 127.0.0.1, its key pin, a login, nginx in the foreground.
USER_NAME=bench PASSWORD=bench-Pa55
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$SERVER/server.key" -out "$SERVER/server.crt" 2>/dev/null
chmod 644 "$SERVER/server.key"
PIN="sha256//$(openssl x509 -in "$SERVER/server.crt" -pubkey -noout | openssl pkey -pubin -outform der \
    | openssl dgst -sha256 -binary | openssl enc -base64)"
printf '%s:%s\n' "$USER_NAME" "$(openssl passwd -apr1 "$PASSWORD")" >"$SERVER/htpasswd"
chmod 644 "$SERVER/htpasswd"
mkdir -m 777 "$SERVER/inbox" "$SERVER/inbox.partial"
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
    cat <<EOF
daemon off;
pid $SERVER/nginx.pid;
error_log $SERVER/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
    access_log $SERVER/access.log;
    client_body_temp_path $SERVER/body;
EOF
    /usr/bin/python3 "$ROOT/tools/intake/tidewell-intake" server-config --folder "$SERVER/inbox" \
        --cert "$SERVER/server.crt" --key "$SERVER/server.key" --user "$USER_NAME" --htpasswd "$SERVER/htpasswd" \
        --port "$PORT" --address 127.0.0.1
    echo "}"
} >"$SERVER/nginx.conf"
nginx -c "$SERVER/nginx.conf" -p "$SERVER" </dev/null >/dev/null 2>&1 &
NGINX_PID=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done
(exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || { echo "bench: nginx did not start" >&2; cat "$SERVER/error.log" >&2; exit 1; }

# The tool: a prepared work folder (-NOSFX: nothing extracted) whose one plug-in's collection
# packs the data file; the only delivery is the HTTPS upload.
WORK="$RUN/QuillVaren WrenfieldSafeguard"
mkdir -p "$WORK/data"
cp "$BUILD/bin/Tidewell.exe" "$RUN/"
cp "$BUILD/bin/PluginStandIn.exe" "$WORK/data/Tool.exe"
ln "$DATA" "$WORK/data/payload.bin" 2>/dev/null || cp "$DATA" "$WORK/data/payload.bin"
cat >"$WORK/WREN.xml" <<EOF
<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins>
<Plugin name="data" enable="true" order="1"><Execute path="data">Tool.exe</Execute>
<CollectFile enable="true"><File>payload.bin</File></CollectFile></Plugin></Plugins>
<Reporting><HTTPS><URL>https://127.0.0.1:$PORT/upload/</URL><Username>$USER_NAME</Username>
<Password>$PASSWORD</Password><ServerPin>$PIN</ServerPin></HTTPS></Reporting></Config>
EOF
"$ROOT/scripts/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1
cat "$DATA" >/dev/null

calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
is_less() { awk "BEGIN { exit !($1 < $2) }"; }
ms_of() {  # milliseconds of the day of a log line's time stamp "12/17 01:57:25:853-049"
    awk '{ split($3, t, "[:-]"); print ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4] }'
}
# The tool's upload of $1: from its "Uploading ... as NAME" line to the answer's line, in seconds.
upload_time() {
    local log="$WORK/Tidewell.log" start end
    start=$(grep -a "HttpsUpload() Uploading .* as $1" "$log" | head -1 | ms_of)
    end=$(grep -a "PUT /upload/$1: HTTP 201" "$log" | head -1 | ms_of)
    [ -n "$start" ] && [ -n "$end" ] || { echo "bench: the tool's log does not time the upload" >&2; exit 1; }
    calc "($end - $start + (($end < $start) ? 86400000 : 0)) / 1000"
}

best_tool="" best_curl="" best_run="" ratios="" progress=""
for round in $(seq 1 "$RUNS"); do
    rm -rf "$WORK/Output" "$WORK/Tidewell.log" "$SERVER"/inbox/*
    t0=$(date +%s.%N)
    (cd "$RUN" && /usr/lib/wine/wine64 "Z:${RUN//\//\\}\\Tidewell.exe" -NOSFX -DIRECTCLOSE \
        </dev/null >"$RUN/console.txt" 2>&1) || true
    whole=$(calc "$(date +%s.%N) - $t0")
    archive=$(ls "$WORK/Output"/*.zip)
    name=$(ls "$SERVER/inbox")
    [ -n "$name" ] && cmp -s "$archive" "$SERVER/inbox/$name" || {
        echo "bench: the tool's upload did not arrive whole" >&2; tr -d '\r' <"$RUN/console.txt" >&2; exit 1; }
    grep -q "Uploading: " "$RUN/console.txt" && progress=yes
    tool=$(upload_time "$name")

    answer=$(curl -sS -o /dev/null -w '%{http_code} %{time_total}' --cacert "$SERVER/server.crt" \
        --pinnedpubkey "$PIN" -u "$USER_NAME:$PASSWORD" -T "$archive" "https://127.0.0.1:$PORT/upload/curl-$name")
    status=${answer% *} native=${answer#* }
    [ "$status" = 201 ] && cmp -s "$archive" "$SERVER/inbox/curl-$name" || {
        echo "bench: curl's upload failed (HTTP $status)" >&2; exit 1; }

    if [ -z "$best_tool" ] || is_less "$tool" "$best_tool"; then best_tool=$tool; fi
    if [ -z "$best_curl" ] || is_less "$native" "$best_curl"; then best_curl=$native; fi
    if [ -z "$best_run" ] || is_less "$whole" "$best_run"; then best_run=$whole; fi
    ratios="$ratios $(printf '%.2f' "$(calc "$tool / $native")")x"
    printf 'round %d: the tool %.2f s (whole run %.2f s), curl %.2f s\n' "$round" "$tool" "$whole" "$native"
done

size=$(stat -c %s "$archive")
echo
printf '%-44s %.1f MB (%s MB collected), TLS to nginx on 127.0.0.1, key pinned\n' "archive" \
    "$(calc "$size / 1048576")" "$MB"
printf '%-44s best %.2f s (%.1f MB/s); whole run best %.2f s\n' "Tidewell.exe under wine64, PUT" "$best_tool" \
    "$(calc "$size / 1048576 / $best_tool")" "$best_run"
printf '%-44s best %.2f s (%.1f MB/s)\n' "curl (Linux), PUT of the same archive" "$best_curl" \
    "$(calc "$size / 1048576 / $best_curl")"
printf '%-44s %.2fx (rounds:%s)  (goal: at most 1.50x)\n' "ratio the tool / curl, best/best" \
    "$(calc "$best_tool / $best_curl")" "$ratios"
printf '%-44s %s\n' "progress lines on the console" "${progress:-none}"
