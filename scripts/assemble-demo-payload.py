#!/usr/bin/env python3
"""Assembles the demo payload: the sources in tools/demo-payload plus the programs the build
made, placed as tools/demo-payload/programs.txt says.

    scripts/assemble-demo-payload.py BIN_DIR OUTPUT_DIR
"""
import os
import shutil
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "demo-payload")
LIST = "programs.txt"


def main(bin_dir, output):
    if os.path.exists(output):
        shutil.rmtree(output)
    shutil.copytree(SOURCE, output, ignore=shutil.ignore_patterns(LIST))
    with open(os.path.join(SOURCE, LIST)) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            target, program = line.split()
            built = os.path.join(bin_dir, program)
            if not os.path.isfile(built):
                sys.exit("assemble: %s is missing; build first" % built)
            os.makedirs(os.path.dirname(os.path.join(output, target)), exist_ok=True)
            shutil.copyfile(built, os.path.join(output, target))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
