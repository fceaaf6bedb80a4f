"""The games of a match plan on worker processes: the plan cut into parts by
game index, one part per process, each played on an engine of its own with
its own copy of the networks on one torch thread, so that the engine's
search of every part has a core. Game i of the plan keeps its number and
its seat whichever process plays it.

The parent exports and checks the networks once (``settle_path``) and hands
each worker the networks and their graphs once it runs (``hand_over``: a
worker killed at any point of its start is then an exit like any other). A
worker reports on a result channel of its own:

- ``("games", id, [(number, seat, payoff, history), ...])``: the games its
  engine finished in one step;
- ``("failed", id, text)``: a network gave a non-finite output;
- ``("fatal", id, text)``: anything else stopped it;

and exits. The parent hands every batch of games to the caller as it comes,
raises NonFiniteOutput for the first, MatchWorkerFailed (one line) for the
second and for a worker that died, and stops every worker however the match
ends: on Ctrl-C the KeyboardInterrupt goes on from the parent as it would
from a match played in the parent.

With a seed, game n's own draws come from (seed, n) as in one process; the
opening tiles drawn from the policies come from each worker's generator
(seeded from the seed and the worker's index), so that a seed gives the
same games again for the same number of workers.
"""

from __future__ import annotations

import pickle
import signal
from collections.abc import Callable, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING

from ..common.channels import ResultChannel, ResultSender
from ..common.config import GameConfig
from ..net.inference import DEFAULT_PATH, NonFiniteOutput
from ..play.matches import MatchPlan, NetworkPlayer, plan_networks, plan_openings, play_numbered
from .session import describe_exit, report
from .workers import MATCH, RANDOM, WorkerPool, hand_over, handover_pipe, report_failure, start_child, take_over

if TYPE_CHECKING:
    from multiprocessing.connection import Connection

    from polycorn_self_play import History
    from torch import nn

OnNumbered = Callable[[list[tuple[int, int | None, float, "History"]]], None]

# A match of fewer network evaluations than this, on workers started for
# it, is played in this process instead: starting the workers (each
# imports torch and loads the networks) then takes longer than the games
# (a 7 x 7 strength measure of 64 games: 4 s in this process, 20 s on
# three workers). Workers kept from match to match (``match_pool``) have
# no such threshold.
LEAST_PARALLEL_EVALUATIONS = 100_000


def evaluations_of(config: GameConfig, plan: MatchPlan, search: bool) -> int:
    """About how many positions the networks judge in the plan's games: a
    tile per cell, of every seat in a match between networks, of one seat
    in four against reference or random players."""
    seats = 4 if plan_networks(plan) == 2 else 1
    per_tile = config.sims_per_move if search else 1
    return len(plan.seats) * config.dim * config.dim * seats * per_tile // 4


# How often the parent wakes while it waits for the workers.
TICK = 0.5


class MatchWorkerFailed(RuntimeError):
    """A worker of the match stopped or died before its games were played."""


@dataclass(frozen=True)
class MatchJob:
    """What every worker of one match plays with: the networks (pickled
    together, so that one network in two roles stays one), how they run,
    and how the games are played."""

    config: GameConfig
    opponent: str | None
    networks: bytes
    names: tuple[str, ...]
    path: str
    graphs: tuple[bytes, ...]
    opening_tiles: int
    search: bool
    seed: int | None


@dataclass(frozen=True)
class MatchPart:
    """One worker's share of the plan: its games from plan index ``first``
    on, the candidate's seat in each."""

    worker_id: int
    first: int
    seats: tuple[int | None, ...]


def split_plan(plan: MatchPlan, workers: int) -> list[MatchPart]:
    """The plan cut into at most ``workers`` parts of consecutive games,
    their sizes as even as can be; a plan of fewer games has fewer parts."""
    games = len(plan.seats)
    parts = max(0, min(workers, games))
    cut, first = [], 0
    for w in range(parts):
        size = games // parts + (1 if w < games % parts else 0)
        cut.append(MatchPart(w, first, plan.seats[first : first + size]))
        first += size
    return cut


def match_worker_main(part: MatchPart, handover: Connection, results: ResultSender) -> None:
    """Process entry: takes the match's job from ``handover``, plays
    ``part`` and reports its games as they finish."""
    from ..net.inference import keep_freed_memory
    from .workers import detach_from_terminal

    detach_from_terminal(False)
    keep_freed_memory()
    job: MatchJob = take_over(handover)
    play_part(job, part, results)


def play_part(job: MatchJob, part: MatchPart, results: ResultSender) -> None:
    """In a worker: plays ``part`` of the match ``job`` and reports its games
    as they finish; reports a failure and exits with status 1."""
    worker_id = part.worker_id
    config = job.config
    plan = MatchPlan(part.seats, job.opponent)
    try:
        import torch

        torch.set_num_threads(1)
        networks = pickle.loads(job.networks)
        seed = None if job.seed is None else job.seed + worker_id
        player = NetworkPlayer(
            networks,
            config.dim,
            config.rep,
            plan_openings(plan, job.opening_tiles),
            seed,
            job.names,
            job.path,
            job.graphs,
        )
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:
        report_failure(results, worker_id, exc)

    def on_games(games) -> None:
        results.put(
            ("games", worker_id, [(part.first + n, seat, payoff, history) for n, seat, payoff, history in games])
        )

    try:
        play_numbered(
            config, networks, plan, on_games, search=job.search, seed=job.seed, first_game=part.first, player=player
        )
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:  # a non-finite output, the module's fatal stop
        report_failure(results, worker_id, exc)


class MatchPool(WorkerPool):
    """The processes of one match, a result channel each; read, drained and
    closed as every pool of workers."""

    def __init__(self, job: MatchJob, parts: Sequence[MatchPart]):
        kind = RANDOM if parts[0].seats[0] is None else MATCH
        games = sum(len(part.seats) for part in parts)
        ctx = self._keep_settings(kind, job.config, len(parts), games, 0, False)
        self.workers = len(parts)
        self.job = job
        self.parts = list(parts)
        self.result_channels = [ResultChannel(ctx) for _ in self.parts]
        self._handovers = [handover_pipe(ctx) for _ in self.parts]

    def start(self) -> None:
        for part, channel, (handover, _) in zip(self.parts, self.result_channels, self._handovers):
            process = self._ctx.Process(
                target=match_worker_main,
                name=f"polycorn-match-{part.worker_id}",
                args=(part, handover, channel.sender),
                daemon=True,
            )
            start_child(process)
            self.processes[part.worker_id] = process
        for channel, (handover, _) in zip(self.result_channels, self._handovers):
            channel.sender.close()
            handover.close()
        # Every worker starts its interpreter meanwhile; each takes the job
        # as soon as it runs.
        for _, parent_end in self._handovers:
            hand_over(parent_end, self.job)


@contextmanager
def signals_held():
    """Ctrl-C and SIGTERM wait until the block has run (the workers are all
    stopped), then arrive as they would have."""
    held = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def match_job(
    config: GameConfig,
    networks: Sequence[nn.Module],
    plan: MatchPlan,
    opening_tiles: int,
    search: bool,
    seed: int | None,
    names: Sequence[str] | None,
    path: str,
) -> MatchJob:
    """What every worker of the match plays with, the networks exported and
    checked here once."""
    from ..net.inference import settle_path

    nets = list(networks[: plan_networks(plan)])
    names = tuple(names or [f"network {k}" for k in range(len(nets))])[: len(nets)]
    # A network in two roles (a match against itself) is exported once.
    distinct = list({id(net): net for net in nets}.values())
    path, graphs, note = settle_path(distinct, config.rep, config.dim, path)
    graphs = tuple(graphs[distinct.index(net)] for net in nets) if graphs else ()
    if note:
        report(f"polycorn: {note}")
    return MatchJob(config, plan.opponent, pickle.dumps(nets), names, path, graphs, opening_tiles, search, seed)


def play_parallel(
    config: GameConfig,
    networks: Sequence[nn.Module],
    plan: MatchPlan,
    on_games: OnNumbered,
    workers: int,
    opening_tiles: int = 0,
    search: bool = False,
    seed: int | None = None,
    names: Sequence[str] | None = None,
    path: str = DEFAULT_PATH,
    stop: Callable[[], bool] | None = None,
) -> None:
    """``matches.play_numbered`` on ``workers`` processes (fewer for a plan
    of fewer games; in this process, on the torch threads it has set, for
    one). ``on_games`` gets every batch of games one worker finished, as
    (number, seat, payoff, history), number the game's index in ``plan``.
    Raises NonFiniteOutput as a match in this process would, and
    MatchWorkerFailed when a worker stopped or died; Ctrl-C raises
    KeyboardInterrupt. Once ``stop()`` says so, it returns soon with the
    rest unplayed. The games reported until then stay reported, and no
    worker outlives the call."""
    parts = split_plan(plan, workers)
    if len(parts) <= 1:
        play_numbered(config, networks, plan, on_games, opening_tiles, search, seed, names, stop=stop)
        return
    job = match_job(config, networks, plan, opening_tiles, search, seed, names, path)
    pool = MatchPool(job, parts)
    try:
        pool.start()
        _follow(pool, on_games, stop)
    finally:
        with signals_held():
            pool.close()


def _follow(pool: MatchPool, on_games: OnNumbered, stop: Callable[[], bool] | None = None) -> None:
    """Hands on the workers' games until every worker has ended with all of
    its part played, or ``stop()`` says so; raises for the first worker that
    could not."""
    left = {part.worker_id: len(part.seats) for part in pool.parts}
    for event in pool.events(TICK):
        if stop is not None and stop():
            return
        if event is None:
            continue
        message = event.message
        if message is not None:
            kind, worker_id, content = message
            hand_on(kind, worker_id, content, left, on_games)
        elif event.exited is not None and left[event.exited]:
            # A worker that ends after handing on all of its games has lost
            # nothing, whatever its exit; one that ends before has.
            raise unplayed(event.exited, event.exitcode, left)


def hand_on(kind: str, worker_id: int, content, left: dict, on_games: OnNumbered) -> None:
    """What a worker's message of ``kind`` means for the match: its games
    handed on (and counted off ``left``), or the error that ends it."""
    if kind == "games":
        left[worker_id] -= len(content)
        on_games(content)
    elif kind == "failed":
        raise NonFiniteOutput(content)
    else:
        raise MatchWorkerFailed(f"match worker {worker_id} stopped: {content}")


def unplayed(worker_id: int, exitcode: int | None, left: dict) -> MatchWorkerFailed:
    """The error of a worker that ended with games of its part unplayed."""
    code = exitcode or 0
    what = describe_exit(worker_id, code) if code else f"worker {worker_id} ended"
    return MatchWorkerFailed(f"match {what}, {left[worker_id]} of its games unplayed")
