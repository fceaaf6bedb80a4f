#!/usr/bin/env python3
"""Plays the games of tests/record_digests.py (every kind of game, fixed
answers) for many engine seeds and prints one digest of all their records per
case; with --against DIR, also with the module built in DIR (its
polycorn_self_play extension file) in a fresh interpreter, and exits 1 unless
every digest agrees: the records of two builds, compared byte for byte.

    .venv/bin/python scripts/record_digest.py [--seeds 20] [--against OLD_BUILD/self_play]
"""

import argparse
import importlib
import json
import os
import pathlib
import subprocess
import sys

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"


def digests(seeds):
    # The cases live with the tests, which are not an installed package.
    sys.path.insert(0, str(TESTS))
    cases = importlib.import_module("record_digests")
    return {name: cases.case_digest(name, seeds) for name in cases.CASES}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=20, help="engine seeds per case (default 20)")
    parser.add_argument("--against", help="a directory holding another build of the module")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    mine = digests(options.seeds)
    if options.json:
        print(json.dumps(mine))
        return 0
    import polycorn_self_play

    print(f"{polycorn_self_play.__file__}, {options.seeds} seeds per case")
    for name, value in mine.items():
        print(f"  {name:18s} {value}")
    if options.against is None:
        return 0
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([options.against, os.environ.get("PYTHONPATH", "")]))
    command = [sys.executable, __file__, "--seeds", str(options.seeds), "--json"]
    other = json.loads(subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout)
    differ = [name for name in mine if other.get(name) != mine[name]]
    print(f"against {options.against}: " + ("every case agrees" if not differ else "differ: " + ", ".join(differ)))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
