"""One run of games: the inference server and the worker pool started
together, their events turned into a few callbacks, and everything stopped
again however the run ends."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field

from tqdm import tqdm

from .config import GameConfig
from .interrupts import InterruptGuard
from .server import InferenceServer, ServerFailed, ServerSettings, ServerStats
from .workers import WorkerPool, queues_for


@dataclass(frozen=True)
class HostSettings:
    """How the host runs: processes, batching, device."""

    workers: int = 4
    batch_size: int | None = None  # None: one request per worker
    max_wait: float = 0.001
    device: str = "cpu"
    threads: int | None = None
    show_boards: bool = False


@dataclass
class RunOutcome:
    games: int = 0  # games played to their end
    abandoned: int = 0
    failures: list = field(default_factory=list)  # fatal stops and dead workers
    interrupted: bool = False
    seconds: float = 0.0
    server: ServerStats | None = None
    evaluations: int = 0

    @property
    def evaluations_per_second(self) -> float:
        return self.evaluations / self.seconds if self.seconds > 0 else 0.0

    @property
    def ok(self) -> bool:
        return not (self.abandoned or self.failures or self.interrupted)


def report(text: str) -> None:
    tqdm.write(text, file=sys.stderr)


def tally(outcome: RunOutcome, event):
    """Counts one pool event into ``outcome`` and reports on stderr what went
    wrong: abandoned games, fatal stops, workers that died. Returns the
    worker message for the caller, or None for a process exit."""
    if event.message is None:
        if event.exitcode != 0:
            text = f"worker {event.exited} exited with code {event.exitcode}"
            if not any(f.startswith(f"worker {event.exited}:") for f in outcome.failures):
                outcome.failures.append(text)  # not already explained by its fatal stop
            report(text)
        return None
    message = event.message
    if message[0] == "game":
        _, worker_id, number, status, error = message
        if status == 0:
            outcome.games += 1
        else:
            outcome.abandoned += 1
            report(f"worker {worker_id}: game {number} abandoned ({error or 'an evaluation failed'})")
    elif message[0] == "fatal":
        _, worker_id, text = message
        outcome.failures.append(f"worker {worker_id}: {text}")
        report(f"worker {worker_id} stopped: {text}")
    return message


class Session:
    def __init__(self, kind: str, config: GameConfig, games: int | None, models, host: HostSettings):
        models = tuple(models)
        if len(models) != queues_for(kind):
            raise ValueError(f"{kind} games need {queues_for(kind)} network(s)")
        self.pool = WorkerPool(kind, config, host.workers, games, host.show_boards)
        settings = ServerSettings(
            models=models,
            rep=config.rep,
            batch_size=host.batch_size or host.workers,
            max_wait=host.max_wait,
            device=host.device,
            threads=host.threads,
        )
        readers = [q.reader for q in self.pool.request_queues]
        self.server = InferenceServer(settings, readers, self.pool.reply_senders)
        self.outcome = RunOutcome()
        self._started = None
        self._finished = False

    def start(self) -> None:
        self.server.start()
        self.pool.start()
        self.pool.release_server_ends()
        self._started = time.perf_counter()

    @property
    def started(self) -> bool:
        return self._started is not None

    def elapsed(self) -> float:
        return time.perf_counter() - self._started if self._started else 0.0

    def evaluations_per_second(self) -> float:
        elapsed = self.elapsed()
        return self.server.evaluations / elapsed if elapsed > 0 else 0.0

    def run(self, on_message, on_tick=None, tick: float = 0.5) -> RunOutcome:
        """Feeds every worker message to ``on_message`` (after counting it)
        until all workers have ended, then stops the server. Raises
        ServerFailed when the server cannot go on."""
        for event in self.pool.events(tick):
            try:
                self.server.check()
            except ServerFailed as exc:
                self.outcome.failures.append(str(exc))
                raise
            if event is not None:
                message = tally(self.outcome, event)
                if message is not None:
                    on_message(message)
            if on_tick:
                on_tick()
        outcome = self.outcome
        outcome.seconds = self.elapsed()
        outcome.evaluations = self.server.evaluations
        outcome.server = self.server.stop()
        if outcome.server is not None:
            outcome.evaluations = outcome.server.evaluations
        self._finished = True
        return outcome

    def close(self) -> None:
        """Stops whatever still runs: the workers first, then the server."""
        if self._started and not self._finished:
            self.outcome.seconds = self.elapsed()
            self.outcome.evaluations = self.server.evaluations
        self.pool.close()
        self.server.close()

    def play(self, guard: InterruptGuard, bar, on_message, on_tick=None, finish=None) -> None:
        """Starts and runs the session; a Ctrl-C or SIGTERM stops the run and
        marks the outcome interrupted. However the run ends, ``bar`` is closed,
        the processes are stopped and then ``finish()`` runs, all in one
        critical section of ``guard``, which no interrupt cuts."""
        try:
            self.start()
            self.run(on_message, on_tick)
        except KeyboardInterrupt:
            self.outcome.interrupted = True
        finally:
            try:
                with guard.critical():
                    bar.close()
                    self.close()
                    if finish:
                        finish()
            except KeyboardInterrupt:
                pass  # everything was already stopped and written
