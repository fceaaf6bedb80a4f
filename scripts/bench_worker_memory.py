#!/usr/bin/env python3
"""Resident memory of an engine worker against a process that only runs the
network, per inference path.

    .venv/bin/python scripts/bench_worker_memory.py [--paths onnx,freeze] [--dim 20] [--sims 100] [--parallel 128]

For every path of --paths: one in-process engine worker plays self-play
(the default network or --model, --parallel games in flight, nothing
written), and once it has had its first batch answered and --warmup seconds
have passed, its resident memory is sampled every half second for
--seconds; then one process that only runs the same network through the
same path (the allocator settings of a worker, one thread, batches of
--parallel positions back to back) is sampled the same way. Prints per
path the median and largest resident set of both and the difference, and
its anonymous share (heap and other private memory, not the libraries'
pages). With --heap it also plays the worker's loop in this process for
--seconds and prints glibc's own account of the heap (mallinfo2): the
bytes malloc holds, those in use, those free in its holes.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from polycorn_train.net.inference import FREEZE, ONNX, PATHS, keep_freed_memory

ALLOCATOR = keep_freed_memory()  # before torch allocates anything

from polycorn_train.common.config import GameConfig  # noqa: E402
from polycorn_train.local.engine_workers import BATCHES, SLOTS, EnginePool  # noqa: E402
from polycorn_train.local.session import HostSettings, Session  # noqa: E402
from polycorn_train.local.workers import SELFPLAY  # noqa: E402
from polycorn_train.net.bench import NetworkCrew, Setting  # noqa: E402

MB = 1024 * 1024


def paths(text: str) -> list:
    chosen = [part for part in text.split(",") if part]
    if not chosen or any(p not in PATHS for p in chosen):
        raise argparse.ArgumentTypeError(f"paths are some of {', '.join(PATHS)}, not {text!r}")
    return chosen


def memory_of(pid: int) -> tuple:
    """(resident bytes, anonymous resident bytes) of process ``pid``."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            parts = rest.split()
            if len(parts) == 2 and parts[1] == "kB":
                fields[name] = int(parts[0]) * 1024
    return fields.get("Rss", 0), fields.get("Anonymous", 0)


class Sampler:
    """Samples the memory of ``pid`` every ``interval`` seconds in a thread
    of its own until stopped."""

    def __init__(self, pid: int, interval: float = 0.5):
        self.pid, self.interval = pid, interval
        self.samples: list[tuple[int, int]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(self.interval):
            try:
                self.samples.append(memory_of(self.pid))
            except OSError:
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def summary(self) -> dict:
        rss = [s[0] for s in self.samples]
        anon = [s[1] for s in self.samples]
        return {"rss": statistics.median(rss), "rss max": max(rss), "anon": statistics.median(anon)}


def wait_and_read(session, seconds: float) -> None:
    end = time.perf_counter() + seconds
    for event in session.pool.events(0.1):
        if event is not None and event.message is not None and event.message[0] in ("fatal", "failed"):
            raise SystemExit(f"worker stopped: {event.message[2]}")
        if time.perf_counter() >= end:
            return
    raise SystemExit("the worker ended before the benchmark did")


def worker_memory(args, path: str) -> dict:
    config = GameConfig(dim=args.dim, rep=args.rep, sims_per_move=args.sims)
    host = HostSettings(workers=1, threads=1, parallel=args.parallel, path=path)
    session = Session(SELFPLAY, config, None, (args.model,), host)
    pool = session.pool
    assert isinstance(pool, EnginePool), "the worker plays on the engine"
    try:
        session.start()
        deadline = time.perf_counter() + 300
        while pool.counters[0 * SLOTS + BATCHES] == 0:
            if time.perf_counter() > deadline:
                raise SystemExit("the worker did not start playing in time")
            wait_and_read(session, 0.2)
        wait_and_read(session, args.warmup)
        (process,) = pool.processes.values()
        assert process.pid is not None
        with Sampler(process.pid) as sampler:
            wait_and_read(session, args.seconds)
        result = sampler.summary()
        assert pool.local is not None
        result["path"] = pool.local.path
        result["batch"] = pool.totals().evaluations / max(1, pool.totals().batches)
        return result
    finally:
        session.close()


def network_memory(args, path: str) -> dict:
    with NetworkCrew(Setting(args.parallel, 1, 1), args.dim, args.model, args.rep, path) as crew:
        crew.measure(args.warmup)
        (pid,) = crew.pids
        with Sampler(pid) as sampler:
            crew.measure(args.seconds)
        return sampler.summary()


def heap_account(args, path: str) -> str:
    """Plays the worker's loop here for ``args.seconds`` and reads glibc's
    account of the heap at its end."""
    import polycorn_self_play as module
    import torch

    from polycorn_train.net.inference import BatchNetwork, FreeMemoryRelease
    from polycorn_train.net.network import load_network
    from polycorn_train.play.engine import LocalEvaluator, drive

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (name, ctypes.c_size_t)
            for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks")
            + ("fordblks", "keepcost")
        ]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    torch.set_num_threads(1)
    config = GameConfig(dim=args.dim, rep=args.rep, sims_per_move=args.sims)
    network = BatchNetwork(load_network(args.model, args.rep), args.rep, path=path, example_dim=args.dim)
    evaluate = LocalEvaluator([network], args.dim)
    release = FreeMemoryRelease()
    end = time.perf_counter() + args.warmup + args.seconds
    claimed = [0]

    class Done(Exception):
        pass

    def claim():  # chunks of --parallel games without end, as a worker of a run until stopped
        claimed[0] += 1
        return (claimed[0] - 1) * args.parallel, args.parallel

    def on_batch(stats):
        release.tick()
        if time.perf_counter() >= end:
            raise Done

    try:
        drive(
            claim,
            lambda first, games: module.SelfPlayEngine(config, games, games),
            evaluate,
            lambda number, record: None,
            args.parallel,
            on_batch=on_batch,
        )
    except Done:
        pass
    info = libc.mallinfo2()
    held = info.arena + info.hblkhd
    rss, anon = memory_of(os.getpid())
    return (
        f"malloc holds {held / MB:.0f} MB ({info.hblkhd / MB:.0f} MB in own mappings), {info.uordblks / MB:.0f} MB "
        f"in use, {info.fordblks / MB:.0f} MB free in its holes; resident {rss / MB:.0f} MB, "
        f"{anon / MB:.0f} MB anonymous"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--sims", type=int, default=100)
    parser.add_argument("--rep", type=int, choices=(1, 2), default=1)
    parser.add_argument("--model", default=None, help="checkpoint (default: the default network)")
    parser.add_argument("--paths", type=paths, default=[ONNX, FREEZE], help="inference paths (default onnx,freeze)")
    parser.add_argument("--parallel", type=int, default=128, help="games in flight (default 128)")
    parser.add_argument("--warmup", type=float, default=20.0, help="seconds of play before sampling")
    parser.add_argument("--seconds", type=float, default=40.0, help="seconds of sampling")
    parser.add_argument("--heap", action="store_true", help="also glibc's account of the heap, in this process")
    args = parser.parse_args()

    print(
        f"worker memory: board {args.dim} x {args.dim}, {args.sims} simulations per tile, {args.parallel} games in "
        f"flight, one worker with one thread, allocator kept: {'yes' if ALLOCATOR else 'no'}, "
        f"MALLOC_ARENA_MAX {os.environ.get('MALLOC_ARENA_MAX', 'unset')}",
        flush=True,
    )
    for path in args.paths:
        worker = worker_memory(args, path)
        alone = network_memory(args, path)
        fell = f" (fell back to {worker['path']})" if worker["path"] != path else ""
        print(
            f"  {path:7s}: worker {worker['rss'] / MB:5.0f} MB resident (largest {worker['rss max'] / MB:.0f}, "
            f"{worker['anon'] / MB:.0f} anonymous; batch {worker['batch']:.0f}), network alone "
            f"{alone['rss'] / MB:5.0f} MB (largest {alone['rss max'] / MB:.0f}, {alone['anon'] / MB:.0f} anonymous): "
            f"the worker holds {(worker['rss'] - alone['rss']) / MB:+.0f} MB{fell}",
            flush=True,
        )
        if args.heap:
            print(f"  {path:7s}, the worker's loop in this process: {heap_account(args, path)}", flush=True)


if __name__ == "__main__":
    main()
