"""The reference players measured against one another: for every pair
(player under test, opponent) three opponents and the player under test,
seats rotated so that it sits in every seat equally often, on every board
side asked for. Prints its mean payoff with a 95 % interval (normal
approximation) and its mean in each seat; 0.25 is an equal share.

Reference players need no network, so the engine plays these games alone
(no torch). Game g of a run is seeded from (seed, g): the same arguments
give the same figures.

    .venv/bin/python scripts/bench_reference_players.py --games 800 --dims 7 13 20
"""

import argparse
import itertools
import math
import time
from concurrent.futures import ProcessPoolExecutor

import polycorn_self_play as psp

PLAYERS = ("random", "greedy", "lookahead")


class Config:
    """The configuration attributes; reference players read only dim."""

    def __init__(self, dim):
        self.dim = dim
        self.rep = 1
        self.sims_per_move = 0
        self.sample_moves = 0
        self.c_base = 19652.0
        self.c_init = 1.25
        self.dirichlet_alpha = 0.3
        self.exploration_fraction = 0.25


def payoffs(dim, player, opponent, games, seed):
    """(seat, payoff of the player under test) for every game."""
    seatings = [[player if s == seat else opponent for s in range(4)] for seat in range(4)]
    engine = psp.SelfPlayEngine(Config(dim), games, min(games, 64), kind="match", seatings=seatings, seed=seed)
    planes, _ = engine.next_batch()
    assert len(memoryview(planes)) == 0 and engine.done
    # A match records (history, payoff).
    return [(number % 4, record[-1][number % 4]) for number, record in engine.take_finished()]


def summary(results):
    values = [p for _, p in results]
    n = len(values)
    mean = sum(values) / n
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1)) if n > 1 else 0.0
    seats = []
    for seat in range(4):
        own = [p for s, p in results if s == seat]
        seats.append(sum(own) / len(own) if own else math.nan)
    return mean, 1.96 * sd / math.sqrt(n), seats


def run(job):
    dim, player, opponent, games, seed = job
    start = time.perf_counter()
    results = payoffs(dim, player, opponent, games, seed)
    return job, results, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--games", type=int, default=800, help="games per pair and board side (a multiple of 4)")
    parser.add_argument("--dims", type=int, nargs="+", default=[7, 13, 20])
    parser.add_argument("--players", nargs="+", default=list(PLAYERS), choices=PLAYERS)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--workers", type=int, default=4, help="processes (the machine is shared)")
    args = parser.parse_args()
    if args.games % 4:
        parser.error("--games must be a multiple of 4, so that every seat gets as many games")

    jobs = [
        (dim, player, opponent, args.games, args.seed)
        for dim in args.dims
        for player, opponent in itertools.permutations(args.players, 2)
    ]
    print(f"{args.games} games per row, the player under test in every seat equally often, seed {args.seed}")
    print(f"{'dim':>4} {'player':>10} {'vs 3':>10} {'mean':>7} {'95 %':>7}   {'seat 0':>6} {'seat 1':>6} "
          f"{'seat 2':>6} {'seat 3':>6} {'s':>6}")  # fmt: skip
    with ProcessPoolExecutor(max_workers=args.workers) as pool:
        for (dim, player, opponent, _, _), results, seconds in pool.map(run, jobs):
            mean, half, seats = summary(results)
            per_seat = " ".join(f"{m:6.3f}" for m in seats)
            print(
                f"{dim:>4} {player:>10} {opponent:>10} {mean:7.3f} {half:7.3f}   {per_seat} {seconds:6.1f}", flush=True
            )


if __name__ == "__main__":
    main()
