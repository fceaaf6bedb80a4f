#!/usr/bin/env python3
"""Benchmark of the network alone: evaluations per second of the host's
inference path over batch sizes and torch thread counts.

    .venv/bin/python scripts/bench_network.py [--dim 20] [--batches 32,64,128,256,512] [--threads 1,2,4,8,15]

Times back-to-back forward passes of the default network (or --model) on a
fixed batch of positions, with the allocator settings and the inference path
(--path, default onnx) the host uses, first in this one process for every
batch size and thread count, then with all cores shared among several
processes that each run their own copy at once (as workers that evaluate
in-process do). Prints one line per setting and the best of each kind.
"""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from polycorn_train.net.inference import DEFAULT_PATH, PATHS, keep_freed_memory

ALLOCATOR = keep_freed_memory()  # before torch allocates anything

import torch  # noqa: E402

from polycorn_train.net.bench import Setting, forward_rate, load, parallel_rate  # noqa: E402
from polycorn_train.net.network import DEFAULT_ARCHITECTURE  # noqa: E402


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def numbers(text: str) -> list:
    return [int(part) for part in text.split(",") if part]


def main():
    n = cores()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dim", type=int, default=20)
    parser.add_argument("--rep", type=int, choices=(1, 2), default=1)
    parser.add_argument("--model", default=None, help="checkpoint (default: the default network)")
    parser.add_argument("--path", choices=PATHS, default=DEFAULT_PATH, help=f"inference path (default {DEFAULT_PATH})")
    parser.add_argument("--batches", type=numbers, default=[32, 64, 128, 256, 512])
    parser.add_argument("--threads", type=numbers, default=sorted({1, 2, 4, 8, n}))
    parser.add_argument(
        "--parallel-threads",
        type=numbers,
        default=[1, 2],
        help="threads per process when all cores are shared among processes (default 1,2)",
    )
    parser.add_argument("--parallel-batches", type=numbers, default=[64, 128, 256])
    parser.add_argument("--seconds", type=float, default=1.5, help="seconds per setting")
    args = parser.parse_args()

    network = load(args.model, args.rep, args.path, args.dim)
    arch = DEFAULT_ARCHITECTURE
    name = args.model or f"default network ({arch.channels} channels, {arch.blocks} blocks)"
    print(
        f"network benchmark: board {args.dim} x {args.dim}, rep {args.rep}, {name}, path {network.path}, "
        f"allocator kept: {'yes' if ALLOCATOR else 'no'}, {n} cores"
    )
    if network.fallback:
        print(f"  ({network.fallback})")
    single = {}
    for threads in args.threads:
        torch.set_num_threads(threads)
        network = load(args.model, args.rep, args.path, args.dim)  # onnx takes its threads when set up
        for batch in args.batches:
            setting = Setting(batch, threads)
            single[setting] = forward_rate(network, args.dim, batch, args.seconds)
            print(f"  one process,  {setting.label()}: {single[setting]:8.0f} evaluations/s", flush=True)
    parallel = {}
    for threads in args.parallel_threads:
        if threads > n:
            continue
        for batch in args.parallel_batches:
            setting = Setting(batch, threads, n // threads)
            parallel[setting] = parallel_rate(setting, args.dim, 2 * args.seconds, args.model, args.rep, args.path)
            print(f"  all cores,    {setting.label()}: {parallel[setting]:8.0f} evaluations/s", flush=True)
    for kind, rates in (("one process", single), ("all cores", parallel)):
        if rates:
            best = max(rates, key=lambda setting: rates[setting])
            print(f"  best {kind}: {rates[best]:8.0f} evaluations/s at {best.label()}")


if __name__ == "__main__":
    main()
