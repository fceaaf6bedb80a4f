#!/usr/bin/env python3
"""Benchmark of the Ray backend against the local one, in one run, on the
same cores of this machine, and the sizes a many-machine run is planned by.

    .venv/bin/python scripts/bench_cluster.py [--cores 6] [--dim 20] [--sims 16] [--games 192]

The process first confines itself (and so everything it starts, Ray's
services included) to the first ``--cores`` cores. It then plays the same
self-play games with the local backend (``--cores`` workers) and with a Ray
cluster of 1, 2 and 3 nodes on the loopback address sharing those cores
(each node gets an equal share of the CPUs, the first ones one more when
they do not divide evenly; one actor per node), each run
from the start of its processes (Ray's actors included) to its last game, and prints evaluations
per second of each. From the records of the cluster runs it measures what
one finished game weighs on its way to the driver (the serialised record)
and on disk (its share of a shard), and how many records per second one
driver turns into shards.
"""

from __future__ import annotations

import argparse
import os
import pickle
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from polycorn_train.common.config import GameConfig
from polycorn_train.data.dataset import ShardWriter
from polycorn_train.local.selfplay import run_selfplay
from polycorn_train.local.session import HostSettings

# Every backend plays the same games: a chunk of engine games starting at game
# n draws from SEED + n, and all of them cut the games into the same chunks of
# 16. Random games would differ in length, and the run's last game sets its
# time.
SEED = 1
# The clusters measured: 1, 2 and 3 nodes on the same cores.
NODES = (1, 2, 3)


def local_run(config, games, cores, out):
    host = HostSettings(workers=cores, seed=SEED)
    outcome = run_selfplay(config, games, out, host=host, progress=False)
    return checked(outcome.run)


def checked(run):
    """A run that was interrupted (Ctrl-C) ends the benchmark too."""
    if run.interrupted:
        raise SystemExit("interrupted")
    return run


def cluster_run(config, games, cores, nodes, out, records, settle):
    import ray
    from ray.cluster_utils import Cluster

    from polycorn_train.cluster.driver import connect
    from polycorn_train.cluster.runs import run_selfplay_cluster

    head, *others = shares(cores, nodes)
    loopback = "127.0.0.1"
    cluster = Cluster(
        initialize_head=True, head_node_args={"node_ip_address": loopback, "num_cpus": head, "include_dashboard": False}
    )
    try:
        for cpus in others:
            cluster.add_node(node_ip_address=loopback, num_cpus=cpus)
        connect(cluster.address)
        # A cluster that was just started is still starting Ray's idle worker
        # processes on every node, a burst of imports that would fall into
        # the timed run; the clusters a user runs on were started long before.
        time.sleep(settle)
        outcome = run_selfplay_cluster(
            cluster.address,
            config,
            games,
            out,
            host=HostSettings(seed=SEED),
            progress=False,
            on_record=lambda *r: records.append(r),
        )
        return checked(outcome.run)
    finally:
        ray.shutdown()
        cluster.shutdown()


def shares(cores: int, nodes: int) -> list:
    """The CPUs of each of ``nodes`` nodes on ``cores`` cores: all of them,
    as evenly as they divide."""
    return [cores // nodes + int(i < cores % nodes) for i in range(nodes)]


def parse_arguments(parser):
    """The arguments, each checked: --cores at least one per node of the
    largest cluster and at most the cores this process may use."""
    args = parser.parse_args()
    usable = len(os.sched_getaffinity(0))
    if not NODES[-1] <= args.cores <= usable:
        parser.error(
            f"--cores must be from {NODES[-1]} (one per node) to {usable} (the cores usable here), not {args.cores}"
        )
    for name in ("dim", "sims", "games", "rounds"):
        if getattr(args, name) < 1:
            parser.error(f"--{name} must be at least 1, not {getattr(args, name)}")
    if not args.settle >= 0:
        parser.error(f"--settle must be 0 or more seconds, not {args.settle}")
    return args


def write_rate(records, dim, rep) -> tuple[float, float]:
    """Records per second one driver converts and writes as shards."""
    with tempfile.TemporaryDirectory() as out:
        writer = ShardWriter(out, {"dim": dim, "rep": rep}, games_per_shard=64)
        start = time.perf_counter()
        rounds = max(1, 64 // len(records))
        for _ in range(rounds):
            for record in records:
                writer.add(*record)
        writer.close()
        seconds = time.perf_counter() - start
        shard_bytes = sum(os.path.getsize(os.path.join(out, s["file"])) for s in writer.manifest["shards"])
        return rounds * len(records) / seconds, shard_bytes / (rounds * len(records))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cores", type=int, default=6, help="cores shared by every backend (3 or more)")
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--sims", type=int, default=16)
    parser.add_argument("--games", type=int, default=192, help="games per run (default 192: 32 per worker of 6)")
    parser.add_argument("--rounds", type=int, default=2, help="times every backend is measured, in turn")
    parser.add_argument("--settle", type=float, default=10.0, help="seconds a new cluster is left to start")
    args = parse_arguments(parser)
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    # Ray runs its workers at niceness 15; on a machine shared with other
    # work that alone would cost them a part of their cores.
    os.environ["RAY_worker_niceness"] = "0"
    # Nor may Ray's memory monitor stop an actor because other programs
    # fill this machine's memory.
    os.environ["RAY_memory_monitor_refresh_ms"] = "0"
    config = GameConfig(dim=args.dim, sims_per_move=args.sims)
    print(f"{args.games} self-play games on {args.dim} x {args.dim}, {args.sims} simulations, {args.cores} cores")
    records: list = []
    rates: dict = {}  # backend: evaluations/s of every round
    for round_ in range(args.rounds):
        with tempfile.TemporaryDirectory() as tmp:
            local = local_run(config, args.games, args.cores, os.path.join(tmp, "local"))
            base = local.evaluations_per_second
            rates.setdefault("local", []).append(base)
            print(f"round {round_ + 1}: local, {args.cores} workers: {base:6.0f} evaluations/s ({local.seconds:.1f} s)")
            for nodes in NODES:
                out = os.path.join(tmp, f"ray{nodes}")
                run = cluster_run(config, args.games, args.cores, nodes, out, records, args.settle)
                rate = run.evaluations_per_second
                rates.setdefault(nodes, []).append(rate)
                print(
                    f"round {round_ + 1}: Ray, {nodes} node(s) of {'+'.join(map(str, shares(args.cores, nodes)))} CPUs: "
                    f"{rate:6.0f} "
                    f"evaluations/s ({run.seconds:.1f} s, {100 * (rate / base - 1):+.1f} % against local)"
                )
    base = sum(rates["local"]) / len(rates["local"])
    print(f"mean of {args.rounds} rounds: local {base:.0f} evaluations/s")
    for nodes in NODES:
        rate = sum(rates[nodes]) / len(rates[nodes])
        print(
            f"mean of {args.rounds} rounds: Ray, {nodes} node(s): {rate:.0f} evaluations/s, {100 * (rate / base - 1):+.1f} %"
        )
    sizes = [len(pickle.dumps(r, protocol=5)) for r in records]
    positions = sum(len(h) for h, _, _ in records) / len(records)
    per_second, on_disk = write_rate(records, args.dim, config.rep)
    print(
        f"one finished game: {positions:.0f} positions, {sum(sizes) / len(sizes) / 1024:.1f} KiB to the driver, "
        f"{on_disk / 1024:.1f} KiB in a shard; one driver writes {per_second:.0f} games/s"
    )


if __name__ == "__main__":
    main()
