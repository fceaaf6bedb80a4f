#!/usr/bin/env python3
"""End-to-end benchmark of self-play on the engine: evaluations per second,
beside the network-alone ceiling and the per-game path, in one run.

    .venv/bin/python scripts/bench_end_to_end.py [--dim 20] [--sims 100] [--workers N] [--parallel 128]

Plays self-play with the default network (or --model) on every core,
nothing written to disk: first with engine workers that evaluate in their
own processes, then with engine workers that send their batches to the
inference server (--inference chooses one). After a warm-up it counts the
evaluations answered in a few windows. After each window of the in-process
run the workers are stopped (SIGSTOP) while as many processes, each with
its own copy of the network and one thread, time the network alone at
several batch sizes, through the same inference path and allocator
settings, under the same load of the machine; then the workers go on. The
network alone is also timed in one process over thread counts. The best of
these is the ceiling. Last it runs scripts/bench_host.py, the per-game
path, at --per-game-workers and keeps its best end-to-end figure. Prints
the same lines every run.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from polycorn_train.net.inference import PATHS, keep_freed_memory

ALLOCATOR = keep_freed_memory()  # before torch allocates anything

import torch  # noqa: E402

from polycorn_train.common.config import GameConfig  # noqa: E402
from polycorn_train.local.engine_workers import INFERENCE, INPROCESS, SERVER, EnginePool  # noqa: E402
from polycorn_train.local.server import BATCHES  # noqa: E402
from polycorn_train.local.session import HostSettings, Session, engine_server_threads  # noqa: E402
from polycorn_train.local.workers import SELFPLAY, available_cores  # noqa: E402
from polycorn_train.net.bench import NetworkCrew, Setting, forward_rate, load  # noqa: E402
from polycorn_train.net.network import DEFAULT_ARCHITECTURE  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def numbers(text: str) -> list:
    return [int(part) for part in text.split(",") if part]


def drain(session, seconds: float) -> None:
    """Lets the workers play for ``seconds``, reading what they send."""
    end = time.perf_counter() + seconds
    for event in session.pool.events(0.05):
        if event is not None and event.message is not None and event.message[0] in ("fatal", "failed"):
            raise SystemExit(f"worker stopped: {event.message[2]}")
        if time.perf_counter() >= end:
            return
    raise SystemExit("the workers ended before the benchmark did")


def counts(session, inference: str):
    """(evaluations, network passes, worker batches, largest batch) so far."""
    totals = session.pool.totals()
    passes = session.server.counters[BATCHES] if inference == SERVER else totals.batches
    return totals.evaluations, passes, totals.batches, totals.largest_batch


def signal_workers(session, signum) -> None:
    for process in session.pool.processes.values():
        os.kill(process.pid, signum)


def end_to_end(args, inference: str, workers: int, threads: int, crew=None, crew_batches=()) -> dict:
    """Self-play windows; with ``crew``, after each window the workers are
    stopped (SIGSTOP) while the crew times the network alone at each of
    ``crew_batches``, under the same load of the machine."""
    config = GameConfig(dim=args.dim, rep=args.rep, sims_per_move=args.sims)
    host = HostSettings(workers=workers, threads=threads, inference=inference, parallel=args.parallel, path=args.path)
    session = Session(SELFPLAY, config, None, (args.model,), host)
    pool = session.pool
    assert isinstance(pool, EnginePool), "these workers play on the engine"
    rates: list[float] = []
    alone: dict[int, list[float]] = {batch: [] for batch in crew_batches}
    evaluations = passes = batches = 0
    seconds = 0.0
    try:
        session.start()
        drain(session, args.warmup)
        for _ in range(args.rounds):
            t0, (n0, p0, b0, _) = time.perf_counter(), counts(session, inference)
            drain(session, args.window)
            t1, (n1, p1, b1, largest) = time.perf_counter(), counts(session, inference)
            rates.append((n1 - n0) / (t1 - t0))
            evaluations, passes, batches = evaluations + n1 - n0, passes + p1 - p0, batches + b1 - b0
            seconds += t1 - t0
            if crew is not None:
                signal_workers(session, signal.SIGSTOP)
                try:
                    for batch in crew_batches:
                        alone[batch].append(crew.measure(args.ceiling_seconds, batch))
                finally:
                    signal_workers(session, signal.SIGCONT)
                drain(session, 1.0)  # back to a steady state before the next window
        totals = pool.totals()
    finally:
        session.close()
    return {
        "rate": evaluations / seconds,
        "rates": rates,
        "pass": evaluations / max(passes, 1),
        "batch": evaluations / max(batches, 1),
        "largest": largest,
        "engine share": totals.engine_seconds / max(totals.engine_seconds + totals.evaluate_seconds, 1e-9),
        "workers": workers,
        "threads": threads,
        "alone": {batch: sum(r) / len(r) for batch, r in alone.items()},
    }


def one_process_ceiling(args) -> dict:
    network = load(args.model, args.rep, args.path, args.dim)
    rates = {}
    for threads in args.ceiling_threads:
        torch.set_num_threads(threads)
        for batch in args.ceiling_batches:
            rates[Setting(batch, threads)] = forward_rate(network, args.dim, batch, args.ceiling_seconds)
    return rates


def per_game(args, workers: int) -> float | None:
    command = [
        sys.executable,
        os.path.join(HERE, "bench_host.py"),
        *("--workers", str(workers), "--dim", str(args.dim), "--sims", str(args.sims), "--rep", str(args.rep)),
    ]
    if args.model:
        command += ["--model", args.model]
    done = subprocess.run(command, capture_output=True, text=True)
    found = re.search(r"self-play end to end:\s+(\d+) evaluations/s", done.stdout)
    if not found:
        print(f"  (bench_host.py --workers {workers} failed: {done.stderr.strip()[-300:]})")
        return None
    return float(found[1])


def main():
    cores = available_cores()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--sims", type=int, default=100)
    parser.add_argument("--rep", type=int, choices=(1, 2), default=1)
    parser.add_argument("--model", default=None, help="checkpoint (default: the default network)")
    parser.add_argument("--path", choices=PATHS, default="freeze", help="inference path (default freeze)")
    parser.add_argument("--inference", choices=("both", *INFERENCE), default="both")
    parser.add_argument("--workers", type=int, default=cores, help="in-process workers (default: every core)")
    parser.add_argument("--server-workers", type=int, default=4, help="workers beside the server (default 4)")
    parser.add_argument("--server-threads", type=int, default=None, help="default: as the host chooses")
    parser.add_argument("--parallel", type=int, default=128, help="games in flight per worker (default 128)")
    parser.add_argument("--warmup", type=float, default=20.0, help="seconds before measuring")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=float, default=8.0, help="seconds per window")
    parser.add_argument("--ceiling-batches", type=numbers, default=[128, 256, 512])
    parser.add_argument("--ceiling-threads", type=numbers, default=sorted({4, 8, cores}))
    parser.add_argument("--ceiling-parallel-batches", type=numbers, default=[64, 128, 256])
    parser.add_argument("--ceiling-seconds", type=float, default=3.0)
    parser.add_argument("--per-game-workers", type=numbers, default=[4, 8])
    args = parser.parse_args()

    arch = DEFAULT_ARCHITECTURE
    name = args.model or f"default network ({arch.channels} channels, {arch.blocks} blocks)"
    print(
        f"end-to-end benchmark: board {args.dim} x {args.dim}, {args.sims} simulations per tile, rep {args.rep}, {name}, "
        f"path {args.path}, {cores} cores, {args.parallel} games in flight per worker, "
        f"allocator kept: {'yes' if ALLOCATOR else 'no'}"
    )
    runs = {}
    modes = INFERENCE if args.inference == "both" else (args.inference,)
    ceilings = {}
    for inference in modes:
        if inference == INPROCESS:
            setting = Setting(args.parallel, 1, args.workers)
            with NetworkCrew(setting, args.dim, args.model, args.rep, args.path) as crew:
                runs[inference] = run = end_to_end(
                    args, inference, args.workers, 1, crew, args.ceiling_parallel_batches
                )
            for batch, rate in run["alone"].items():
                ceilings[Setting(batch, 1, args.workers)] = rate
            where = f"{run['workers']} workers x 1 thread"
        else:
            threads = args.server_threads or engine_server_threads(args.server_workers)
            runs[inference] = run = end_to_end(args, inference, args.server_workers, threads)
            where = f"{run['workers']} workers, server with {run['threads']} threads"
        print(
            f"  end to end, {inference:9s}: {run['rate']:8.0f} evaluations/s  ({where}; windows "
            f"{', '.join(f'{x:.0f}' for x in run['rates'])}; batch per worker step {run['batch']:.0f}, "
            f"per forward pass {run['pass']:.0f}, largest {run['largest']:.0f}; "
            f"{100 * run['engine share']:.0f} % of the workers' time in the engine)",
            flush=True,
        )
    ceilings.update(one_process_ceiling(args))
    for setting, rate in ceilings.items():
        print(f"  network alone, {setting.label()}: {rate:8.0f} evaluations/s")
    setting = max(ceilings, key=lambda s: ceilings[s])
    best = ceilings[setting]
    print(f"  network alone, best:  {best:8.0f} evaluations/s  (at {setting.label()})", flush=True)
    fastest = max(runs, key=lambda k: runs[k]["rate"])
    e2e = runs[fastest]["rate"]
    print(f"  share of the ceiling: {100 * e2e / best:8.1f} %  ({fastest})")
    games = {w: per_game(args, w) for w in args.per_game_workers}
    measured = {w: r for w, r in games.items() if r is not None}
    if measured:
        w = max(measured, key=lambda k: measured[k])
        print(
            f"  per-game path:        {measured[w]:8.0f} evaluations/s  (scripts/bench_host.py, best of workers "
            f"{', '.join(f'{k}: {v:.0f}' for k, v in measured.items())})"
        )
        print(f"  engine / per game:    {e2e / measured[w]:8.1f} x")


if __name__ == "__main__":
    main()
