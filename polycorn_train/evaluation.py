"""Evaluation runs: a network as player 0 against a baseline network on the
20 x 20 board, or against three random players."""

from __future__ import annotations

from dataclasses import dataclass, field

from tqdm import tqdm

from .config import MATCH_DIM, GameConfig
from .interrupts import InterruptGuard
from .session import HostSettings, RunOutcome, Session
from .stats import mean_confidence
from .workers import MATCH, RANDOM


@dataclass
class EvalOutcome:
    run: RunOutcome
    opponent: str
    dim: int
    payoffs: list = field(default_factory=list)  # player 0's payoff, one per finished game

    def summary(self) -> str:
        mean, half = mean_confidence(self.payoffs)
        games = len(self.payoffs)
        where = f"{games} games against {self.opponent} on {self.dim} x {self.dim}"
        if self.run.abandoned:
            where += f", {self.run.abandoned} abandoned"
        if self.run.lost:
            where += f", {self.run.lost} lost"
        if self.run.interrupted:
            where += ", interrupted"
        elif self.run.failures:
            where += ", run failed"
        if games == 0:
            return f"player 0 mean payoff: no game finished ({where})"
        interval = "n/a" if half == float("inf") else f"{half:.4f}"
        return f"player 0 mean payoff {mean:.4f} ± {interval} (95 % confidence; {where})"


def run_eval(
    model: str | None,
    games: int,
    baseline: str | None = None,
    random_opponents: bool = False,
    config: GameConfig = GameConfig(),
    host: HostSettings = HostSettings(),
    progress: bool = True,
) -> EvalOutcome:
    """Plays ``games`` evaluation games of ``model`` (None: the default
    network) as player 0, against ``baseline`` (None: the default network)
    or, with ``random_opponents``, against random players on a board of
    ``config.dim``."""
    if random_opponents:
        kind, models = RANDOM, (model,)
        opponent, dim = "random players", config.dim
    else:
        kind, models = MATCH, (model, baseline)
        opponent, dim = f"baseline {baseline or 'default'}", MATCH_DIM
    with InterruptGuard() as guard:
        session = Session(kind, config, games, models, host)
        outcome = EvalOutcome(run=session.outcome, opponent=opponent, dim=dim)
        bar = tqdm(total=games, unit="game", disable=not progress, dynamic_ncols=True)

        def on_message(message):
            if message[0] == "game":
                if message[5] is not None:
                    outcome.payoffs.append(float(message[5]))
                bar.update(1)

        session.play(guard, bar, on_message)
    return outcome
