"""Does the loop learn? Runs ``polycorn loop`` from the default network on a
small board for a fixed budget of wall time, stops it with Ctrl-C as a user
would, then plays its best network against the default network and both
against three greedy and three random players (the network in every seat in
turn, with its search), and prints the mean payoffs with their 95 % intervals
(and per seat against the reference players) and the curve of the run.

    .venv/bin/python scripts/bench_learning.py [--minutes 20] [--cores 4] [--dim 7] [--sims 32]

Targets: the best network beats the default network with the lower end of
the interval above 0.30, and beats random players by more than the default
network does.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--minutes", type=float, default=20.0, help="wall time of the loop (default 20)")
    p.add_argument("--cores", type=int, default=4, help="cores the loop and the matches may use (default 4)")
    p.add_argument("--dim", type=int, default=7)
    p.add_argument("--sims", type=int, default=32)
    p.add_argument("--sample-moves", type=int, default=12, help="self-play tiles sampled by visit count (12)")
    p.add_argument("--games-per-generation", type=int, default=200)
    p.add_argument("--train-steps", type=int, default=300)
    p.add_argument("--gate-games", type=int, default=200)
    p.add_argument("--random-games", type=int, default=200)
    p.add_argument("--final-games", type=int, default=800, help="games of each final match (default 800)")
    p.add_argument("--run", default=str(ROOT / "build" / "bench-learning"), help="run directory (emptied first)")
    p.add_argument("--keep", action="store_true", help="go on with the run directory instead of emptying it")
    return p.parse_args()


def pin(cores: int) -> list:
    """Keeps this process and everything it starts on ``cores`` cores."""
    available = sorted(os.sched_getaffinity(0))
    chosen = available[:cores]
    os.sched_setaffinity(0, chosen)
    return chosen


def run_loop(args) -> float:
    command = [
        sys.executable,
        "-m",
        "polycorn_train.cli.commands",
        "loop",
        "--run",
        args.run,
        "--generations",
        "100000",
        "--games-per-generation",
        str(args.games_per_generation),
        "--dim",
        str(args.dim),
        "--sims",
        str(args.sims),
        "--sample-moves",
        str(args.sample_moves),
        "--train-steps",
        str(args.train_steps),
        "--gate-games",
        str(args.gate_games),
        "--random-games",
        str(args.random_games),
        "--workers",
        str(args.cores),
        "--threads",
        str(args.cores),
        "--no-progress",
    ]
    started = time.monotonic()
    loop = subprocess.Popen(command)
    try:
        loop.wait(timeout=args.minutes * 60)
    except subprocess.TimeoutExpired:
        loop.send_signal(signal.SIGINT)  # as Ctrl-C: the loop saves its state and stops
        loop.wait()
    return time.monotonic() - started


def interval(values) -> str:
    from polycorn_train.common.stats import mean_confidence

    mean, half = mean_confidence(values)
    return f"{mean:.4f} ± {half:.4f} (95 %: {mean - half:.4f} to {mean + half:.4f}; {len(values)} games)"


def by_seat(games) -> str:
    means = []
    for seat in range(4):
        own = [p for s, p in games if s == seat]
        means.append(f"{sum(own) / len(own):.3f}" if own else "-")
    return " ".join(means)


def main() -> int:
    args = parse_args()
    cores = pin(args.cores)
    run = Path(args.run)
    if run.exists() and not args.keep:
        shutil.rmtree(run)
    print(f"bench_learning: loop on cores {cores} for {args.minutes:g} minutes in {run}", flush=True)
    seconds = run_loop(args)

    import torch

    from polycorn_train.common.config import GameConfig
    from polycorn_train.common.stats import mean_confidence
    from polycorn_train.net.network import load_network
    from polycorn_train.play.matches import OPENING_TILES, MatchPlan, play

    torch.set_num_threads(args.cores)
    state = json.loads((run / "loop.json").read_text())
    history = state["history"]
    best_name = state["best"]
    print(f"\nloop stopped after {seconds / 60:.1f} minutes in generation {state['generation']} ({state['phase']})")
    print(
        f"\n{'gen':>4} {'promoted':>8} {'gate score':>20} {'best vs greedy':>20} {'best vs random':>20} "
        f"{'policy':>7} {'value':>7}"
    )
    for r in history:
        gate = "" if not r["gate"] else f"{r['gate']['mean']:.3f} ± {r['gate']['half_width']:.3f}"
        strength = []
        for opponent in ("greedy", "random"):
            entry = r.get(opponent) or {}
            half = entry.get("half_width")
            strength.append(f"{entry['mean']:.3f} ± {half:.3f}" if half is not None else "")
        losses = (r.get("losses") or {}).get("train") or {}
        promoted = {True: "yes", False: "no", None: ""}[r["promoted"]]
        policy, value = (f"{losses[k]:.3f}" if k in losses else "" for k in ("policy", "value"))
        print(
            f"{r['generation']:>4} {promoted:>8} {gate:>20} {strength[0]:>20} {strength[1]:>20} {policy:>7} {value:>7}"
        )

    config = GameConfig(dim=args.dim, sims_per_move=args.sims)
    best = load_network(None if best_name == "default" else str(run / best_name))
    default = load_network(None)
    started = time.monotonic()
    results: dict[str, list[float]] = {}
    seated: dict[str, list[tuple[int, float]]] = {}
    for name, networks, plan, opening in (
        ("best against default", (best, default), MatchPlan.rotating(args.final_games), OPENING_TILES),
        ("best against greedy", (best,), MatchPlan.rotating(args.final_games, opponent="greedy"), 0),
        ("best against random", (best,), MatchPlan.rotating(args.final_games, opponent="random"), 0),
        ("default against greedy", (default,), MatchPlan.rotating(args.final_games, opponent="greedy"), 0),
        ("default against random", (default,), MatchPlan.rotating(args.final_games, opponent="random"), 0),
    ):
        games: list[tuple[int, float]] = []
        seated[name] = games
        play(
            config,
            networks,
            plan,
            lambda done, kept=games: kept.extend((s, p) for s, p, _ in done),
            opening,
            search=True,
        )
        results[name] = [p for _, p in games]
    print(f"\nfinal matches ({time.monotonic() - started:.0f} s; search of {args.sims} simulations per tile,")
    print("every network in every seat in turn):")
    print(f"  best network ({best_name}) against the default network:")
    print(f"    {interval(results['best against default'])}")
    for name in ("best against greedy", "best against random", "default against greedy", "default against random"):
        network, opponent = name.split(" against ")
        print(f"  {network} network against three {opponent} players: {interval(results[name])}")
        print(f"    by seat: {by_seat(seated[name])}")
    mean, half = mean_confidence(results["best against default"])
    beats_default = mean - half > 0.30
    (best_mean, best_half), (default_mean, default_half) = (
        mean_confidence(results[name]) for name in ("best against random", "default against random")
    )
    margin, margin_half = best_mean - default_mean, (best_half**2 + default_half**2) ** 0.5
    print(f"  best minus default against random players:    {margin:+.4f} ± {margin_half:.4f}")
    print(f"\ntarget: lower end above 0.30 against the default network: {'met' if beats_default else 'NOT met'}")
    print(f"target: beats random players by more than the default network: {'met' if margin > 0 else 'NOT met'}")
    return 0 if beats_default and margin > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
