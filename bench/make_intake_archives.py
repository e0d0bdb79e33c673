#!/usr/bin/python3
"""Makes COUNT result archives of about 100 KB for bench_intake.sh: one real-looking archive (plug-in
logs, a suspect sample, the generated-by file, Tidewell.log and manifest.json last) and copies of it
whose manifest names another session and machine each.

    make_intake_archives.py FOLDER COUNT [--distinct]

With --distinct every copy's logs also differ (its own session, machine and numbers in them), so
no two archives hold the same text.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import zipfile

BASE_MACHINE = "411D82FA-0081-0022-0005-000D55B34678"
STAMP = (2026, 12, 16, 16, 17, 24)


def machine(i):
    return "%08X-0081-0022-0005-%012X" % (0x10000000 + i * 7919, 0xD55B3460000 + i)


def session(i):
    return "2026.12.%02d-%02d%02d.%02d_%s" % (1 + i % 28, i % 24, i % 60, (i * 7) % 60, machine(i))


def logs(rng, sess, mach):
    """The text entries of a run: Tidewell.log, an updater log, a scanner log (about 550 KB)."""
    words = ["definition", "update", "scan", "registry", "service", "driver", "quarantine", "heuristic",
             "signature", "network", "proxy", "timeout", "process", "module", "memory", "cache"]
    paths = ["C:\\Windows\\System32\\%s.dll" % w for w in words] + ["C:\\Program Files\\Vendor\\%s.exe" % w for w in words]
    tidewell = []
    for n in range(900):
        tidewell.append("[0170:0174] 12/16 16:%02d:%02d:%03d-%03d [%s] %s %s %s[tidewellwrap/plugin/WrpPluginImpl.cpp(%d)]\r\n"
                        % (17 + n // 600, (n // 10) % 60, n % 1000, n % 1000, rng.choice(".-IO"),
                           rng.choice(words).capitalize(), rng.choice(words), rng.choice(paths), rng.randint(10, 400)))
    tidewell.insert(20, "[0170:0174] 12/16 16:17:23:439-021 [.] Session ID:%s[tidewellwrap/app/WrapperApp.cpp(53)]\r\n" % sess)
    update = ["2026-12-16 16:17:%02d.%03d updater: %s %s %d of %d (%d bytes) from mirror %d\r\n"
              % (n % 60, n % 1000, rng.choice(words), rng.choice(words), n, 1200, rng.randint(100, 999999),
                 rng.randint(1, 9)) for n in range(1200)]
    scan = ["%s scanned %s: %s (hash %016x) machine %s\r\n"
            % ("2026-12-16 16:18:%02d" % (n % 60), rng.choice(paths), rng.choice(["clean", "clean", "clean", "suspect"]),
               rng.getrandbits(64), mach) for n in range(2500)]
    return [("updater/Log/WrenUpdate.log", "".join(update).encode()),
            ("scanner/Log/scan.log", "".join(scan).encode()),
            ("Tidewell.log", "".join(tidewell).encode())]


def entries(i, distinct):
    rng = random.Random(i if distinct else 0)
    sess, mach = (session(i), machine(i)) if distinct else (session(0), machine(0))
    sample = random.Random(7).randbytes(40000)  # incompressible, like a packed executable
    return logs(rng, sess, mach) + [
        ("scanner/Sample/suspect.exe", b"MZ\x90\x00" + sample),
        ("___GeneratedbyWREN___", ("ID=%s\r\n" % sess).encode()),
    ]


def manifest(items, sess, mach):
    return {
        "format": "tidewell-manifest/1", "tool": {"version": "1.2.61.1081"}, "session": sess, "machineGuid": mach,
        "computer": "PC-%s" % mach[:8], "started": "2026-12-16T16:17:23.123Z", "finished": "2026-12-16T16:19:30.456Z",
        "result": "0x00000000",
        "steps": [{"name": name, "order": n, "method": "executable", "ran": True,
                   "started": "2026-12-16T16:17:24.001Z", "finished": "2026-12-16T16:18:25.500Z", "exitCode": 0,
                   "result": "0x00000000", "timedOut": False, "collected": {"files": 2, "bytes": 1000, "failed": 0}}
                  for n, name in enumerate(["updater", "scanner"])],
        "files": [{"path": p, "size": len(d), "sha256": hashlib.sha256(d).hexdigest(),
                   "modified": "2026-12-16T16:18:25.000Z"} for p, d in items],
    }


def write(path, items, doc=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in items:
            z.writestr(zipfile.ZipInfo(name, STAMP), data, zipfile.ZIP_DEFLATED)
        if doc is not None:
            z.writestr(zipfile.ZipInfo("manifest.json", STAMP), json.dumps(doc, indent=1), zipfile.ZIP_DEFLATED)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("count", type=int)
    p.add_argument("--distinct", action="store_true")
    args = p.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    base = os.path.join(args.folder, ".base.zip")
    items = entries(0, False)
    if not args.distinct:
        write(base, items)
    for i in range(args.count):
        target = os.path.join(args.folder, "%s.zip" % session(i))
        if args.distinct:
            items = entries(i, True)
            write(target, items, manifest(items, session(i), machine(i)))
            continue
        # A copy of the one archive with the manifest appended as its last entry.
        shutil.copyfile(base, target)
        with zipfile.ZipFile(target, "a", zipfile.ZIP_DEFLATED) as z:
            z.writestr(zipfile.ZipInfo("manifest.json", STAMP),
                       json.dumps(manifest(items, session(i), machine(i)), indent=1), zipfile.ZIP_DEFLATED)
    if os.path.exists(base):
        os.remove(base)


if __name__ == "__main__":
    main()
