"""Evaluation games played in this process on the module's batched engine:
a candidate network against a baseline network or against three reference
players of the engine (``greedy``, ``lookahead``, ``random``) with the
candidate in a chosen seat of every game, or a network at seat 0 against
three random players. Each network move is the legal tile of highest prior, as in the
module's own evaluation games.

Two networks choosing their best tile play the same game every time they
meet in the same seats, so a match of many games would repeat a handful of
games and its confidence interval would mean nothing. In a match between
networks the first ``opening_tiles`` tiles of every game are therefore drawn
from the mover's own policy: Gumbel noise added to the policy logits makes
the engine's highest-prior choice a sample of the softmax over the legal
tiles, the very distribution the module turns the logits into.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

import numpy as np

from ..common.config import IN_CHANNELS, VALUE_OUTPUTS, GameConfig
from ..net.inference import DEFAULT_PATH, BatchNetwork

if TYPE_CHECKING:
    from polycorn_self_play import History, Record
    from torch import nn
    from typing_extensions import Buffer

# Games kept in flight at once: large batches for the network, little memory.
PARALLEL = 128
# Tiles of every match game drawn from the policy: a few pieces per player.
OPENING_TILES = 12
# The engine's players that need no network, as a match seat names them.
REFERENCE_PLAYERS = ("greedy", "lookahead", "random")


def _module():
    import polycorn_self_play

    return polycorn_self_play


class OnGames(Protocol):
    """Sees the games finished since the last call, as (the candidate's
    seat or None, its payoff, the game's [(player, tile), ...] or None
    where the history stays on the node that played it)."""

    def __call__(self, games: list[tuple[int | None, float, History | None]], /) -> None: ...


@dataclass(frozen=True)
class MatchPlan:
    """What to play: ``seats[i]`` is the candidate's seat in game i (None
    for games against random players, where the network sits at seat 0).
    ``opponent`` names the reference player of the three other seats; None
    seats the second network there."""

    seats: tuple[int | None, ...]
    opponent: str | None = None

    def __post_init__(self):
        if self.opponent is not None and self.opponent not in REFERENCE_PLAYERS:
            raise ValueError(f"unknown reference player {self.opponent!r}")

    @classmethod
    def rotating(cls, games: int, first: int = 0, opponent: str | None = None) -> MatchPlan:
        """The candidate in every seat in turn: game g at seat g % 4."""
        return cls(tuple((first + g) % 4 for g in range(games)), opponent)

    @classmethod
    def remaining(cls, games: int, done_seats, opponent: str | None = None) -> MatchPlan:
        """The games of a rotating plan of ``games`` games that the seats
        in ``done_seats`` (of games already played) leave to play, so that
        every seat still gets its share whichever games finished first."""
        left = [0] * 4
        for g in range(games):
            left[g % 4] += 1
        for seat in done_seats:
            left[seat] -= 1
        if min(left) < 0:
            raise ValueError("more games recorded in a seat than the plan holds")
        seats = []
        while any(left):
            for seat in range(4):
                if left[seat]:
                    seats.append(seat)
                    left[seat] -= 1
        return cls(tuple(seats), opponent)

    @classmethod
    def against_random(cls, games: int) -> MatchPlan:
        return cls((None,) * games)


class NetworkPlayer:
    """Answers the engine's batches with networks in this process (each
    prepared as a ``BatchNetwork`` on ``path``, from its exported graph in
    ``graphs`` where given, which says on stderr why when it falls back;
    ``names`` name them in errors)."""

    def __init__(
        self,
        networks: Sequence[nn.Module],
        dim: int,
        rep: int,
        opening_tiles: int = 0,
        seed: int | None = None,
        names: Sequence[str] | None = None,
        path: str = DEFAULT_PATH,
        graphs: Sequence[bytes] = (),
    ):
        names = names or [f"network {k}" for k in range(len(networks))]
        self.networks = [
            BatchNetwork(net, rep, path=path, example_dim=dim, name=name, graph=graphs[k] if graphs else None)
            for k, (net, name) in enumerate(zip(networks, names))
        ]
        for note in dict.fromkeys(network.fallback for network in self.networks if network.fallback):
            print(f"polycorn: {note}", file=sys.stderr, flush=True)
        self.dim, self.rep = dim, rep
        self.opening_tiles = opening_tiles
        self.rng = np.random.default_rng(seed)

    def __call__(self, planes: Buffer, owners: Buffer) -> tuple[np.ndarray, np.ndarray]:
        dim = self.dim
        index = np.frombuffer(owners, dtype=np.uint8)
        n = len(index)
        rows = np.frombuffer(planes, dtype=np.uint8).reshape(n, IN_CHANNELS * dim * dim)
        if len(self.networks) == 1:
            policy, value = self.networks[0].evaluate(rows, dim)
        else:
            policy = np.empty((n, dim * dim), dtype=np.float32)
            value = np.empty((n, VALUE_OUTPUTS), dtype=np.float32)
            for k, net in enumerate(self.networks):
                chosen = np.flatnonzero(index == k)
                if chosen.size:
                    policy[chosen], value[chosen] = net.evaluate(np.ascontiguousarray(rows[chosen]), dim)
        if self.opening_tiles:
            self._sample_openings(rows, policy)
        return policy, value

    def _sample_openings(self, rows, policy) -> None:
        sample_openings(rows, policy, self.dim, self.rep, self.opening_tiles, self.rng)


def sample_openings(rows, policy, dim: int, rep: int, opening_tiles: int, rng) -> None:
    """Adds Gumbel noise to the policy logits of the rows (positions as
    uint8, one per row) with fewer than ``opening_tiles`` tiles laid, so
    that the highest-prior choice there is a sample of the policy."""
    if rep == 1:
        laid = rows.reshape(len(rows), IN_CHANNELS, dim * dim)[:, :4].sum(axis=(1, 2))
    else:
        laid = rows.reshape(len(rows), dim * dim, IN_CHANNELS)[:, :, :4].sum(axis=(1, 2))
    opening = np.flatnonzero(laid < opening_tiles)
    if len(opening):
        policy[opening] += rng.gumbel(size=(len(opening), policy.shape[1])).astype(np.float32)


def play(
    config: GameConfig,
    networks: Sequence[nn.Module],
    plan: MatchPlan,
    on_games: OnGames,
    opening_tiles: int = 0,
    search: bool = False,
    seed: int | None = None,
    names: Sequence[str] | None = None,
    stop: Callable[[], bool] | None = None,
) -> None:
    """Plays the games of ``plan``: between ``networks`` (candidate first,
    baseline second) when the plan has seats, ``networks[0]`` against the
    plan's reference opponent when it names one, else ``networks[0]``
    against random players at seat 0. After every batch ``on_games([(seat, payoff, history),
    ...])`` gets the games finished since the last one, with the payoff of
    the candidate (or of seat 0) and the game's [(player, tile), ...]. Ctrl-C raises KeyboardInterrupt between or
    inside batches; the games reported until then stay reported. Once ``stop()``
    says so, it returns after the batch in progress, the rest unplayed."""

    def numbered(games: list[tuple[int, int | None, float, History]]) -> None:
        on_games([(seat, payoff, history) for _, seat, payoff, history in games])

    play_numbered(config, networks, plan, numbered, opening_tiles, search, seed, names, stop=stop)


def play_numbered(
    config: GameConfig,
    networks: Sequence[nn.Module],
    plan: MatchPlan,
    on_games: Callable[[list[tuple[int, int | None, float, History]]], None],
    opening_tiles: int = 0,
    search: bool = False,
    seed: int | None = None,
    names: Sequence[str] | None = None,
    on_batch: Callable[[int], None] | None = None,
    first_game: int = 0,
    player: NetworkPlayer | None = None,
    stop: Callable[[], bool] | None = None,
) -> None:
    """``play``, with each finished game reported as (number, seat, payoff,
    history), its number its index in ``plan``; ``on_batch(positions)``
    sees the size of every batch the networks answer. ``first_game``: the
    number of the plan's first game in the draws of a seeded engine (a
    plan cut into parts draws each game as the whole plan would);
    ``player``: the networks prepared already (see ``plan_networks``)."""
    games = len(plan.seats)
    if not games:
        return
    module = _module()
    if plan.seats[0] is None:
        engine = module.SelfPlayEngine(
            config, games, min(PARALLEL, games), kind="random", search=search, seed=seed, first_game=first_game
        )
        player = player or NetworkPlayer(networks[:1], config.dim, config.rep, seed=seed, names=names)
    else:
        other = 1 if plan.opponent is None else plan.opponent
        seatings = [[0 if s == seat else other for s in range(4)] for seat in plan.seats]
        engine = module.SelfPlayEngine(
            config,
            games,
            min(PARALLEL, games),
            kind="match",
            seatings=seatings,
            search=search,
            seed=seed,
            first_game=first_game,
        )
        count = plan_networks(plan)
        player = player or NetworkPlayer(networks[:count], config.dim, config.rep, opening_tiles, seed, names)
    while True:
        planes, owners = engine.next_batch()
        finished = engine.take_finished()
        if finished:
            on_games([_result(plan, number, record) for number, record in finished])
        positions = memoryview(owners).nbytes
        if positions == 0 or (stop is not None and stop()):
            return
        engine.submit(*player(planes, owners))
        if on_batch:
            on_batch(positions)


def plan_networks(plan: MatchPlan) -> int:
    """How many networks play ``plan``: two in a match between networks,
    else the one network under test."""
    return 2 if plan.seats and plan.seats[0] is not None and plan.opponent is None else 1


def plan_openings(plan: MatchPlan, opening_tiles: int) -> int:
    """The tiles of each game drawn from the policy: only games against
    networks draw them (random players need no noise)."""
    return opening_tiles if plan.seats and plan.seats[0] is not None else 0


def _result(plan: MatchPlan, number: int, record: Record) -> tuple[int, int | None, float, History]:
    assert len(record) == 2, "a match records (history, payoff)"
    history, payoff = record
    seat = plan.seats[number]
    return number, seat, float(payoff[0 if seat is None else seat]), history
