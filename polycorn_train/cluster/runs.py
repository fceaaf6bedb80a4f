"""``polycorn selfplay --ray`` and ``polycorn eval --ray``: the games played
by one actor per node of a Ray cluster, the results kept by this driver.

The self-play driver writes the data set exactly as a local run does, with
the same writer: a reader can tell the two apart only by the settings in the
manifest (``workers`` is the number of worker processes over all nodes).
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import replace
from typing import TYPE_CHECKING

from tqdm import tqdm

from ..common.config import GameConfig
from ..common.interrupts import InterruptGuard
from ..local.evaluation import EvalJob, EvalOutcome
from ..local.session import HostSettings, RunOutcome, report
from ..local.workers import SELFPLAY
from .driver import ClusterAccount, ClusterError, ClusterPlayers, OnGame, connect

if TYPE_CHECKING:
    from torch import nn

    from ..data.dataset import ShardWriter
    from ..local.selfplay import SelfPlayJob, SelfPlayOutcome
    from ..play.matches import MatchPlan, OnGames


def _networks(models, rep: int) -> list:
    from ..net.network import load_network

    roles = ("model", "baseline")
    return [load_network(model, rep, role=roles[i]) for i, model in enumerate(models)]


def _tally(run: RunOutcome, game) -> None:
    if game.status == 0:
        run.games += 1
    else:
        run.abandoned += 1
        report(f"node {game.node[:12]}: game {game.number} abandoned ({game.error or 'an evaluation failed'})")


class _Run:
    """Connects, loads the networks, starts the actors; closes them however
    the run ends."""

    def __init__(
        self, address: str, kind: str, config: GameConfig, models, host: HostSettings, version=None, cpu_share=None
    ):
        self.ray = connect(address)
        nets = _networks(models, config.rep)
        self.started = time.perf_counter()
        self.players = ClusterPlayers(
            self.ray, kind, config, host, report=report, cpu_share=cpu_share, wait=lambda: True
        )
        try:
            self.players.load(nets, version)
        except BaseException:
            self.players.close()
            raise
        self.run = RunOutcome()
        self.account = ClusterAccount()
        self.failure: Exception | None = None

    def stop_with(self, failure: Exception) -> None:
        self.run.failures.append(str(failure))
        if self.failure is None:
            self.failure = failure

    def play(self, guard, numbers, on_game, on_claim=None) -> None:
        try:
            self.players.play(numbers, on_game, self.account, stop=lambda: self.failure is not None, on_claim=on_claim)
        except KeyboardInterrupt:
            self.run.interrupted = True
        except ClusterError as exc:
            self.stop_with(exc)
        finally:
            self.run.seconds = time.perf_counter() - self.started
            self.run.evaluations = self.account.evaluations
            with guard.critical():
                self.players.close()

    def raise_failure(self) -> None:
        if self.failure is not None:
            raise self.failure


def run_selfplay_cluster(
    address: str,
    config: GameConfig,
    games: int,
    out,
    on_game: OnGame | None = None,
    cpu_share: float | None = None,
    **options,
) -> SelfPlayOutcome:
    """``run_selfplay`` with the games played on the Ray cluster at
    ``address``; ``on_game(ClusterGame)`` sees each game kept, with the
    node and network version that played it. A resumed run plays the game
    numbers its data set lacks, whatever order the earlier run's games
    arrived in, and stores each game under its own number. ``cpu_share``:
    the share of every node's CPUs the actors take at most."""
    from ..local.selfplay import SelfPlayJob, open_writer

    job = SelfPlayJob(config, games, out, **options)
    cluster = _Run(address, SELFPLAY, config, (job.model,), job.host, job.network_version, cpu_share)
    try:
        # The data set names the workers of every node.
        writer = open_writer(replace(job, host=replace(job.host, workers=cluster.players.cpus)))
    except BaseException:
        cluster.players.close()
        raise
    try:
        return _play_into(cluster, writer, job, on_game)
    finally:
        writer.release()  # however the run ended, another may take the data set


def _play_into(cluster: _Run, writer: ShardWriter, job: SelfPlayJob, on_game: OnGame | None) -> SelfPlayOutcome:
    from ..local.selfplay import DatasetRecorder, SelfPlayOutcome

    run = cluster.run
    requested = writer.requested_games
    assert requested is not None, "a self-play data set says how many games it is to hold"
    numbers = writer.missing_numbers()
    run.requested = len(numbers)
    outcome = SelfPlayOutcome(run=run, out=str(job.out), requested=requested, resumed=writer.resumed)
    with InterruptGuard() as guard:
        bar = tqdm(total=len(numbers), unit="game", disable=not job.progress, dynamic_ncols=True, smoothing=0.1)
        account = cluster.account
        recorder = DatasetRecorder(
            writer,
            outcome,
            guard,
            cluster.stop_with,
            lambda: (run.abandoned, run.lost, run.failures, account.replayed, account.recoveries),
            job.on_record,
        )

        def kept(game):
            _tally(run, game)
            recorder.record(game.result, game.version, game.number)
            if on_game:
                on_game(game)
            recorder.write(writer.flush_if_due)
            bar.update(1)

        def claimed(first, count):
            # On disk before the range goes out: a resume after the driver's
            # death can tell what this run claimed and never delivered.
            recorder.write(writer.note_claims, range(first, first + count))

        cluster.play(guard, numbers, kept, claimed)
        bar.close()
        with guard.critical():
            run.lost = account.unfinished  # handed out and never delivered when the run was stopped
            recorder.finish()
        recorder.summarise()
    cluster.raise_failure()
    return outcome


def run_eval_cluster(address: str, model: str | None, games: int, **options) -> EvalOutcome:
    """``run_eval`` with the games played on the Ray cluster at ``address``."""
    job = EvalJob(model, games, **options)
    kind, models, outcome = job.plan()
    cluster = _Run(address, kind, job.config, models, job.host)
    cluster.run.requested = games
    outcome.run = cluster.run
    with InterruptGuard() as guard:
        bar = tqdm(total=games, unit="game", disable=not job.progress, dynamic_ncols=True)

        def kept(game):
            _tally(cluster.run, game)
            outcome.add(game.number, game.result)
            bar.update(1)

        cluster.play(guard, range(games), kept)
        bar.close()
    cluster.raise_failure()
    return outcome


def play_matches_cluster(
    address: str,
    config: GameConfig,
    networks: Sequence[nn.Module],
    plan: MatchPlan,
    on_games: OnGames,
    opening_tiles: int = 0,
    search: bool = False,
    names: Sequence[str] | None = None,
    host: HostSettings = HostSettings(),
    stop=lambda: False,
    cpu_share: float | None = None,
) -> ClusterAccount:
    """``matches.play`` with the games spread over the Ray cluster at
    ``address``: every node plays its share with its own copy of
    ``networks``. ``on_games`` gets each game as it arrives, as
    ``[(seat, payoff, None)]`` (the history stays on the node). Ctrl-C
    raises KeyboardInterrupt; the games reported until then stay reported.
    Once ``stop()`` says so it returns, the games not yet in unplayed;
    ``cpu_share`` as for ``run_selfplay_cluster``."""
    from .actor import MATCHES

    if not plan.seats:  # a phase resumed after its last game: no actor to start
        return ClusterAccount()
    ray = connect(address)
    options = {"opening_tiles": opening_tiles, "search": search, "names": names, "opponent": plan.opponent}
    stop = stop or (lambda: False)
    try:
        players = ClusterPlayers(
            ray, MATCHES, config, host, report=report, options=options, cpu_share=cpu_share, wait=lambda: not stop()
        )
    except ClusterError:
        if stop():
            return ClusterAccount()  # stopped while it waited for CPUs
        raise
    try:
        players.load(networks)

        def kept(game):
            if game.status == 0:
                seat, payoff = game.result
                on_games([(seat, payoff, None)])

        return players.play(range(len(plan.seats)), kept, seats=plan.seats, stop=stop)
    finally:
        players.close()
