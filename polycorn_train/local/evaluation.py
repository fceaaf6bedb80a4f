"""Evaluation runs: a network against a baseline network, or against three
random players.

On the engine the candidate takes every seat in turn against the baseline
(game n seats it at n mod 4), on a board of any side. Per game the candidate
is always player 0 against the baseline on the 20 x 20 board. Against random
players the network is player 0 on either path."""

from __future__ import annotations

from dataclasses import dataclass, field, fields

from tqdm import tqdm

from ..common.config import MATCH_DIM, GameConfig
from ..common.interrupts import InterruptGuard
from ..common.stats import mean_confidence
from .session import HostSettings, RunOutcome, Session
from .workers import MATCH, RANDOM


@dataclass
class EvalOutcome:
    run: RunOutcome | None  # None until the run starts
    opponent: str
    dim: int
    payoffs: list = field(default_factory=list)  # the candidate's payoff, one per finished game
    every_seat: bool = False  # the candidate sat in every seat in turn
    seats: list = field(default_factory=list)  # the candidate's seat in each game of payoffs

    def add(self, number: int, payoff) -> None:
        """Game ``number``'s payoff for the candidate (None: abandoned)."""
        if payoff is not None:
            self.payoffs.append(float(payoff))
            self.seats.append(number % 4 if self.every_seat else 0)

    def seat_means(self) -> list:
        """The candidate's mean payoff in each seat (NaN for a seat it never
        had)."""
        return [mean_confidence([p for p, s in zip(self.payoffs, self.seats) if s == seat])[0] for seat in range(4)]

    def summary(self) -> str:
        run = self.run
        assert run is not None, "summed up once the run has started"
        mean, half = mean_confidence(self.payoffs)
        games = len(self.payoffs)
        who = "candidate" if self.every_seat else "player 0"
        where = f"{games} games against {self.opponent} on {self.dim} x {self.dim}"
        if self.every_seat:
            by_seat = " ".join("-" if m != m else f"{m:.3f}" for m in self.seat_means())
            where += f", in every seat in turn (by seat: {by_seat})"
        if run.abandoned:
            where += f", {run.abandoned} abandoned"
        if run.lost:
            where += f", {run.lost} lost"
        if run.interrupted:
            where += ", interrupted"
        elif run.failures:
            where += ", run failed"
        if games == 0:
            return f"{who} mean payoff: no game finished ({where})"
        interval = "n/a" if half == float("inf") else f"{half:.4f}"
        return f"{who} mean payoff {mean:.4f} ± {interval} (95 % confidence; {where})"


@dataclass(frozen=True)
class EvalJob:
    """An evaluation run as asked, whichever backend plays it: ``games``
    games of ``model`` (None: the default network) against ``baseline``
    (None: the default network) or, with ``random_opponents``, against
    random players on a board of ``config.dim``. Against the baseline the
    engine plays on ``config.dim`` with the candidate in every seat in turn;
    ``host.per_game`` plays it as player 0 on the 20 x 20 board."""

    model: str | None
    games: int
    baseline: str | None = None
    random_opponents: bool = False
    config: GameConfig = GameConfig()
    host: HostSettings = HostSettings()
    progress: bool = True

    def keywords(self) -> dict:
        """The job as the keyword arguments of the backends' run functions."""
        return {f.name: getattr(self, f.name) for f in fields(self)}

    def plan(self) -> tuple[str, tuple[str | None, ...], EvalOutcome]:
        """(kind, models, outcome to fill) of the run: the board and seats
        are those the workers play."""
        models: tuple[str | None, ...]
        if self.random_opponents:
            kind, models = RANDOM, (self.model,)
            opponent, dim = "random players", self.config.dim
        else:
            kind, models = MATCH, (self.model, self.baseline)
            per_game = self.host.per_game
            opponent, dim = f"baseline {self.baseline or 'default'}", MATCH_DIM if per_game else self.config.dim
        every_seat = kind == MATCH and not self.host.per_game
        return kind, models, EvalOutcome(run=None, opponent=opponent, dim=dim, every_seat=every_seat)


def run_eval(model: str | None, games: int, **options) -> EvalOutcome:
    """Plays the evaluation run ``EvalJob(model, games, **options)``."""
    job = EvalJob(model, games, **options)
    kind, models, outcome = job.plan()
    with InterruptGuard() as guard:
        session = Session(kind, job.config, games, models, job.host)
        outcome.run = session.outcome
        bar = tqdm(total=games, unit="game", disable=not job.progress, dynamic_ncols=True)

        def on_message(message):
            if message[0] == "game":
                _, _, number, _, _, payoff = message
                outcome.add(number, payoff)
                bar.update(1)

        session.play(guard, bar, on_message)
    return outcome
