#!/usr/bin/env python3
"""Benchmark of the host's per-game path: self-play evaluations per second
end to end, beside the network's own evaluations per second at the same
batch size.

    .venv/bin/python scripts/bench_host.py [--workers 4] [--dim 20] [--sims 100]

Runs self-play with W worker processes and the inference server (boards
silenced, nothing written to disk) and, after a warm-up, alternates two kinds
of window: an end-to-end window that counts the evaluations the server
answers, and a window in which the server, between two batches, times pure
forward passes of the same network at its batch size (the workers wait
meanwhile). Both thus run in the same process, with the same threads, under
the same load of the machine. The difference is the share lost to the host's
plumbing: queues, packing, batching, replies, and the time the network waits
for the workers' searches.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from polycorn_train.common.config import GameConfig
from polycorn_train.local.server import BATCHES, EVALUATIONS, default_threads
from polycorn_train.local.server_handle import InferenceServer
from polycorn_train.local.session import HostSettings, Session
from polycorn_train.local.workers import SELFPLAY
from polycorn_train.net.network import DEFAULT_ARCHITECTURE


def run_for(session, seconds, tally):
    """Lets self-play run for ``seconds``, reading the workers' messages."""
    end = time.perf_counter() + seconds
    for event in session.pool.events(0.05):
        if event is not None and event.message is not None:
            tally(event.message)
        if time.perf_counter() >= end:
            return
    raise SystemExit("the workers ended before the benchmark did")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--sims", type=int, default=100)
    parser.add_argument("--rep", type=int, choices=(1, 2), default=1)
    parser.add_argument("--model", default=None, help="checkpoint (default: the default network)")
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: as the server chooses)")
    parser.add_argument("--batch-size", type=int, default=None, help="default: the number of workers")
    parser.add_argument("--max-wait-ms", type=float, default=1.0)
    parser.add_argument("--warmup", type=float, default=5.0, help="seconds before measuring")
    parser.add_argument("--rounds", type=int, default=5, help="pairs of windows measured")
    parser.add_argument("--window", type=float, default=4.0, help="seconds of each end-to-end window")
    parser.add_argument("--forward-window", type=float, default=1.5, help="seconds of each forward-only window")
    args = parser.parse_args()

    threads = args.threads or default_threads()
    batch = args.batch_size or args.workers
    config = GameConfig(dim=args.dim, rep=args.rep, sims_per_move=args.sims)
    host = HostSettings(
        workers=args.workers, batch_size=batch, max_wait=args.max_wait_ms / 1000, threads=threads, per_game=True
    )

    finished = {"games": 0, "positions": 0}

    def tally(message):
        if message[0] == "game" and message[5] is not None:
            finished["games"] += 1
            finished["positions"] += len(message[5][0])
        elif message[0] == "fatal":
            raise SystemExit(f"worker stopped: {message[2]}")

    session = Session(SELFPLAY, config, None, (args.model,), host)
    server = session.server
    assert isinstance(server, InferenceServer), "per-game workers talk to a server process"
    e2e_evaluations = e2e_seconds = e2e_batches = 0.0
    alone: list[float] = []
    try:
        session.start()
        counters = server.counters
        run_for(session, args.warmup, tally)
        for _ in range(args.rounds):
            t0, n0, b0 = time.perf_counter(), counters[EVALUATIONS], counters[BATCHES]
            run_for(session, args.window, tally)
            t1, n1, b1 = time.perf_counter(), counters[EVALUATIONS], counters[BATCHES]
            e2e_seconds += t1 - t0
            e2e_evaluations += n1 - n0
            e2e_batches += b1 - b0
            alone.append(server.time_forward(args.dim, batch, args.forward_window))
            run_for(session, 0.5, tally)  # back to a steady state before the next window
        stats = server.stop()
    finally:
        session.close()
    assert stats is not None, "the server sent its statistics when it stopped"

    e2e = e2e_evaluations / e2e_seconds
    network = sum(alone) / len(alone)
    arch = DEFAULT_ARCHITECTURE
    name = args.model or f"default network ({arch.channels} channels, {arch.blocks} blocks)"
    b = max(stats.batches, 1)
    print(
        f"host benchmark: {args.workers} workers, board {args.dim} x {args.dim}, {args.sims} simulations per tile, "
        f"rep {args.rep}, {name}, {threads} torch threads, batches of up to {batch}"
    )
    print(
        f"  self-play end to end: {e2e:8.0f} evaluations/s  (mean batch {e2e_evaluations / max(e2e_batches, 1):.2f}; "
        f"{args.rounds} windows, {e2e_seconds:.1f} s in all, after {args.warmup:.1f} s warm-up)"
    )
    print(
        f"  network alone:        {network:8.0f} evaluations/s  (forward passes at batch {batch}; "
        f"{args.rounds} windows: {', '.join(f'{r:.0f}' for r in alone)})"
    )
    print(f"  lost to plumbing:     {100 * (1 - e2e / network):8.1f} %")
    print(
        f"  server, per batch:    waiting for a first request {1e3 * stats.idle_seconds / b:.3f} ms, "
        f"gathering the batch {1e3 * stats.gather_seconds / b:.3f} ms, "
        f"network {1e3 * stats.forward_seconds / b:.3f} ms, replies {1e3 * stats.send_seconds / b:.3f} ms"
    )
    print(f"  games finished:       {finished['games']} ({finished['positions']} positions)")


if __name__ == "__main__":
    main()
