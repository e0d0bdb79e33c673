#!/usr/bin/python3
"""Benchmarks of the receiving service.

watch: COUNT archives (bench/make_intake_archives.py, distinct) renamed into a watched folder
at once, indexed per second, against `index` of the same folder in one call (goal: within 1.2x).

serve: RUNS archives (copies of one archive with their own session and machine, as
bench_intake.sh DISTINCT=0 makes them) indexed into SQLite, then CLIENTS clients at once asking
for the runs page (first page, a later page by its key, a filter) and, apart, for searches (two
common words, a later page of hits by its key, a machine GUID); median and 95th percentile time
per page (goal: 95th percentile under 200 ms), the runs page being the baseline of the same run.

    bench/bench_intake_service.py [--count 300] [--runs 10000] [--clients 20] [--requests 400]
                                  [--only watch|serve]
Data is kept in build/x86_64/bench/service.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INTAKE = os.path.join(ROOT, "tools", "intake", "tidewell-intake")
MAKE = os.path.join(ROOT, "bench", "make_intake_archives.py")
WORK = os.path.join(ROOT, "build", "x86_64", "bench", "service")
PY = "/usr/bin/python3"


def archives(name, count, distinct):
    folder = os.path.join(WORK, "%s-%d" % (name, count))
    if not os.path.exists(os.path.join(folder, ".complete")):
        shutil.rmtree(folder, ignore_errors=True)
        print("bench: making %d archives in %s" % (count, folder), flush=True)
        subprocess.run([PY, MAKE, folder, str(count)] + (["--distinct"] if distinct else []), check=True,
                       stdout=subprocess.DEVNULL)
        open(os.path.join(folder, ".complete"), "w").close()
    return folder


def bench_watch(count):
    source = archives("distinct", count, True)
    names = sorted(n for n in os.listdir(source) if n.endswith(".zip"))
    for f in os.listdir(WORK):
        if f.startswith("watch.db") or f.startswith("index.db"):
            os.remove(os.path.join(WORK, f))
    began = time.monotonic()
    subprocess.run([PY, INTAKE, "index", source, "--db", os.path.join(WORK, "index.db")], check=True,
                   stdout=subprocess.DEVNULL)
    index_wall = time.monotonic() - began

    up = os.path.join(WORK, "upload")
    shutil.rmtree(up, ignore_errors=True)
    os.makedirs(up)
    staged = os.path.join(WORK, "staged")
    shutil.rmtree(staged, ignore_errors=True)
    shutil.copytree(source, staged)
    settle = 0.2
    proc = subprocess.Popen([PY, INTAKE, "watch", up, "--db", os.path.join(WORK, "watch.db"), "--settle", str(settle)],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(2)
    began = time.monotonic()
    for name in names:
        os.rename(os.path.join(staged, name), os.path.join(up, name))
    lines = 0
    for line in proc.stdout:
        lines += 1
        if lines == len(names):
            break
    watch_wall = time.monotonic() - began
    proc.send_signal(signal.SIGTERM)
    proc.wait(60)
    print("watch: %d archives; index in one call %.1f archives/s (%.2f s); watch %.1f archives/s (%.2f s, "
          "settle %.1f s included); ratio %.2fx" % (len(names), len(names) / index_wall, index_wall,
                                                    len(names) / watch_wall, watch_wall, settle,
                                                    watch_wall / index_wall))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_serve(runs, clients, requests):
    source = archives("copies", runs, False)
    db = os.path.join(WORK, "serve-%d.db" % runs)
    if not os.path.exists(db + ".complete"):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        print("bench: indexing %d archives into %s" % (runs, db), flush=True)
        subprocess.run([PY, INTAKE, "index", source, "--db", db], check=True, stdout=subprocess.DEVNULL)
        open(db + ".complete", "w").close()
    port = free_port()
    proc = subprocess.Popen([PY, INTAKE, "serve", "--db", db, "--bind", "127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL)
    base = "http://127.0.0.1:%d" % port
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/runs", timeout=5).read()
                break
            except OSError:
                time.sleep(0.1)
        page = urllib.request.urlopen(base + "/runs", timeout=30).read().decode()
        later = re.search(r'class="next" href="([^"]+)"', page).group(1).replace("&amp;", "&")
        machine = re.search(r'/runs\?machine=([0-9A-F-]+)', page).group(1)
        found = urllib.request.urlopen(base + "/search?q=quarantine", timeout=30).read().decode()
        later_hits = re.search(r'class="next" href="([^"]+)"', found).group(1).replace("&amp;", "&")
        kinds = {
            "runs page": ["/runs", later, "/runs?result=success", "/runs?machine=" + machine],
            "search": ["/search?q=quarantine", later_hits, "/search?q=definition+update", "/search?q=" + machine[:13]],
        }
        p95s = {}
        for kind, paths in kinds.items():
            times = []
            lock = threading.Lock()
            left = [requests]

            def client():
                rng = random.Random()
                while True:
                    with lock:
                        if left[0] <= 0:
                            return
                        left[0] -= 1
                    began = time.monotonic()
                    with urllib.request.urlopen(base + rng.choice(paths), timeout=60) as r:
                        r.read()
                    with lock:
                        times.append(time.monotonic() - began)

            threads = [threading.Thread(target=client) for _ in range(clients)]
            began = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.monotonic() - began
            times.sort()
            p95 = times[int(len(times) * 0.95) - 1]
            p95s[kind] = p95
            print("serve: %s, %d runs, %d clients, %d requests: median %.0f ms, 95th percentile %.0f ms, "
                  "%.1f pages/s" % (kind, runs, clients, len(times), statistics.median(times) * 1000, p95 * 1000,
                                    len(times) / wall))
        print("serve: search against the runs page in the same run: 95th percentile %.2fx; goal %s (under 200 ms)"
              % (p95s["search"] / p95s["runs page"], "met" if p95s["search"] < 0.2 else "missed"))
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=300)
    p.add_argument("--runs", type=int, default=10000)
    p.add_argument("--clients", type=int, default=20)
    p.add_argument("--requests", type=int, default=400)
    p.add_argument("--only", choices=("watch", "serve"))
    args = p.parse_args()
    os.makedirs(WORK, exist_ok=True)
    if args.only != "serve":
        bench_watch(args.count)
    if args.only != "watch":
        bench_serve(args.runs, args.clients, args.requests)


if __name__ == "__main__":
    sys.exit(main())
