#!/usr/bin/env python3
"""Benchmark of the extension module on a 20 x 20 board with an instant
in-process host (a queue that keeps the latest request, a pipe that returns one
fixed reply), pinned to one core.

For sims_per_move 64 and 256 it plays self-play games, each in a fresh
interpreter so that its peak resident memory is that game's, and reports
simulations per second, microseconds per simulation and the peak memory. The
share of the time spent building requests (encoding plus the Python lists) and
inside the host's put/recv comes from a second copy of the module built with
the CMake option POLYCORN_SELF_PLAY_PROFILE into build/bench-profile, whose
calls report their own timings. Finally it plays matches against random
players and reports matches per second.

    .venv/bin/python scripts/bench_selfplay.py [--games N] [--matches-seconds S] [--no-profile]
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
PROFILE_BUILD = ROOT / "build" / "bench-profile"
SIMS = (64, 256)
DIM = 20

GAME = r"""
import json, os, random, resource, sys, time
sys.path.insert(0, sys.argv[1])
if sys.argv[2]:
    sys.path.insert(0, sys.argv[2])
cpu = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpu})
import polycorn_self_play as psp
from fake_host import Host, NullStdout, ResultQueue, make_config

sims, games, dim = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(12345)
reply = ([rng.gauss(0.0, 1.0) for _ in range(dim * dim)], [0.0] * 4)
config = make_config(dim=dim, rep=1, sims_per_move=sims, sample_moves=30, c_base=19652.0, c_init=1.25,
                     dirichlet_alpha=0.3, exploration_fraction=0.25)
rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
tiles = 0
sys.stdout = NullStdout()
start = time.perf_counter()
for game in range(games):
    host, results = Host(reply=reply, keep="last"), ResultQueue()
    assert psp.play_training_game(game, config, results, host.queue, host.pipe) == 0
    tiles += len(results.items[0][1][0])
elapsed = time.perf_counter() - start
sys.stdout = sys.__stdout__
print(json.dumps(dict(tiles=tiles, seconds=elapsed, rss_before_kb=rss_before,
                      rss_peak_kb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)))
"""

MATCHES = r"""
import json, os, random, sys, time
sys.path.insert(0, sys.argv[1])
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import polycorn_self_play as psp
from fake_host import Host, NullStdout, ResultQueue, make_config

seconds, dim = float(sys.argv[2]), int(sys.argv[3])
rng = random.Random(12345)
reply = ([rng.gauss(0.0, 1.0) for _ in range(dim * dim)], [0.0] * 4)
config = make_config(dim=dim)
games = 0
start = time.perf_counter()
while time.perf_counter() - start < seconds or games < 3:
    host, results = Host(reply=reply, keep="last"), ResultQueue()
    assert psp.play_test_against_random(games, config, results, host.queue, host.pipe) == 0
    games += 1
elapsed = time.perf_counter() - start
print(json.dumps(dict(games=games, seconds=elapsed)))
"""

PROFILE_LINE = re.compile(r"polycorn_self_play profile: (.*)")


def run(script, *args):
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"benchmark run failed:\n{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def build_profiling_module():
    """Builds the module with timing counters; returns its directory or None."""
    cmake = shutil.which("cmake")
    if cmake is None:
        return None
    configure = [
        cmake,
        "-S",
        str(ROOT),
        "-B",
        str(PROFILE_BUILD),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DPOLYCORN_BUILD_EXTENSION=ON",
        "-DPOLYCORN_BUILD_TESTS=OFF",
        "-DPOLYCORN_BUILD_BENCHMARKS=OFF",
        "-DPOLYCORN_SELF_PLAY_PROFILE=ON",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    ninja = shutil.which("ninja") or shutil.which("ninja", path=str(pathlib.Path(sys.executable).parent))
    if ninja and not (PROFILE_BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    steps = [
        configure,
        [cmake, "--build", str(PROFILE_BUILD), "--target", "polycorn_self_play", "-j", str(os.cpu_count() or 1)],
    ]
    for step in steps:
        if subprocess.run(step, capture_output=True, text=True).returncode != 0:
            return None
    return PROFILE_BUILD / "self_play"


def profile_shares(module_dir, sims, games):
    """(request building share, host share) of the call time, from the timing counters."""
    _, stderr = run(GAME, TESTS, module_dir, sims, games, DIM)
    totals = {"call_ns": 0, "encode_ns": 0, "build_ns": 0, "host_ns": 0}
    for line in stderr.splitlines():
        match = PROFILE_LINE.match(line)
        if match:
            for field in match.group(1).split():
                key, value = field.split("=")
                if key in totals:
                    totals[key] += int(value)
    if totals["call_ns"] == 0:
        return None
    return (totals["encode_ns"] + totals["build_ns"]) / totals["call_ns"], totals["host_ns"] / totals["call_ns"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=1, help="self-play games per setting (default 1)")
    parser.add_argument("--matches-seconds", type=float, default=3.0, help="time spent on matches (default 3)")
    parser.add_argument("--no-profile", action="store_true", help="skip the timing build and the shares")
    options = parser.parse_args()

    module_dir = None if options.no_profile else build_profiling_module()
    print(f"self-play benchmark: {DIM} x {DIM}, instant in-process host, one core, {options.games} game(s) per setting")
    for sims in SIMS:
        figures, _ = run(GAME, TESTS, "", sims, options.games, DIM)
        simulations = figures["tiles"] * sims
        per_second = simulations / figures["seconds"]
        shares = profile_shares(module_dir, sims, options.games) if module_dir else None
        share_text = (
            "requests   n/a   host   n/a"
            if shares is None
            else f"requests {shares[0] * 100:5.1f}%  host {shares[1] * 100:5.1f}%"
        )
        print(
            f"sims_per_move {sims:4d}: tiles {figures['tiles']:5d}  simulations {simulations:8d}  "
            f"sims/s {per_second:9.0f}  us/sim {1e6 / per_second:7.2f}  {share_text}  "
            f"peak RSS {figures['rss_peak_kb'] / 1024:7.1f} MB (before the game {figures['rss_before_kb'] / 1024:6.1f} MB)"
        )
    figures, _ = run(MATCHES, TESTS, options.matches_seconds, DIM)
    print(
        f"matches against random players: {figures['games'] / figures['seconds']:8.2f} per second "
        f"({figures['games']} matches in {figures['seconds']:.2f} s)"
    )


if __name__ == "__main__":
    main()
