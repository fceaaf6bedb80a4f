"""A self-play run: games played by the worker pool, their records written
as training shards as they arrive; or the continuation of an interrupted
run, with the same settings, up to the number of games it asked for."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, fields
from typing import TYPE_CHECKING, Protocol

from tqdm import tqdm

from ..common.config import ADDED_SETTINGS, GameConfig
from ..common.game_numbers import GameNumbers
from ..common.interrupts import InterruptGuard
from ..data.dataset import FLUSH_SECONDS, ResumeRefused, ShardWriter, WriteFailed
from .session import HostSettings, RunOutcome, Session
from .workers import SELFPLAY

if TYPE_CHECKING:
    from polycorn_self_play import History, Payoff, Policies


class OnRecord(Protocol):
    """Sees every self-play record as it is written."""

    def __call__(self, history: History, policies: Policies, payoff: Payoff, /) -> None: ...


@dataclass(frozen=True)
class SelfPlayJob:
    """A self-play run as asked, whichever backend plays it: ``games`` games
    of ``config`` written under ``out``, each marked as played by
    ``network_version``; with ``resume``, what the interrupted run in
    ``out`` still lacks of its ``games``. ``on_record(history, policies,
    payoff)`` sees every record as it is written."""

    config: GameConfig
    games: int
    out: str | os.PathLike[str]
    model: str | None = None  # a checkpoint; None: the default network
    host: HostSettings = HostSettings()
    games_per_shard: int = 64
    progress: bool = True
    on_record: OnRecord | None = None
    flush_seconds: float = FLUSH_SECONDS
    resume: bool = False
    network_version: int = 0

    def keywords(self) -> dict:
        """The job as the keyword arguments of the backends' run functions."""
        return {f.name: getattr(self, f.name) for f in fields(self)}


# Settings that may change when a run is resumed: they do not shape the data.
HOST_SETTINGS = ("workers",)


@dataclass
class SelfPlayOutcome:
    run: RunOutcome
    positions: int = 0
    shards: int = 0
    out: str = ""
    dataset_games: int = 0  # games in the data set, this run's and the earlier runs'
    requested: int = 0
    resumed: bool = False
    discarded: bool = False  # nothing was produced, and no data set was left

    def summary(self) -> str:
        run, server = self.run, self.run.server
        batch = f", mean batch {server.mean_batch:.1f}" if server and server.batches else ""
        if run.interrupted:
            state = "interrupted after"
        elif run.failures:
            state = "failed after"
        else:
            state = "finished"
        games = f"{run.games} more games" if self.resumed else f"{run.games} games"
        lost = f", {run.lost} lost" if run.lost else ""
        if self.discarded:
            where = f"nothing kept in {self.out}"
        else:
            shards = f"{self.shards} shard{'' if self.shards == 1 else 's'}"
            where = f"{self.positions} positions in {shards} in {self.out}"
            if self.resumed:
                where += f" (now {self.dataset_games} of {self.requested} games)"
        return (
            f"selfplay {state} {games} ({run.abandoned} abandoned{lost}): {where}; "
            f"{run.evaluations} evaluations in {run.seconds:.1f} s "
            f"({run.evaluations_per_second:.0f}/s{batch})"
        )


def dataset_settings(config: GameConfig, model: str | None, host: HostSettings) -> dict:
    """What the manifest keeps of a run's settings: all that decides its
    games (the configuration, the network, the seed), so that a resume
    plays the same games, and the workers of the first run."""
    return {**config.as_dict(), "model": model or "default", "seed": host.seed, "workers": host.worker_count()}


def _same(key: str, stored, asked) -> bool:
    if key == "model" and "default" not in (stored, asked):
        return os.path.realpath(stored) == os.path.realpath(asked)
    return stored == asked


def settings_differences(stored: dict, asked: dict) -> list:
    """``name stored (asked value)`` for every data-shaping setting that
    differs."""
    stored = {**ADDED_SETTINGS, **stored}
    return [
        f"{key} {stored.get(key)!r} (asked {value!r})"
        for key, value in asked.items()
        if key not in HOST_SETTINGS and not _same(key, stored.get(key), value)
    ]


def open_writer(job: SelfPlayJob) -> ShardWriter:
    """The writer of the job's data set: a new one, or with ``resume`` the
    interrupted one in ``out`` (ResumeRefused names the settings that
    differ)."""
    settings = dataset_settings(job.config, job.model, job.host)
    if not job.resume:
        if job.games < 1:
            raise ValueError(f"at least one game is needed, not {job.games}")
        return ShardWriter(
            job.out, settings, job.games_per_shard, requested_games=job.games, flush_seconds=job.flush_seconds
        )
    writer = ShardWriter.resume(job.out, job.games_per_shard, job.flush_seconds)
    differences = settings_differences(writer.settings, settings)
    if job.games != writer.requested_games:
        differences.append(f"games {writer.requested_games} (asked {job.games})")
    if differences:
        writer.release()
        raise ResumeRefused(f"{job.out} was made with other settings: {', '.join(differences)}")
    return writer


class DatasetRecorder:
    """Writes a run's games into its data set as they arrive, for the local
    and the cluster backend alike. ``account()`` gives the run's account
    for ``ShardWriter.note_run``, taken into every manifest written; a write
    error holds the writer and stops the run through ``stop_with``."""

    def __init__(
        self,
        writer: ShardWriter,
        outcome: SelfPlayOutcome,
        guard: InterruptGuard,
        stop_with: Callable[[Exception], None],
        account: Callable[[], tuple],
        on_record: OnRecord | None = None,
    ):
        self.writer = writer
        self.outcome = outcome
        self.guard = guard
        self.stop_with = stop_with
        self.account = account
        self.on_record = on_record

    def write(self, action, *args) -> None:
        self.writer.note_run(*self.account())
        try:
            with self.guard.critical():  # a shard and the manifest are written whole
                action(*args)
        except WriteFailed as exc:
            self.writer.hold()
            self.stop_with(exc)

    def record(self, result, network_version: int, number: int | None = None) -> None:
        """Finished game ``number``: its record (None for an abandoned game).
        A game already in the data set is kept once."""
        if result is not None:
            history, policies, payoff = result
            self.write(self.writer.add, history, policies, payoff, network_version, number)
            if self.on_record:
                self.on_record(history, policies, payoff)

    def finish(self, close: bool = True) -> None:
        """Writes the final manifest (WriteFailed goes up to the command);
        a new data set that holds no game is removed."""
        writer = self.writer
        try:
            if close:
                writer.note_run(*self.account())
                writer.close(complete=self.outcome.run.ok)
        finally:
            if not writer.resumed and writer.manifest["games"] == 0:
                writer.discard()
                self.outcome.discarded = True

    def summarise(self) -> None:
        manifest = self.writer.manifest
        self.outcome.positions = manifest["positions"]
        self.outcome.shards = len(manifest["shards"])
        self.outcome.dataset_games = manifest["games"]


def run_selfplay(config: GameConfig, games: int, out, **options) -> SelfPlayOutcome:
    """Plays the self-play run ``SelfPlayJob(config, games, out, **options)``
    and writes its records (ResumeRefused names the settings a resumed run
    differs in). On Ctrl-C or SIGTERM the processes are stopped, the games
    received so far are written, and the outcome says ``interrupted``. A
    failure that ends the run (the server's death or failure, a write error)
    is raised once the games received are written as far as the disk
    allows. A new data set that ends with no game is removed."""
    job = SelfPlayJob(config, games, out, **options)
    writer = open_writer(job)
    try:
        return _play_into(writer, job)
    except BaseException:
        if not writer.resumed and writer.games == 0:
            writer.discard()  # a run that could not start leaves nothing behind
        raise
    finally:
        writer.release()  # however the run ended, another may take the data set


def _play_into(writer: ShardWriter, job: SelfPlayJob) -> SelfPlayOutcome:
    requested = writer.requested_games
    assert requested is not None, "a self-play data set says how many games it is to hold"
    numbers = writer.missing_numbers()
    remaining = len(numbers)
    with InterruptGuard() as guard:
        session = Session(SELFPLAY, job.config, remaining, (job.model,), job.host, numbers=GameNumbers.of(numbers))
        run = session.outcome
        outcome = SelfPlayOutcome(run=run, out=str(job.out), requested=requested, resumed=writer.resumed)
        bar = tqdm(total=remaining, unit="game", disable=not job.progress, dynamic_ncols=True, smoothing=0.1)
        recorder = DatasetRecorder(
            writer, outcome, guard, session.stop_with, lambda: (run.abandoned, run.lost, run.failures), job.on_record
        )
        noted = [0]  # of the games in numbers, those whose claims are on disk

        def note_claims():
            # The workers claim games from a shared counter, in the order of
            # numbers; what they claimed reaches the claims file here, at
            # every message and tick, for a resume after this process's death.
            claimed = session.pool.games_claimed() if session.started else 0
            if claimed > noted[0]:
                recorder.write(writer.note_claims, numbers[noted[0] : claimed])
                noted[0] = claimed

        def finish():
            if session.started:
                note_claims()
            recorder.finish(close=session.started)

        def on_message(message):
            if message[0] != "game":
                return
            recorder.record(message[5], job.network_version, message[2])
            bar.update(1)
            on_tick()

        def on_tick():
            note_claims()
            recorder.write(writer.flush_if_due)
            bar.set_postfix(
                positions=writer.positions,
                evals_per_s=f"{session.evaluations_per_second():.0f}",
                refresh=False,
            )
            bar.refresh()

        if remaining:
            session.play(guard, bar, on_message, on_tick, finish)
        else:  # the games were all in; the last run did not get to say so
            bar.close()
            writer.close(complete=True)
        recorder.summarise()
    return outcome
