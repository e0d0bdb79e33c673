#!/usr/bin/python3
"""Writes a deterministic payload of about 200 MB for the extraction benchmark.

    make_bench_payload.py FOLDER

Text logs (about 100 MB), Windows binaries (about 50 MB: Wine's own PE DLLs, taken in name
order), incompressible data (10 MB) and many small files (about 8,000, some 35 MB), with
WREN.xml at the top. The same machine always gets the same bytes.
"""
import os
import random
import sys

WINE_PE_DIR = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"
MB = 1 << 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def log_lines(rng, count):
    levels = [b"INFO", b"WARN", b"ERROR", b"TRACE", b"DEBUG"]
    words = [b"scan", b"file", b"registry", b"quarantine", b"signature", b"update", b"engine",
             b"heuristic", b"clean", b"process", b"module", b"thread", b"timeout", b"retry",
             b"C:\\Windows\\System32\\drivers", b"HKLM\\SOFTWARE\\Microsoft", b"access denied"]
    lines = []
    for i in range(count):
        text = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 12)))
        lines.append(b"2026-%02d-%02d %02d:%02d:%02d.%03d [%s] %05d 0x%08X %s\r\n" % (
            rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59),
            rng.randint(0, 59), rng.randint(0, 999), rng.choice(levels), rng.randint(0, 99999),
            rng.getrandbits(32), text))
    return lines


def main(root):
    rng = random.Random(20261216)
    write(os.path.join(root, "WREN.xml"),
          b"<Config><Root>QuillVaren WrenfieldSafeguard</Root><Plugins/></Config>\n")

    pool = log_lines(rng, 20000)
    for i in range(50):
        size, chunks = 2 * MB, []
        while size > 0:
            part = b"".join(rng.choices(pool, k=256))
            chunks.append(part)
            size -= len(part)
        write(os.path.join(root, "FW_WREN", "logs", "scan%02d.log" % i), b"".join(chunks))

    total = 0
    for name in sorted(os.listdir(WINE_PE_DIR)):
        path = os.path.join(WINE_PE_DIR, name)
        if not name.endswith(".dll") or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        write(os.path.join(root, "FW_WREN", "bin", name), data)
        total += len(data)
        if total >= 50 * MB:
            break

    write(os.path.join(root, "internal", "data", "signatures.bin"), rng.randbytes(10 * MB))

    for folder in range(40):
        for i in range(200):
            body = b"".join(rng.choices(pool, k=rng.randint(5, 40)))
            if i % 5 == 0:
                body += rng.randbytes(rng.randint(100, 3000))
            write(os.path.join(root, "Updater", "db", "%02d" % folder, "item%03d.dat" % i), body)


if __name__ == "__main__":
    main(sys.argv[1])
