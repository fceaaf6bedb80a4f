"""The loop's matches three ways, side by side in one run: in this process,
on match workers started for the match, and on match workers kept from
one match to the next (started once, before the first timed match, as the
loop's are by its first gate). Prints the seconds of each match and the
games per second.

The matches are the loop's: a strength measure (the default network with
its search against three greedy players, seats rotated) and a gate (the
default network against itself, the first tiles drawn from the policies),
on every board side asked for, at the loop's simulations per tile unless
--sims says otherwise. One process plays with as many torch threads as the
loop's training side has; each worker with one. Every match of a case is
played ``--repeat`` times; the kept workers' first match, which starts
them (once per loop), is timed apart ("kept first").

    taskset -c 11-14 .venv/bin/python scripts/bench_kept_matches.py --cases measure:7:64 gate:7:64 gate:13:16
"""

from __future__ import annotations

import argparse
import statistics
import time


def play(way: str, kept, dim: int, sims: int, games: int, gate: bool, workers: int, seed: int) -> float:
    """Seconds of one match played ``way``."""
    from polycorn_train.common.config import GameConfig
    from polycorn_train.local.match_workers import play_parallel
    from polycorn_train.net.network import default_network
    from polycorn_train.play.matches import OPENING_TILES, MatchPlan

    net = default_network()
    plan = MatchPlan.rotating(games, opponent=None if gate else "greedy")
    networks = (net, net) if gate else (net,)
    config = GameConfig(dim=dim, sims_per_move=sims)
    played: list[int] = []

    def on_games(results):
        played.extend(number for number, *_ in results)

    opening = OPENING_TILES if gate else 0
    start = time.perf_counter()
    if way.startswith("kept"):
        kept.play(config, networks, plan, on_games, opening, search=True, seed=seed)
    else:
        count = 1 if way == "in process" else workers
        play_parallel(config, networks, plan, on_games, count, opening, search=True, seed=seed)
    seconds = time.perf_counter() - start
    assert sorted(played) == list(range(games)), f"{len(played)} of {games} games"
    return seconds


def main() -> None:
    import torch

    from polycorn_train.local.match_pool import KeptMatchWorkers
    from polycorn_train.local.workers import available_cores
    from polycorn_train.loop.loop import core_split, default_sims

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "--cases", nargs="+", default=["measure:7:64", "gate:7:64", "gate:13:16"], help="KIND:DIM:GAMES"
    )
    parser.add_argument("--sims", type=int, default=None, help="simulations per tile (default: the loop's)")
    parser.add_argument("--workers", type=int, default=None, help="match workers (default: the loop's, overlapped)")
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    _, threads = core_split(available_cores(), True)
    workers = args.workers or threads
    torch.set_num_threads(threads)
    print(f"{available_cores()} cores; in process {threads} torch threads; {workers} workers of one thread each")
    with KeptMatchWorkers(workers) as kept:
        print("match    board  sims  games  way          seconds (each)        median  games/s")
        for case in args.cases:
            kind, dim, games = case.split(":")
            sims = args.sims or default_sims(int(dim))
            for way in ("in process", "per match", "kept first", "kept"):
                if way == "kept first" and kept.processes:
                    continue  # started once, by the first case
                times = [
                    play(way, kept, int(dim), sims, int(games), kind == "gate", workers, args.seed)
                    for _ in range(1 if way == "kept first" else args.repeat)
                ]
                median = statistics.median(times)
                each = " ".join(f"{t:.1f}" for t in times)
                print(
                    f"{kind:8} {int(dim):2d}x{int(dim):<2d}  {sims:4d}  {int(games):5d}  {way:11}  {each:20}  "
                    f"{median:6.1f}  {int(games) / median:7.2f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
