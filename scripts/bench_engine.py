#!/usr/bin/env python3
"""Benchmark of SelfPlayEngine on a 20 x 20 board with instant answers (one
fixed float32 reply buffer), pinned to one core, against play_training_game
with the instant in-process host of tests/fake_host.py, in the same run.

Each measurement runs in a fresh interpreter, so that its peak resident
memory is its own. For every number of games in flight it plays that many
self-play games to their end, all at once, and reports simulations per
second (tiles played times simulations per tile, counted as
bench_selfplay.py counts them), its ratio to play_training_game's, the
evaluations per second and the peak resident memory.

With --leaves K1,K2,... every number of games in flight is measured with each
number of leaves per game and batch (SelfPlayEngine's leaves_per_game) in
turn, side by side, each with its ratio to the first.

With --module DIR (twice or more) it measures each build of the module (the
directory that holds its extension file) in turn, every measurement of one
build right after the same measurement of the previous one, so that a drift
of the machine's speed touches them alike, and gives each figure's ratio to
the first build's.

    .venv/bin/python scripts/bench_engine.py [--sims 256] [--parallel 16,64,256] [--games 2] [--leaves 1,2,4,8] [--module DIR ...]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests"
DIM = 20

PREAMBLE = r"""
import json, os, random, resource, sys, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[1])
import polycorn_self_play as psp
from fake_host import make_config

sims, count, dim = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
leaves = int(sys.argv[5]) if len(sys.argv) > 5 else 1
config = make_config(dim=dim, rep=1, sims_per_move=sims, sample_moves=30, c_base=19652.0, c_init=1.25,
                     dirichlet_alpha=0.3, exploration_fraction=0.25)
rng = random.Random(12345)
logits = [rng.gauss(0.0, 1.0) for _ in range(dim * dim)]
"""

FUNCTION = (
    PREAMBLE
    + r"""
from fake_host import Host, NullStdout, ResultQueue
reply = (logits, [0.0] * 4)
tiles = evaluations = 0
sys.stdout = NullStdout()
start = time.perf_counter()
for game in range(count):
    host, results = Host(reply=reply, keep="last"), ResultQueue()
    assert psp.play_training_game(game, config, results, host.queue, host.pipe) == 0
    tiles += len(results.items[0][1][0])
    evaluations += host.count
elapsed = time.perf_counter() - start
sys.stdout = sys.__stdout__
print(json.dumps(dict(tiles=tiles, evaluations=evaluations, seconds=elapsed,
                      rss_peak_kb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)))
"""
)

ENGINE = (
    PREAMBLE
    + r"""
import array
# The answers: one fixed buffer, of which each batch takes its first rows.
policy = memoryview(array.array("f", logits * (count * leaves)))
values = memoryview(array.array("f", [0.0] * (4 * count * leaves)))
cells = dim * dim
engine = psp.SelfPlayEngine(config, count, count, seed=1, **({"leaves_per_game": leaves} if leaves > 1 else {}))
batches = largest = 0
start = time.perf_counter()
while True:
    planes, _ = engine.next_batch()
    n = len(memoryview(planes))
    if n == 0:
        break
    engine.submit(policy[: n * cells], values[: n * 4])
    batches += 1
    largest = max(largest, n)
elapsed = time.perf_counter() - start
tiles = sum(len(record[0]) for _, record in engine.take_finished())
print(json.dumps(dict(tiles=tiles, evaluations=engine.evaluations, seconds=elapsed, batches=batches,
                      largest=largest, rss_peak_kb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)))
"""
)


def run(script, module, *args):
    env = dict(os.environ)
    if module is not None:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (module, env.get("PYTHONPATH")) if p)
    command = [sys.executable, "-c", script, str(TESTS), *map(str, args)]
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit(f"benchmark run failed:\n{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sims", type=int, default=256, help="simulations per tile (default 256)")
    parser.add_argument("--parallel", default="16,64,256", help="games in flight, comma-separated (default 16,64,256)")
    parser.add_argument("--games", type=int, default=2, help="play_training_game games (default 2)")
    parser.add_argument("--leaves", default="1", help="leaves per game and batch, comma-separated (default 1)")
    parser.add_argument(
        "--module", action="append", help="a directory holding a build of the module; twice or more to compare builds"
    )
    options = parser.parse_args()
    modules = options.module or [None]

    print(f"engine benchmark: {DIM} x {DIM}, {options.sims} simulations per tile, one core, instant answers")
    for k, module in enumerate(modules):
        if module is not None:
            print(f"build {k}: {module}")
    label = (lambda k: "") if len(modules) == 1 else (lambda k: f"[build {k}] ")

    def versus(k, rate, first):
        return "" if k == 0 else f"  {rate / first:5.2f} x build 0"

    base_rates = []
    first_leaves = {}
    for k, module in enumerate(modules):
        base = run(FUNCTION, module, options.sims, options.games, DIM)
        base_rate = base["tiles"] * options.sims / base["seconds"]
        base_rates.append(base_rate)
        print(
            f"{label(k)}play_training_game, instant in-process host: sims/s {base_rate:9.0f}  "
            f"evaluations/s {base['evaluations'] / base['seconds']:8.0f}  ({options.games} games, {base['tiles']} tiles, "
            f"{base['seconds']:.1f} s)  peak RSS {base['rss_peak_kb'] / 1024:7.1f} MB"
            f"{versus(k, base_rate, base_rates[0])}"
        )
    leaves_list = [int(k) for k in options.leaves.split(",")]
    for parallel in (int(p) for p in options.parallel.split(",")):
        for leaves in leaves_list:
            rates = []
            for k, module in enumerate(modules):
                args = (options.sims, parallel, DIM) + ((leaves,) if leaves > 1 else ())
                figures = run(ENGINE, module, *args)
                rate = figures["tiles"] * options.sims / figures["seconds"]
                rates.append(rate)
                if leaves == leaves_list[0]:
                    first_leaves[k] = rate
                leaves_text = "" if leaves_list == [1] else f", {leaves} leaves each"
                by_leaves = (
                    "" if leaves == leaves_list[0] else f"  {rate / first_leaves[k]:5.2f} x {leaves_list[0]} leaves"
                )
                print(
                    f"{label(k)}engine, {parallel:4d} games in flight{leaves_text}:        sims/s {rate:9.0f}  "
                    f"evaluations/s {figures['evaluations'] / figures['seconds']:8.0f}  {rate / base_rates[k]:5.2f} x  "
                    f"({figures['tiles']} tiles, {figures['seconds']:.1f} s, {figures['batches']} batches of at most "
                    f"{figures['largest']})  peak RSS {figures['rss_peak_kb'] / 1024:7.1f} MB"
                    f"{versus(k, rate, rates[0])}{by_leaves}"
                )


if __name__ == "__main__":
    main()
