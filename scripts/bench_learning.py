"""Does the loop learn? Runs ``polycorn loop`` from the default network with
nothing but a run directory, a board side and a time budget (plus the cores
it may use, and any loop options given after ``--`` for an ablation), then
plays the run's best network, with its search, against three reference
players of each kind and against the default network (the network under
test in every seat in turn), and compares its policy loss on the run's
held-out games with that of a uniform prior over the legal tiles. Prints
every mean payoff with its 95 % interval and game count, and the curve.

    .venv/bin/python scripts/bench_learning.py [--minutes 20] [--cores 4] [--dim 7] [-- --no-aux-targets]
    .venv/bin/python scripts/bench_learning.py --final-sims 32 -- --sims 64 --full-search-share 0.25 --cheap-sims 8

Targets: at least 0.40 against three greedy players with the lower end of
the interval above 0.33, and a held-out policy loss of at most 0.9 times
the uniform prior's.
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
PARALLEL = 128
OPPONENTS = ("greedy", "lookahead", "random")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--minutes", type=float, default=20.0, help="time budget of the loop (default 20)")
    p.add_argument("--cores", type=int, default=4, help="cores the loop and the matches may use (default 4)")
    p.add_argument("--dim", type=int, default=7)
    p.add_argument("--final-games", type=int, default=800, help="games of each final match (default 800)")
    p.add_argument("--run", default=str(ROOT / "build" / "bench-learning"), help="run directory (emptied first)")
    p.add_argument("--keep", action="store_true", help="measure the run directory as it is, without a loop")
    p.add_argument("--seed", type=int, default=2026, help="seed of the final matches")
    p.add_argument("--network", help="measure this checkpoint of the run (e.g. gen_0005/candidate.pt), not the best")
    p.add_argument(
        "--final-sims",
        type=int,
        help="search simulations per tile of the final matches (default: the loop's), the same for runs "
        "whose self-play searched differently",
    )
    p.add_argument("loop_options", nargs="*", help="after --: further options of polycorn loop")
    return p.parse_args()


def pin(cores: int) -> list:
    """Keeps this process and everything it starts on ``cores`` cores."""
    chosen = sorted(os.sched_getaffinity(0))[:cores]
    os.sched_setaffinity(0, chosen)
    return chosen


def run_loop(args) -> float:
    command = [
        sys.executable,
        "-m",
        "polycorn_train.cli",
        "loop",
        "--run",
        args.run,
        "--dim",
        str(args.dim),
        "--budget",
        str(args.minutes),
        "--no-progress",
        *args.loop_options,
    ]
    print("bench_learning:", " ".join(command[2:]), flush=True)
    started = time.monotonic()
    subprocess.run(command, check=False)
    return time.monotonic() - started


def interval(values) -> str:
    from polycorn_train.common.stats import mean_confidence

    mean, half = mean_confidence(values)
    return f"{mean:.4f} ± {half:.4f} (95 %: {mean - half:.4f} to {mean + half:.4f}; {len(values)} games)"


def seated(config, networks, seatings, games: int, opening_tiles: int, seed: int) -> list:
    """The payoff of the network under test (network 0) in every game; game
    g seats ``seatings[g % len(seatings)]``, the network under test at the
    seat where it is 0, every network searching."""
    import numpy as np
    import polycorn_self_play as psp

    from polycorn_train.play.matches import NetworkPlayer

    engine = psp.SelfPlayEngine(
        config, games, min(PARALLEL, games), kind="match", seatings=seatings, search=True, seed=seed
    )
    player = NetworkPlayer(networks, config.dim, config.rep, opening_tiles, seed)
    payoffs = []
    while True:
        planes, owners = engine.next_batch()
        for number, record in engine.take_finished():
            payoff = record[-1]  # a match's record: (history, payoff)
            payoffs.append(float(np.asarray(payoff)[seatings[number % len(seatings)].index(0)]))
        if memoryview(owners).nbytes == 0:
            return payoffs
        engine.submit(*player(planes, owners))


def held_out_policy(run: Path, state: dict, best) -> tuple:
    """(the network's policy loss, the uniform prior's) on the held-out
    positions of the run's last window, and their number."""
    import torch
    import torch.nn.functional as F

    from polycorn_train.data.stream import load_window, open_datasets
    from polycorn_train.loop.state import generation_dir
    from polycorn_train.train.training import legal_mask

    settings = state["settings"]
    last = state["generation"] if state["phase"] != "selfplay" else state["generation"] - 1
    data = [generation_dir(run, g) / "data" for g in range(max(1, last - settings["window_generations"] + 1), last + 1)]
    window = load_window(open_datasets([d for d in data if (d / "manifest.json").exists()]), 10**9)
    rows = window.validation_rows()
    planes, policy = torch.from_numpy(window.planes[rows]), torch.from_numpy(window.policy[rows])
    legal = legal_mask(planes, window.rep)
    best.eval()
    with torch.inference_mode():
        logits, _ = best(planes)
    log_prior = F.log_softmax(logits.masked_fill(~legal, float("-inf")), dim=1)
    loss = -torch.where(legal, policy * log_prior, torch.zeros_like(log_prior)).sum(1).mean().item()
    uniform = (torch.log(legal.sum(1).float()) * policy.sum(1)).mean().item()
    return loss, uniform, len(rows)


def curve(history) -> None:
    """Every generation's gate, its best network's strength against three
    greedy and three random players (seats rotated) and its losses."""
    print(
        f"\n{'gen':>4} {'promoted':>8} {'gate score':>16} {'best vs greedy':>16} {'best vs random':>16} "
        f"{'policy':>7} {'value':>7} {'val pol':>7}"
    )
    for r in history:
        gate = "" if not r["gate"] else f"{r['gate']['mean']:.3f} ± {r['gate']['half_width']:.3f}"
        strength = []
        for opponent in ("greedy", "random"):
            entry = r.get(opponent) or {}
            half = entry.get("half_width")
            strength.append(f"{entry['mean']:.3f} ± {half:.3f}" if half is not None else "")
        losses = r.get("losses") or {}
        train, held = losses.get("train") or {}, losses.get("validation") or {}
        promoted = {True: "yes", False: "no", None: ""}[r["promoted"]]
        policy, value = (f"{train[k]:.3f}" if k in train else "" for k in ("policy", "value"))
        held_policy = f"{held['policy']:.3f}" if "policy" in held else ""
        print(
            f"{r['generation']:>4} {promoted:>8} {gate:>16} {strength[0]:>16} {strength[1]:>16} "
            f"{policy:>7} {value:>7} {held_policy:>7}"
        )


def main() -> int:
    args = parse_args()
    # Torch's worker threads wait for work by spinning; on cores that other
    # jobs share, a spinning thread holds up every parallel step of the
    # others (a match ran ten times slower with 3 threads than with 1 here).
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    cores = pin(args.cores)
    run = Path(args.run)
    if not args.keep:
        if run.exists():
            shutil.rmtree(run)
        print(f"bench_learning: loop on cores {cores} for {args.minutes:g} minutes in {run}", flush=True)
        seconds = run_loop(args)
    import torch

    from polycorn_train.common.config import GameConfig
    from polycorn_train.net.network import load_network
    from polycorn_train.play.matches import OPENING_TILES

    torch.set_num_threads(args.cores)
    state = json.loads((run / "loop.json").read_text())
    if not args.keep:
        print(f"\nloop stopped after {seconds / 60:.1f} minutes in generation {state['generation']} ({state['phase']})")
    curve(state["history"])
    promoted = sum(1 for d in state["decisions"] if d["promoted"])
    print(f"{promoted} of {len(state['decisions'])} candidates promoted; best network {state['best']}")

    sims = args.final_sims or state["settings"]["sims"]
    config = GameConfig(dim=args.dim, sims_per_move=sims)
    measured = args.network or state["best"]
    if args.network:
        print(f"measured instead of the best network: {measured}")
    best = load_network(None if measured == "default" else str(run / measured))
    default = load_network(None)
    rotated = [[0 if s == seat else 1 for s in range(4)] for seat in range(4)]
    print(f"\nfinal matches (each network searches {sims} simulations per tile, the best network in every seat")
    print("in turn):", flush=True)
    started = time.monotonic()
    results = {}
    for name in (*OPPONENTS, "the default network"):
        if name in OPPONENTS:
            seatings = [[0 if s == seat else name for s in range(4)] for seat in range(4)]
            payoffs = seated(config, [best], seatings, args.final_games, 0, args.seed)
            name = f"three {name}"
        else:
            payoffs = seated(config, [best, default], rotated, args.final_games, OPENING_TILES, args.seed)
        results[name] = payoffs
        print(f"  best network against {name + ':':<22} {interval(payoffs)}", flush=True)
    print(f"  ({time.monotonic() - started:.0f} s)")
    loss, uniform, positions = held_out_policy(run, state, best)
    print(
        f"  held-out policy loss of the best network: {loss:.4f}, uniform prior {uniform:.4f}, "
        f"ratio {loss / uniform:.3f} ({positions} positions)"
    )

    from polycorn_train.common.stats import mean_confidence

    mean, half = mean_confidence(results["three greedy"])
    strong = mean >= 0.40 and mean - half > 0.33
    learned = loss <= 0.9 * uniform
    print(
        f"\ntarget: at least 0.40 against three greedy players, lower end above 0.33: {'met' if strong else 'NOT met'}"
    )
    print(f"target: held-out policy loss at most 0.9 x the uniform prior's: {'met' if learned else 'NOT met'}")
    return 0 if strong and learned else 1


if __name__ == "__main__":
    sys.exit(main())
