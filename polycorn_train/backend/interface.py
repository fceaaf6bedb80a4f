"""What the commands and the loop ask of a backend: self-play runs,
evaluation runs and matches between given networks. Each backend plays them
its own way; the records, outcomes and calls back are the same."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from contextlib import AbstractContextManager
from typing import TYPE_CHECKING, Protocol

from ..common.config import GameConfig
from ..local.evaluation import EvalJob, EvalOutcome
from ..local.selfplay import SelfPlayJob, SelfPlayOutcome

if TYPE_CHECKING:
    from torch import nn

    from ..play.matches import MatchPlan, OnGames


class Backend(Protocol):
    def selfplay(self, job: SelfPlayJob, cpu_share: float | None = None) -> SelfPlayOutcome:
        """Plays the self-play run ``job`` and writes its records (see
        ``local.selfplay.run_selfplay``). ``cpu_share``: on a cluster, the
        share of every node's CPUs the games take at most (None: all that
        are free), so that other games can run beside them."""
        ...

    def evaluate(self, job: EvalJob) -> EvalOutcome:
        """Plays the evaluation run ``job`` (see ``local.evaluation.run_eval``)."""
        ...

    def kept_match_workers(self, workers: int) -> AbstractContextManager[None]:
        """A block in which every match played on ``workers`` processes of
        this machine plays on the same processes, started once, instead of
        on processes started for it; they end with the block."""
        ...

    def matches(
        self,
        config: GameConfig,
        networks: Sequence[nn.Module],
        plan: MatchPlan,
        on_games: OnGames,
        *,
        opening_tiles: int = 0,
        search: bool = False,
        names: Sequence[str] | None = None,
        threads: int | None = None,
        seed: int | None = None,
        workers: int | None = None,
        stop: Callable[[], bool] | None = None,
        cpu_share: float | None = None,
    ) -> None:
        """Plays the games of ``plan`` between ``networks`` (or the first
        against the plan's reference players) and hands every batch of
        results to ``on_games`` (see ``play.matches.play``). ``threads``:
        the torch threads of each machine that plays them where they are not
        this process's own. ``seed`` seeds the games played on this machine;
        a cluster's nodes draw their own. ``workers``: the processes that
        play them on this machine (None: one per core it may run on; 1: in
        this process, on the threads it has set). Once ``stop()`` says so, it
        returns soon, the games reported kept and the rest unplayed.
        ``cpu_share`` as for ``selfplay``."""
        ...
