"""The loop's matches played in this process against the same matches on
worker processes, side by side: a gate-like match (the default network
against itself, the first tiles drawn from the policies) and a measure-like
match (the default network against three greedy players), both searching,
on every board side asked for. Prints the games per second of each and the
speed-up of the workers over one process.

The wall time includes everything the loop pays for: the export of the
networks, and for the workers their start. One process plays with as many
torch threads as there are cores; each worker with one.

    taskset -c 8-14 .venv/bin/python scripts/bench_matches.py --dims 7 20 --games 64 16 --workers 1 6
"""

from __future__ import annotations

import argparse
import time

# The loop's simulations per tile on a small board and on a large one.
SMALL_BOARD, SMALL_SIMS, LARGE_SIMS = 10, 32, 100


def play_once(dim: int, sims: int, games: int, workers: int, gate: bool, seed: int) -> tuple[float, float]:
    """(seconds, mean payoff of the network under test) of one match."""
    from polycorn_train.backend.local import LocalBackend
    from polycorn_train.common.config import GameConfig
    from polycorn_train.net.network import default_network
    from polycorn_train.play.matches import OPENING_TILES, MatchPlan

    net = default_network()
    plan = MatchPlan.rotating(games, opponent=None if gate else "greedy")
    networks = (net, net) if gate else (net,)
    payoffs: list[float] = []
    start = time.perf_counter()
    LocalBackend().matches(
        GameConfig(dim=dim, sims_per_move=sims),
        networks,
        plan,
        lambda results: payoffs.extend(p for _, p, _ in results),
        opening_tiles=OPENING_TILES if gate else 0,
        search=True,
        seed=seed,
        workers=workers,
    )
    seconds = time.perf_counter() - start
    assert len(payoffs) == games, f"{len(payoffs)} of {games} games"
    return seconds, sum(payoffs) / games


def main() -> None:
    import torch

    from polycorn_train.local.workers import available_cores

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dims", type=int, nargs="+", default=[7, 20])
    parser.add_argument("--games", type=int, nargs="+", default=[64], help="games per match, one per board or one")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 6], help="worker counts; 1 is this process")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    games = args.games * len(args.dims) if len(args.games) == 1 else args.games
    torch.set_num_threads(available_cores())
    print(f"{available_cores()} cores; one process with {torch.get_num_threads()} torch threads")
    print("match    board  sims  games  workers  seconds  games/s  speed-up  mean payoff")
    for dim, n in zip(args.dims, games):
        sims = SMALL_SIMS if dim <= SMALL_BOARD else LARGE_SIMS
        for gate in (True, False):
            base = None
            for workers in args.workers:
                seconds, mean = play_once(dim, sims, n, workers, gate, args.seed)
                base = base or seconds
                name = "gate" if gate else "measure"
                print(
                    f"{name:8} {dim:2d}x{dim:<2d}  {sims:4d}  {n:5d}  {workers:7d}  {seconds:7.1f}  "
                    f"{n / seconds:7.2f}  {base / seconds:8.2f}  {mean:11.3f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
