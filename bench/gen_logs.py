"""Writes a deterministic set of log files of mixed sizes into a folder.

Usage: gen_logs.py FOLDER TOTAL_MB
       gen_logs.py FOLDER case
Files: many small logs (4 KB - 256 KB), some medium (1 - 16 MB), a few large (64 - 160 MB),
filled with log-like lines that compress about as well as real tool logs. "case" writes what a
scanner's support case typically leaves: 20 logs of 10 MB, one of 100 MB and 200 small ones
(4 KB - 256 KB). The same arguments always give the same bytes; an existing complete set is
reused.
"""
import os
import random
import sys

LEVELS = ["INFO ", "TRACE", "DEBUG", "WARN ", "ERROR"]
WORDS = ("scan engine module update signature file registry process thread handle cache proxy "
         "session plugin result archive quarantine heuristic object memory driver service "
         "network upload pattern version component timeout retry").split()


def make_block(rng, size):
    lines, total, n = [], 0, 0
    while total < size:
        n += 1
        line = "%02d:%02d:%02d.%03d [%04x] %s %s: %s 0x%08X (%d)\n" % (
            (n // 3600000) % 24, (n // 60000) % 60, (n // 1000) % 60, n % 1000, rng.randrange(0x10000),
            rng.choice(LEVELS), rng.choice(WORDS).capitalize(),
            " ".join(rng.choice(WORDS) for _ in range(rng.randrange(3, 14))),
            rng.getrandbits(32), rng.randrange(100000))
        lines.append(line)
        total += len(line)
    return "".join(lines).encode()[:size]


def plan(total_bytes, rng):
    sizes, left = [], total_bytes
    # About 40% in large files, 35% in medium ones, the rest in small ones.
    for share, low, high in ((0.40, 64 << 20, 160 << 20), (0.35, 1 << 20, 16 << 20), (1.0, 4 << 10, 256 << 10)):
        budget = min(left, int(total_bytes * share)) if share < 1.0 else left
        while budget > 0:
            size = min(budget, rng.randrange(low, high))
            sizes.append(size)
            budget -= size
            left -= size
    return sizes


def case_plan(rng):
    return [10 << 20] * 20 + [100 << 20] + [rng.randrange(4 << 10, 256 << 10) for _ in range(200)]


def main():
    folder, layout = sys.argv[1], sys.argv[2]
    marker = os.path.join(folder, ".complete")
    if os.path.exists(marker):
        return
    os.makedirs(folder, exist_ok=True)
    seed = 20261216 + (0 if layout == "case" else int(layout))
    rng = random.Random(seed)
    block = make_block(rng, 4 << 20)
    sizes = case_plan(rng) if layout == "case" else plan(int(layout) << 20, rng)
    for index, size in enumerate(sizes):
        with open(os.path.join(folder, "log%04d.log" % index), "wb") as f:
            written, chunk = 0, 0
            while written < size:
                # A per-chunk header keeps files from being byte-identical copies.
                head = b"=== file %d chunk %d ===\n" % (index, chunk)
                piece = (head + block[(chunk * 65537) % len(block):])[:min(size - written, 1 << 20)]
                f.write(piece)
                written += len(piece)
                chunk += 1
    open(marker, "w").close()


if __name__ == "__main__":
    main()
