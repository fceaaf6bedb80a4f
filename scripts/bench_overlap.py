"""How much the overlap of self-play with training, gate and measure buys:
two ``polycorn loop`` runs side by side at the same load, each with nothing
but a run directory, a board side and a time budget, on cores of its own
(the first ``2 x --cores`` of this process's affinity, split in two), one
overlapped (the default), one with ``--no-overlap``. Prints per run the
generations finished, the self-play games and positions written (in every
data set, the one still being played included), each per minute, the mean
seconds of each phase and the last strength measure.

    .venv/bin/python scripts/bench_overlap.py [--minutes 8] [--cores 3] [--dim 7] [-- LOOP OPTIONS]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MODES = {"overlapped": [], "one after another": ["--no-overlap"]}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--minutes", type=float, default=8.0, help="time budget of each loop (default 8)")
    p.add_argument("--cores", type=int, default=3, help="cores of each loop (default 3)")
    p.add_argument("--dim", type=int, default=7)
    p.add_argument("--runs", default=str(ROOT / "build" / "bench-overlap"), help="directory of the runs (emptied)")
    p.add_argument("--split", metavar="W,T", help="--workers W --threads T for the overlapped run (default: its own)")
    p.add_argument("loop_options", nargs="*", help="after --: further options of polycorn loop, for both runs")
    return p.parse_args()


def start(args, run: Path, cores: list, extra: list) -> subprocess.Popen:
    command = [sys.executable, "-m", "polycorn_train.cli", "loop", "--run", str(run), "--dim", str(args.dim)]
    command += ["--budget", str(args.minutes), "--no-progress", *extra, *args.loop_options]
    print(f"bench_overlap: cores {cores}: {' '.join(command[2:])}", flush=True)
    log = open(run.parent / f"{run.name}.log", "w")
    return subprocess.Popen(
        command, stdout=log, stderr=subprocess.STDOUT, preexec_fn=lambda: os.sched_setaffinity(0, cores)
    )


def measured(run: Path, seconds: float) -> dict:
    state = json.loads((run / "loop.json").read_text())
    history = [r for r in state["history"] if r["generation"] > 0]
    games = positions = 0
    for manifest in run.glob("gen_*/data/manifest.json"):
        m = json.loads(manifest.read_text())
        games, positions = games + m["games"], positions + m["positions"]
    phases = {}
    for phase in ("selfplay", "train", "gate", "random"):
        values = [r["seconds"].get(phase, 0.0) for r in history]
        phases[phase] = sum(values) / len(values) if values else None
    last = state["history"][-1] if state["history"] else {}
    return {
        "generations": len(history),
        "games": games,
        "positions": positions,
        "minutes": seconds / 60,
        "phases": phases,
        "greedy": (last.get("greedy") or {}).get("mean"),
        "last": last.get("generation"),
    }


def main() -> int:
    args = parse_args()
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # see bench_learning.py
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 2 * args.cores:
        print(f"bench_overlap: needs {2 * args.cores} cores, has {len(mine)}", file=sys.stderr)
        return 2
    runs = Path(args.runs)
    shutil.rmtree(runs, ignore_errors=True)
    runs.mkdir(parents=True)
    started = time.monotonic()
    processes = {}
    for k, (mode, extra) in enumerate(MODES.items()):
        cores = mine[k * args.cores : (k + 1) * args.cores]
        if args.split and not extra:
            workers, threads = args.split.split(",")
            extra = ["--workers", workers, "--threads", threads]
        processes[mode] = start(args, runs / f"run{k}", cores, extra)
    for process in processes.values():
        process.wait()
    seconds = time.monotonic() - started
    print(f"\n{args.dim} x {args.dim}, {args.cores} cores each, {args.minutes:g} minutes, both at once")
    print(f"{'':>18} {'gens':>5} {'gens/min':>8} {'games/min':>9} {'pos/min':>8}  mean s: selfplay train gate measure")
    for k, mode in enumerate(MODES):
        m = measured(runs / f"run{k}", seconds)
        phases = " ".join(f"{v:7.1f}" if v is not None else "    n/a" for v in m["phases"].values())
        print(
            f"{mode:>18} {m['generations']:>5} {m['generations'] / m['minutes']:>8.2f} "
            f"{m['games'] / m['minutes']:>9.1f} {m['positions'] / m['minutes']:>8.0f}  {phases}"
            f"   (generation {m['last']} against greedy: {m['greedy']})"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
