#!/usr/bin/env python3
"""End-to-end benchmark of self-play on the engine: evaluations per second
of the inference paths side by side, each beside the network-alone ceiling
through the same path, in one run.

    .venv/bin/python scripts/bench_end_to_end.py [--paths onnx,freeze] [--rounds 3] [--dim 20] [--sims 100]

Plays self-play with the default network (or --model) with one in-process
engine worker per core, nothing written to disk, in alternated runs: every
round runs each path of --paths once, in turns (A B, then B A, ...), each
run a fresh session. After a warm-up a run counts the evaluations answered
in a few windows. After each window the workers are stopped (SIGSTOP) while
as many processes, each with its own copy of the network and one thread,
time the network alone at the workers' batch, through the same path and
allocator settings, under the same load of the machine; then the workers go
on. Per path it prints the minimum, median and maximum over the runs of the
end-to-end rate, of the ceiling and of their ratio, and per round the ratio
of each path to the first. Then, unless left out, the first path once with
the workers beside the inference server, the network alone in one process
at a few thread counts, and scripts/bench_host.py (the per-game path).
Prints the same lines every run. Pin it to a few cores with taskset: the
workers are as many as the cores it may use.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from polycorn_train.net.inference import FREEZE, ONNX, PATHS, keep_freed_memory

ALLOCATOR = keep_freed_memory()  # before torch allocates anything

import torch  # noqa: E402

from polycorn_train.common.config import GameConfig  # noqa: E402
from polycorn_train.local.engine_workers import INPROCESS, SERVER, EnginePool  # noqa: E402
from polycorn_train.local.server import BATCHES  # noqa: E402
from polycorn_train.local.session import HostSettings, Session, engine_server_threads  # noqa: E402
from polycorn_train.local.workers import SELFPLAY, available_cores  # noqa: E402
from polycorn_train.net.bench import NetworkCrew, Setting, forward_rate, load  # noqa: E402
from polycorn_train.net.network import DEFAULT_ARCHITECTURE  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def numbers(text: str) -> list:
    return [int(part) for part in text.split(",") if part]


def paths(text: str) -> list:
    chosen = [part for part in text.split(",") if part]
    unknown = [p for p in chosen if p not in PATHS]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(f"paths are some of {', '.join(PATHS)}, not {text!r}")
    return chosen


def spread(values) -> str:
    """min - median - max."""
    return f"{min(values):.0f} - {statistics.median(values):.0f} - {max(values):.0f}"


def spread_of(values, scale: float = 1.0, digits: int = 2) -> str:
    scaled = [scale * v for v in values]
    return f"{min(scaled):.{digits}f} - {statistics.median(scaled):.{digits}f} - {max(scaled):.{digits}f}"


def drain(session, seconds: float) -> None:
    """Lets the workers play for ``seconds``, reading what they send."""
    end = time.perf_counter() + seconds
    for event in session.pool.events(0.05):
        if event is not None and event.message is not None and event.message[0] in ("fatal", "failed"):
            raise SystemExit(f"worker stopped: {event.message[2]}")
        if time.perf_counter() >= end:
            return
    raise SystemExit("the workers ended before the benchmark did")


def until_playing(session, timeout: float = 300.0) -> None:
    """Waits until every worker has had a batch answered: the warm-up
    starts with all networks loaded, however long that took."""
    from polycorn_train.local.engine_workers import BATCHES as WORKER_BATCHES
    from polycorn_train.local.engine_workers import SLOTS

    end = time.perf_counter() + timeout
    c = session.pool.counters
    while any(c[w * SLOTS + WORKER_BATCHES] == 0 for w in range(session.pool.workers)):
        if time.perf_counter() >= end:
            raise SystemExit("the workers did not start playing in time")
        drain(session, 0.1)


def counts(session, inference: str):
    """(evaluations, network passes, worker batches, largest batch) so far."""
    totals = session.pool.totals()
    passes = session.server.counters[BATCHES] if inference == SERVER else totals.batches
    return totals.evaluations, passes, totals.batches, totals.largest_batch


def signal_workers(session, signum) -> None:
    for process in session.pool.processes.values():
        os.kill(process.pid, signum)


def end_to_end(args, inference: str, workers: int, threads: int, path: str, crew=None) -> dict:
    """Self-play windows on ``path``; with ``crew``, after each window the
    workers are stopped (SIGSTOP) while the crew times the network alone
    at the workers' batch, under the same load of the machine."""
    config = GameConfig(dim=args.dim, rep=args.rep, sims_per_move=args.sims)
    host = HostSettings(workers=workers, threads=threads, inference=inference, parallel=args.parallel, path=path)
    session = Session(SELFPLAY, config, None, (args.model,), host)
    pool = session.pool
    assert isinstance(pool, EnginePool), "these workers play on the engine"
    rates: list[float] = []
    alone: list[float] = []
    evaluations = passes = batches = 0
    seconds = 0.0
    try:
        session.start()
        settled = pool.local.path if pool.local is not None else path
        until_playing(session)
        drain(session, args.warmup)
        for _ in range(args.windows):
            t0, (n0, p0, b0, _) = time.perf_counter(), counts(session, inference)
            drain(session, args.window)
            t1, (n1, p1, b1, largest) = time.perf_counter(), counts(session, inference)
            rates.append((n1 - n0) / (t1 - t0))
            evaluations, passes, batches = evaluations + n1 - n0, passes + p1 - p0, batches + b1 - b0
            seconds += t1 - t0
            if crew is not None:
                signal_workers(session, signal.SIGSTOP)
                try:
                    alone.append(crew.measure(args.ceiling_seconds, args.parallel))
                finally:
                    signal_workers(session, signal.SIGCONT)
                drain(session, 1.0)  # back to a steady state before the next window
        totals = pool.totals()
    finally:
        session.close()
    return {
        "path": settled,
        "rate": evaluations / seconds,
        "rates": rates,
        "pass": evaluations / max(passes, 1),
        "batch": evaluations / max(batches, 1),
        "largest": largest,
        "engine share": totals.engine_seconds / max(totals.engine_seconds + totals.evaluate_seconds, 1e-9),
        "workers": workers,
        "threads": threads,
        "alone": statistics.mean(alone) if alone else None,
    }


def alternated(args) -> dict:
    """Every path of ``args.paths`` once per round, in turns; per path the
    list of its runs."""
    runs: dict[str, list[dict]] = {path: [] for path in args.paths}
    setting = Setting(args.parallel, 1, args.workers)
    for round_ in range(args.rounds):
        order = args.paths if round_ % 2 == 0 else args.paths[::-1]
        for path in order:
            with NetworkCrew(setting, args.dim, args.model, args.rep, path) as crew:
                run = end_to_end(args, INPROCESS, args.workers, 1, path, crew)
            runs[path].append(run)
            fell = f" (fell back to {run['path']})" if run["path"] != path else ""
            print(
                f"  round {round_ + 1}, {path:7s}: end to end {run['rate']:7.0f} evaluations/s, network alone "
                f"{run['alone']:7.0f}, {100 * run['rate'] / run['alone']:5.1f} %{fell}  (windows "
                f"{', '.join(f'{x:.0f}' for x in run['rates'])}; batch per worker step {run['batch']:.0f}; "
                f"{100 * run['engine share']:.0f} % of the workers' time in the engine)",
                flush=True,
            )
    return runs


def summarise(args, runs: dict) -> None:
    for path, done in runs.items():
        rates = [r["rate"] for r in done]
        alone = [r["alone"] for r in done]
        shares = [r["rate"] / r["alone"] for r in done]
        print(
            f"  {path:7s}: end to end {spread(rates)} evaluations/s, network alone {spread(alone)}, "
            f"share of the ceiling {spread_of(shares, 100, 1)} %  (min - median - max of {len(done)} runs)"
        )
    base = args.paths[0]
    for path in args.paths[1:]:
        e2e = [r["rate"] / b["rate"] for r, b in zip(runs[base], runs[path])]
        alone = [r["alone"] / b["alone"] for r, b in zip(runs[base], runs[path])]
        print(f"  {base} / {path}, round by round: end to end {spread_of(e2e)} x, network alone {spread_of(alone)} x")


def one_process_ceiling(args, path: str) -> dict:
    rates = {}
    for threads in args.ceiling_threads:
        torch.set_num_threads(threads)
        network = load(args.model, args.rep, path, args.dim)  # onnx takes its threads when set up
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
    parser.add_argument(
        "--paths", type=paths, default=[ONNX, FREEZE], help="inference paths side by side (default onnx,freeze)"
    )
    parser.add_argument("--rounds", type=int, default=3, help="runs of every path (default 3)")
    parser.add_argument("--workers", type=int, default=cores, help="in-process workers (default: every core)")
    parser.add_argument("--parallel", type=int, default=128, help="games in flight per worker (default 128)")
    parser.add_argument("--warmup", type=float, default=15.0, help="seconds of every run before measuring")
    parser.add_argument("--windows", type=int, default=2, help="measured windows per run")
    parser.add_argument("--window", type=float, default=8.0, help="seconds per window")
    parser.add_argument("--ceiling-seconds", type=float, default=3.0)
    parser.add_argument("--no-server", action="store_true", help="leave out the run beside the inference server")
    parser.add_argument("--server-workers", type=int, default=4, help="workers beside the server (default 4)")
    parser.add_argument("--server-threads", type=int, default=None, help="default: as the host chooses")
    parser.add_argument("--ceiling-batches", type=numbers, default=[128, 512], help="one process (default 128,512)")
    parser.add_argument("--ceiling-threads", type=numbers, default=[], help="one process, e.g. 4,8 (default none)")
    parser.add_argument("--per-game-workers", type=numbers, default=[], help="bench_host.py, e.g. 4,8 (default none)")
    args = parser.parse_args()

    arch = DEFAULT_ARCHITECTURE
    name = args.model or f"default network ({arch.channels} channels, {arch.blocks} blocks)"
    print(
        f"end-to-end benchmark: board {args.dim} x {args.dim}, {args.sims} simulations per tile, rep {args.rep}, "
        f"{name}, {cores} cores, {args.workers} workers x 1 thread, {args.parallel} games in flight per worker, "
        f"paths {', '.join(args.paths)}, {args.rounds} rounds, allocator kept: {'yes' if ALLOCATOR else 'no'}",
        flush=True,
    )
    runs = alternated(args)
    summarise(args, runs)
    first = args.paths[0]
    best = max(r["rate"] for r in runs[first])
    if not args.no_server:
        threads = args.server_threads or engine_server_threads(args.server_workers)
        run = end_to_end(args, SERVER, args.server_workers, threads, first)
        print(
            f"  end to end beside the server, {first}: {run['rate']:7.0f} evaluations/s  ({run['workers']} workers, "
            f"server with {run['threads']} threads; windows {', '.join(f'{x:.0f}' for x in run['rates'])}; "
            f"per forward pass {run['pass']:.0f}, largest worker batch {run['largest']:.0f})",
            flush=True,
        )
    if args.ceiling_threads:
        for path in args.paths:
            for setting, rate in one_process_ceiling(args, path).items():
                print(f"  network alone, {path}, {setting.label()}: {rate:8.0f} evaluations/s", flush=True)
    games = {w: per_game(args, w) for w in args.per_game_workers}
    measured = {w: r for w, r in games.items() if r is not None}
    if measured:
        w = max(measured, key=lambda k: measured[k])
        print(
            f"  per-game path:        {measured[w]:8.0f} evaluations/s  (scripts/bench_host.py, best of workers "
            f"{', '.join(f'{k}: {v:.0f}' for k, v in measured.items())})"
        )
        print(f"  engine ({first}) / per game: {best / measured[w]:8.1f} x")


if __name__ == "__main__":
    main()
