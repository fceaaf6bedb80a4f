#!/usr/bin/env python3
"""What the driver of a Ray run costs, per game and per actor, measured with
many stand-in actors on this machine: each stands for a node of ``--workers``
CPUs and hands back real records (played once, here, before the runs) as
if its workers had just finished them, one game per worker every
``--seconds``.

    .venv/bin/python scripts/bench_cluster_driver.py [--actors 100] [--workers 6] [--seconds 6]
        [--games 2000] [--idle 20]

Two runs, on one Ray node on the loopback address whose CPUs are only
counted (no stand-in computes anything):

- busy: ``--games`` self-play games through the driver's whole path (the
  answers taken in, the records unpickled, converted and written as shards,
  the manifest), timed by the driver's own CPU time (every thread of its
  process, Ray's included);
- idle: every actor has a range in flight whose games never end, for
  ``--idle`` seconds: the driver's CPU time per actor and second while it
  only waits.

From both it prints how many nodes one driver core feeds at a given rate of
games per node (``--node-rate``, games per second of one node: 0.43 for a
6-core node on 20 x 20 at the default search).
"""

from __future__ import annotations

import argparse
import functools
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


class StoredGames:
    """A stand-in for a node's actor (the methods the driver calls): a range
    of games ends one game per worker every ``seconds``, each game one of
    the stored records. Defined in the script, so Ray ships it by value."""

    def __init__(self, kind, config, host, options):
        self.records = options["records"]
        self.seconds = options["seconds"]
        self.workers = options["workers"]
        self.version = None
        self.changed = threading.Condition()
        self.finished = []
        self.in_flight = False
        self.closed = False

    def node(self):
        import ray

        return ray.get_runtime_context().get_node_id()

    def load(self, version, *weights):
        self.version = version
        return version

    def play(self, first, count, seats=None, wait=0.0):
        self.in_flight = True
        threading.Thread(target=self._run, args=(first, count, self.version), daemon=True).start()
        return self.next_games(wait)

    def _run(self, first, count, version):
        start = time.monotonic()
        for i in range(count):
            end = start + (i // self.workers + 1) * self.seconds
            with self.changed:
                while not self.closed and time.monotonic() < end:
                    self.changed.wait(end - time.monotonic())
                if self.closed:
                    break
                record = self.records[(first + i) % len(self.records)]
                self.finished.append((first + i, version, 0, None, record))
                self.changed.notify_all()
        with self.changed:
            self.in_flight = False
            self.changed.notify_all()

    def next_games(self, wait=0.0):
        deadline = time.monotonic() + wait
        with self.changed:
            while not self.finished and self.in_flight and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            finished, self.finished = self.finished, []
            return finished, self.in_flight, None, 0

    def take(self):  # what a driver that polls its actors calls
        return self.next_games(0.0)

    def close(self):
        with self.changed:
            self.closed = True
            self.changed.notify_all()


def positive(kind):
    def parse(text):
        value = kind(text)
        if not value > 0:
            raise argparse.ArgumentTypeError(f"must be more than 0, not {text}")
        return value

    return parse


def stored_records(dim: int, games: int) -> list:
    from polycorn_train.common.config import GameConfig
    from polycorn_train.local.selfplay import run_selfplay
    from polycorn_train.local.session import HostSettings

    records = []
    with tempfile.TemporaryDirectory() as out:
        run_selfplay(
            GameConfig(dim=dim, sims_per_move=2),
            games,
            os.path.join(out, "data"),
            host=HostSettings(workers=min(games, 2), seed=1),
            progress=False,
            on_record=lambda *record: records.append(record),
        )
    return records


def busy_run(address, config, args, players) -> tuple:
    """(driver CPU seconds, of them its main thread's, wall seconds, games)
    of one run of the whole path."""
    from polycorn_train.cluster import runs as cluster_runs

    cluster_runs.ClusterPlayers = players  # type: ignore[attr-defined]  # the stand-ins instead of actors
    with tempfile.TemporaryDirectory() as out:
        cpu, main, wall = time.process_time(), time.thread_time(), time.perf_counter()
        outcome = cluster_runs.run_selfplay_cluster(
            address, config, args.games, os.path.join(out, "data"), progress=False
        )
        cpu, main, wall = time.process_time() - cpu, time.thread_time() - main, time.perf_counter() - wall
    if not outcome.run.ok:
        raise SystemExit(f"the busy run failed: {outcome.run.failures or 'interrupted'}")
    return cpu, main, wall, outcome.run.games


def idle_run(ray, config, args, players) -> tuple:
    """Driver CPU seconds (all threads, and the main thread's) per actor
    and second while every actor plays a range that does not end."""
    from polycorn_train.net.network import default_network

    held = players(ray, "selfplay", config, _host(), stand_in={**players.keywords["stand_in"], "seconds": 1e9})
    try:
        held.load([default_network(config.rep)])
        deadline: list = [None]

        def stop():
            if deadline[0] is None and all(a.range is not None for a in held.actors):
                deadline[0] = (time.monotonic() + args.idle, time.process_time(), time.thread_time())
            return deadline[0] is not None and time.monotonic() >= deadline[0][0]

        actors = len(held.actors)
        held.play(range(actors * 64), lambda game: None, stop=stop)
        cpu, main = time.process_time() - deadline[0][1], time.thread_time() - deadline[0][2]
    finally:
        held.close()
    return cpu / args.idle / actors, main / args.idle / actors


def _host():
    from polycorn_train.local.session import HostSettings

    return HostSettings()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--actors", type=positive(int), default=100, help="stand-in actors (default 100)")
    parser.add_argument("--workers", type=positive(int), default=6, help="workers each stand-in stands for")
    parser.add_argument("--seconds", type=positive(float), default=6.0, help="seconds per game of one worker")
    parser.add_argument("--games", type=positive(int), default=2000, help="games of the busy run")
    parser.add_argument("--idle", type=positive(float), default=20.0, help="seconds of the idle run")
    parser.add_argument("--dim", type=positive(int), default=20, help="board of the stored records")
    parser.add_argument("--node-rate", type=positive(float), default=0.43, help="games per second of one node")
    args = parser.parse_args()

    os.environ["RAY_memory_monitor_refresh_ms"] = "0"
    import ray
    from ray.cluster_utils import Cluster

    from polycorn_train.cluster.driver import ClusterPlayers, NodeSlot, connect
    from polycorn_train.common.config import GameConfig

    config = GameConfig(dim=args.dim, sims_per_move=2)
    records = stored_records(args.dim, 8)
    positions = sum(len(history) for history, _, _ in records) / len(records)
    cpus = args.actors * args.workers
    cluster = Cluster(
        initialize_head=True,
        head_node_args={"node_ip_address": "127.0.0.1", "num_cpus": cpus, "include_dashboard": False},
    )
    try:
        connect(cluster.address)
        node_id = ray.get_runtime_context().get_node_id()
        options = {"records": records, "seconds": args.seconds, "workers": args.workers}
        players = functools.partial(
            _players,
            ClusterPlayers,
            actor_class=StoredGames,
            slots=[NodeSlot(node_id, args.workers) for _ in range(args.actors)],
            stand_in=options,
        )
        print(
            f"{args.actors} stand-in actors of {args.workers} workers, one game per worker every {args.seconds:g} s "
            f"(at most {args.actors * args.workers / args.seconds:.0f} games/s); records of {positions:.0f} positions"
        )
        cpu, main, wall, games = busy_run(cluster.address, config, args, players)
        per_game = cpu / games
        print(
            f"busy: {games} games in {wall:.1f} s ({games / wall:.1f} games/s), driver CPU {cpu:.1f} s "
            f"({main:.1f} s in its main thread): {1000 * per_game:.2f} ms per game"
        )
        per_actor, main_per_actor = idle_run(ray, config, args, players)
        print(
            f"idle: driver CPU {1000 * per_actor:.3f} ms per actor and second "
            f"({1000 * main_per_actor:.3f} ms in its main thread; {args.idle:g} s)"
        )
        # One core: per_game * rate * nodes + per_actor * nodes = 1.
        nodes = 1 / (per_game * args.node_rate + per_actor)
        print(f"one driver core feeds about {nodes:.0f} nodes of {args.node_rate:g} games/s each")
    finally:
        ray.shutdown()
        cluster.shutdown()


def _players(cls, ray, kind, config, host, report=None, options=None, actor_class=None, slots=None, stand_in=None):
    """ClusterPlayers of stand-ins, called as the driver calls it."""
    return cls(ray, kind, config, host, report=report, options=stand_in, actor_class=actor_class, slots=slots)


if __name__ == "__main__":
    main()
