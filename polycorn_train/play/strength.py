"""Strength as a player's share of four: a network with its search against
three opponents of one kind (a reference player of the engine, or a
network), the network in every seat in turn so that each seat, worth more
or less by itself, counts equally. 0.25 is an equal share.

Game g of a plan seats the network at g % 4; a measure that resumes plays
the seats its recorded games leave (``MatchPlan.remaining``), so that every
seat still gets its share.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

from ..common.stats import mean_confidence
from .matches import OPENING_TILES, REFERENCE_PLAYERS, MatchPlan

EQUAL_SHARE = 0.25


def summary_of(results) -> dict:
    """The measure of [(seat, payoff), ...]: mean, 95 % interval (None
    where it is not defined), games, and per seat its mean and games."""
    payoffs = [payoff for _, payoff in results]
    mean, half = mean_confidence(payoffs)
    finite = len(payoffs) > 1 and math.isfinite(half)
    seat_means, seat_games = [], []
    for seat in range(4):
        own = [payoff for s, payoff in results if s == seat]
        seat_means.append(sum(own) / len(own) if own else None)
        seat_games.append(len(own))
    return {
        "mean": mean if payoffs else None,
        "half_width": half if finite else None,
        "low": mean - half if finite else None,
        "high": mean + half if finite else None,
        "games": len(payoffs),
        "seats": seat_means,
        "seat_games": seat_games,
    }


def opponent_name(opponent: str | None) -> str:
    """How the text names three opponents: a reference player, the default
    network (None) or a checkpoint."""
    if opponent in REFERENCE_PLAYERS:
        return f"three {opponent} players"
    return f"three copies of {opponent or 'the default network'}"


def play_measure(
    backend, config, networks, plan: MatchPlan, on_games, names=None, threads=None, seed=None, workers=None
):
    """Plays ``plan`` with the networks searching, on ``backend`` (this
    machine or a Ray cluster); ``on_games([(seat, payoff), ...])`` after
    every batch of finished games. A match between networks draws its
    opening tiles from the policies (searching networks would repeat their
    games). ``seed`` seeds the games of this machine only, ``workers`` its
    processes (see ``Backend.matches``)."""
    opening = OPENING_TILES if plan.opponent is None else 0

    def reported(games):
        on_games([(seat, payoff) for seat, payoff, _ in games])

    backend.matches(
        config,
        networks,
        plan,
        reported,
        opening_tiles=opening,
        search=True,
        names=names,
        threads=threads,
        seed=seed,
        workers=workers,
    )


@dataclass
class StrengthOutcome:
    """What ``polycorn eval --opponents`` measured."""

    model: str | None
    opponent: str | None  # a reference player, a checkpoint, or None for the default network
    dim: int
    sims: int
    requested: int
    seed: int | None = None
    results: list = field(default_factory=list)  # (seat, payoff) per finished game
    interrupted: bool = False

    @property
    def ok(self) -> bool:
        return not self.interrupted and len(self.results) == self.requested

    def record(self) -> dict:
        """The measure as one JSON object."""
        return {
            "model": self.model or "default",
            "opponents": self.opponent or "default",
            "dim": self.dim,
            "sims": self.sims,
            "seed": self.seed,
            "requested": self.requested,
            "interrupted": self.interrupted,
            **summary_of(self.results),
        }

    def summary(self) -> str:
        s = summary_of(self.results)
        head = (
            f"{self.model or 'the default network'} with its search ({self.sims} simulations per tile) "
            f"against {opponent_name(self.opponent)} on {self.dim} x {self.dim}, in every seat in turn"
        )
        done = f"{s['games']} of {self.requested} games" + (", interrupted" if self.interrupted else "")
        if not s["games"]:
            return f"{head}\nmean payoff: no game finished ({done})"
        interval = "n/a" if s["half_width"] is None else f"{s['half_width']:.4f}"
        by_seat = "  ".join(
            f"{seat}: -" if m is None else f"{seat}: {m:.3f} ({n})"
            for seat, (m, n) in enumerate(zip(s["seats"], s["seat_games"]))
        )
        return (
            f"{head}\n"
            f"mean payoff {s['mean']:.4f} ± {interval} (95 % confidence; {EQUAL_SHARE} is an equal share; {done})\n"
            f"by seat (games): {by_seat}"
        )


def run_strength(
    backend,
    model: str | None,
    opponent: str | None,
    games: int,
    config,
    torch_threads: int,
    threads: int | None = None,
    seed: int | None = None,
    progress: bool = True,
    workers: int | None = None,
) -> StrengthOutcome:
    """Plays ``games`` games (a multiple of 4) of ``model`` (None: the
    default network) with its search against three ``opponent``: a
    reference player, a checkpoint, or None for the default network, on
    ``backend``: here on ``workers`` processes (None: one per core; 1: in
    this process with ``torch_threads`` torch threads), on a cluster's
    nodes with ``threads`` (None: as many as each node has CPUs)."""
    import torch
    from tqdm import tqdm

    from ..net.network import load_network

    outcome = StrengthOutcome(model, opponent, config.dim, config.sims_per_move, games, seed)
    reference = opponent in REFERENCE_PLAYERS
    networks = [load_network(model, config.rep, role="model")]
    names = [f"the model {model or 'default'}"]
    if not reference:
        networks.append(load_network(opponent, config.rep, role="opponent"))
        names.append(f"the opponent {opponent or 'default'}")
    torch.set_num_threads(torch_threads)
    plan = MatchPlan.rotating(games, opponent=opponent if reference else None)
    bar = tqdm(total=games, unit="game", disable=not progress, dynamic_ncols=True)

    def on_games(results):
        outcome.results.extend(results)
        bar.update(len(results))

    try:
        play_measure(backend, config, networks, plan, on_games, names, threads, seed, workers)
    except KeyboardInterrupt:
        outcome.interrupted = True
    finally:
        bar.close()
    return outcome
