#!/usr/bin/env python3
"""How far several leaves per game and batch move the search: builds the
C++ tool self_play/bench/visit_distance.cpp (in build/release) and prints, for
mid-game positions of random games, the total-variation distance between the
root visit fractions of a one-leaf search and of a K-leaf search of the same
position with the same stand-in network, next to the distance between two
one-leaf searches that differ only in their seed (the noise floor); without
and with the root's Dirichlet noise.

    .venv/bin/python scripts/bench_visit_distance.py [--positions 200] [--dims 7,20] [--sims 100,400] [--leaves 2,4,8]
"""

import argparse
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "release"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--positions", type=int, default=200, help="positions per board side (default 200)")
    parser.add_argument("--dims", default="7,20", help="board sides, comma-separated (default 7,20)")
    parser.add_argument("--sims", default="100,400", help="simulations per search, comma-separated (default 100,400)")
    parser.add_argument(
        "--leaves", default="2,4,8", help="leaves per batch to compare, comma-separated (default 2,4,8)"
    )
    options = parser.parse_args()
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release", "-DPOLYCORN_BUILD_BENCHMARKS=ON"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", str(BUILD), "-j", jobs, "--target", "visit_distance"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    tool = BUILD / "self_play" / "visit_distance"
    for noise in (0, 1):
        print(
            f"root visit distributions, {options.positions} mid-game positions per board side, "
            f"{'with' if noise else 'without'} root noise (total-variation distance)",
            flush=True,
        )
        command = [str(tool), str(options.positions), options.dims, options.sims, options.leaves, str(noise)]
        if subprocess.run(command).returncode != 0:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
