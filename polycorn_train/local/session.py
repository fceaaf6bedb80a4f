"""One run of games: the inference server and the worker pool started
together, their events turned into a few callbacks, and everything stopped
again however the run ends.

The run stops at once on a failure that leaves it nothing to do: the death
of the inference server, whose process the loop watches beside the workers;
the server's word that it cannot go on (a network with non-finite outputs);
or one that the caller passes to ``stop_with`` (a write error, say). The
workers are then stopped, the games they had finished and sent are still
read, and the failure is raised for the command to print as its one error
line. A worker that dies or stops is reported and the others play on."""

from __future__ import annotations

import signal
import sys
import time
from collections.abc import Callable
from contextlib import AbstractContextManager, nullcontext
from dataclasses import dataclass, field, replace
from typing import Protocol

from tqdm import tqdm

from ..common.config import GameConfig
from ..common.game_numbers import GameNumbers
from ..common.interrupts import InterruptGuard
from ..net.inference import DEFAULT_PATH, PATHS
from .engine_workers import DEFAULT_PARALLEL, INFERENCE, INPROCESS, EnginePool, LocalNetworks
from .server import ServerSettings, ServerStats
from .server_handle import InferenceServer, ServerFailed
from .workers import SELFPLAY, PoolEvent, WorkerPool, available_cores, queues_for

# Workers beside an inference server when none are asked for: per game, and
# engine workers, which mostly wait for the server's answer.
SERVER_WORKERS = 4

# After an abandoned game, how long the server's death may take to show on
# its process handle: a worker finds its reply pipe closed a moment before.
_SERVER_DEATH_DELAY = 0.05


class OnMessage(Protocol):
    """Sees every worker message once it is counted: ``("game", worker id,
    number, status, error, result)``, ``("fatal", worker id, text)`` or
    ``("failed", worker id, text)``."""

    def __call__(self, message: tuple, /) -> None: ...


@dataclass(frozen=True)
class HostSettings:
    """How the host runs: which path plays the games, processes, batching,
    device.

    On the engine (the default) every worker keeps ``parallel`` games in
    flight and evaluates their positions in whole batches, with its own
    network (``inference`` "inprocess") or through the inference server
    ("server"). ``per_game`` plays one game per call of the module's
    functions instead, every position a round trip to the server."""

    # None: one per core for in-process engine workers, 4 beside a server.
    workers: int | None = None
    # The server's largest batch: None is one request per worker (per
    # game), or every pending batch of the engine workers.
    batch_size: int | None = None
    max_wait: float = 0.001
    device: str = "cpu"
    # torch threads: the per-game server's (None: see default_threads), the
    # engine server's (None: see engine_server_threads), or each in-process
    # worker's (None: 1).
    threads: int | None = None
    show_boards: bool = False
    per_game: bool = False
    inference: str = INPROCESS
    parallel: int = DEFAULT_PARALLEL  # games in flight per engine worker
    path: str = DEFAULT_PATH  # how the network runs on the engine path (see inference.PATHS)
    seed: int | None = None  # engine games: game n draws from (seed, n)

    def __post_init__(self):
        if self.inference not in INFERENCE:
            raise ValueError(f"inference must be one of {', '.join(INFERENCE)}, not {self.inference!r}")
        if self.path not in PATHS:
            raise ValueError(f"inference path must be one of {', '.join(PATHS)}, not {self.path!r}")

    def worker_count(self) -> int:
        if self.workers is not None:
            return self.workers
        return available_cores() if self.uses_local_networks() else SERVER_WORKERS

    def uses_local_networks(self) -> bool:
        return not self.per_game and self.inference == INPROCESS


@dataclass
class RunOutcome:
    requested: int | None = None  # games asked for; None: until stopped
    games: int = 0  # games played to their end
    abandoned: int = 0
    lost: int = 0  # claimed by a worker and never reported: it or the server died, or the run stopped
    failures: list = field(default_factory=list)  # fatal stops, dead processes, write errors
    interrupted: bool = False
    seconds: float = 0.0
    server: ServerStats | None = None
    evaluations: int = 0

    @property
    def evaluations_per_second(self) -> float:
        return self.evaluations / self.seconds if self.seconds > 0 else 0.0

    @property
    def ok(self) -> bool:
        return not (self.abandoned or self.lost or self.failures or self.interrupted)


def report(text: str) -> None:
    # One write with its newline: the workers' own diagnostics on the same
    # stream cannot fall between the line and its end.
    tqdm.write(text + "\n", file=sys.stderr, end="")


def describe_exit(worker_id: int, exitcode: int) -> str:
    if exitcode < 0:
        try:
            name = f" ({signal.Signals(-exitcode).name})"
        except ValueError:
            name = ""
        return f"worker {worker_id} killed by signal {-exitcode}{name}"
    return f"worker {worker_id} exited with code {exitcode}"


def tally(outcome: RunOutcome, event: PoolEvent, quiet: bool = False) -> tuple | None:
    """Counts one pool event into ``outcome`` and reports on stderr what went
    wrong: abandoned games, fatal stops, workers that died. With ``quiet``
    an abandoned game is neither counted nor reported (it was abandoned
    because the server had died, and counts as lost). Returns the worker
    message for the caller, or None for a process exit."""
    if event.message is None:
        if event.exitcode != 0:
            assert event.exited is not None and event.exitcode is not None, "an exit event names its worker"
            text = describe_exit(event.exited, event.exitcode)
            if not any(f.startswith(f"worker {event.exited}:") for f in outcome.failures):
                outcome.failures.append(text)  # not already explained by its fatal stop
            report(text)
        return None
    message = event.message
    if message[0] == "game":
        _, worker_id, number, status, error, _ = message
        if status == 0:
            outcome.games += 1
        elif not quiet:
            outcome.abandoned += 1
            report(f"worker {worker_id}: game {number} abandoned ({error or 'an evaluation failed'})")
    elif message[0] == "fatal":
        _, worker_id, text = message
        outcome.failures.append(f"worker {worker_id}: {text}")
        report(f"worker {worker_id} stopped: {text}")
    return message


def engine_server_threads(workers: int) -> int:
    """The server's torch threads beside engine workers: the cores the
    workers leave, at most 8 (more threads than that made each pass slower
    on a busy machine here, not faster)."""
    return max(1, min(8, available_cores() - workers))


def _server_settings(models, config: GameConfig, host: HostSettings, batch_size: int, threads) -> ServerSettings:
    return ServerSettings(
        models=models,
        rep=config.rep,
        batch_size=batch_size,
        max_wait=host.max_wait,
        device=host.device,
        threads=threads,
    )


class LocalInference:
    """Stands where the inference server would be when the engine workers
    evaluate in their own processes: no process to start, watch or stop;
    the evaluations are the workers' counters."""

    handles = ()
    stopped = False

    def __init__(self, pool: EnginePool, rep: int):
        self.pool = pool
        self.rep = rep

    def start(self) -> None:
        """Loads every checkpoint once here, so that one that cannot be
        played stops the run in one line before any worker starts, as the
        server's start does (CheckpointError). Then settles how the workers
        run them: on the onnx path every network is exported and checked
        here once, or all run frozen, and one line says why."""
        from ..net.inference import settle_path
        from ..net.network import load_network
        from .server import ROLES

        local = self.pool.local
        assert local is not None, "stands in only for networks in the workers"
        nets = [load_network(model, self.rep, role) for model, role in zip(local.models, ROLES)]
        path, graphs, note = settle_path(nets, self.rep, self.pool.config.dim, local.path, local.device)
        if note:
            report(f"polycorn: {note}")
        self.pool.local = replace(local, path=path, graphs=graphs)

    @property
    def evaluations(self) -> int:
        return self.pool.totals().evaluations

    def died(self, timeout: float = 0.0) -> bool:
        return False

    def stop(self) -> ServerStats:
        self.stopped = True
        totals = self.pool.totals()
        return ServerStats(
            evaluations=totals.evaluations, batches=totals.batches, forward_seconds=totals.evaluate_seconds
        )

    def close(self) -> None:
        pass


class Session:
    def __init__(
        self,
        kind: str,
        config: GameConfig,
        games: int | None,
        models,
        host: HostSettings,
        first_game: int = 0,
        numbers: GameNumbers | None = None,
    ):
        """``games`` numbered from ``first_game`` on (None: until stopped),
        or the games ``numbers`` (then ``games`` is their count)."""
        models = tuple(models)
        if numbers is None:
            numbers = GameNumbers.span(first_game, games)
        if len(models) != queues_for(kind):
            raise ValueError(f"{kind} games need {queues_for(kind)} network(s)")
        workers = host.worker_count()
        self.pool: WorkerPool
        self.server: InferenceServer | LocalInference
        if host.per_game:
            if kind == SELFPLAY and config.full_search_share < 1.0:
                raise ValueError("the playout cap is played on the engine only, not one game per call")
            self.pool = WorkerPool(kind, config, workers, games, host.show_boards, numbers=numbers)
            readers = [q.reader for q in self.pool.request_queues]
            settings = _server_settings(models, config, host, host.batch_size or workers, host.threads)
            self.server = InferenceServer(settings, readers, self.pool.reply_senders)
        else:
            local = None
            if host.uses_local_networks():
                local = LocalNetworks(models, host.path, host.threads or 1, host.device)
            self.pool = EnginePool(
                kind, config, workers, games, host.parallel, local, host.show_boards, seed=host.seed, numbers=numbers
            )
            if local is None:
                threads = host.threads or engine_server_threads(workers)
                settings = _server_settings(models, config, host, host.batch_size or 1 << 30, threads)
                engine = (self.pool.server_channels, config.dim, host.path)
                self.server = InferenceServer(settings, (), {}, engine=engine)
            else:
                self.server = LocalInference(self.pool, config.rep)
        self.outcome = RunOutcome(requested=games)
        self._started: float | None = None
        self._finished = False
        self._stopping = False
        self._server_died = False
        self._failure: Exception | None = None
        self._on_message: OnMessage | None = None
        self._critical: Callable[[], AbstractContextManager[object]] = nullcontext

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

    def stop_with(self, failure: Exception) -> None:
        """Ends the run on ``failure``: the loop stops at its next event, the
        workers and the server are stopped, and ``run`` raises it."""
        self.outcome.failures.append(str(failure))
        if self._failure is None:
            self._failure = failure
        self._stopping = True

    def run(self, on_message: OnMessage, on_tick: Callable[[], object] | None = None, tick: float = 0.5) -> RunOutcome:
        """Feeds every worker message to ``on_message`` (after counting it)
        until all workers have ended or the run is stopped, then stops the
        workers and the server. Raises ServerFailed when the server died or
        said it cannot go on, or the failure given to ``stop_with``. Each
        event is read and handled in one critical section (see ``play``): an
        interrupt waits for at most one tick, and never falls between a game
        read and the game kept."""
        self._on_message = on_message
        events = self.pool.events(tick, watch=self.server.handles)
        while not self._stopping:
            with self._critical():
                try:
                    event = next(events)
                except StopIteration:
                    break
                if event is not None:
                    if event.watched is not None:
                        self._server_event(event.watched)
                    else:
                        self._handle(event)
                if on_tick and not self._stopping:
                    on_tick()
        with self._critical():
            self._shutdown()
        if self._failure is not None:
            raise self._failure
        return self.outcome

    def _server_event(self, handle: object) -> None:
        server = self.server
        assert isinstance(server, InferenceServer), "only a server process has handles to watch"
        if handle is server.control:
            try:
                server.check()
            except ServerFailed as exc:
                self.stop_with(exc)
                return
            if not server.control_closed:
                return
        self._server_death()

    def _handle(self, event: PoolEvent) -> None:
        message = event.message
        if message is not None and message[0] == "failed":
            # An in-process network that cannot go on: the run stops, as at
            # the server's word.
            self.stop_with(ServerFailed(message[2]))
            return
        abandoned = message is not None and message[0] == "game" and message[3] != 0
        gone = self._server_died or self.server.stopped
        if abandoned and not gone and self.server.died(_SERVER_DEATH_DELAY):
            self._server_death()
            gone = True
        message = tally(self.outcome, event, quiet=gone)
        if message is not None and self._on_message is not None:
            self._on_message(message)

    def _server_death(self) -> None:
        server = self.server
        if not (self._server_died or server.stopped):
            assert isinstance(server, InferenceServer), "networks in the workers never die apart from them"
            self._server_died = True
            self.stop_with(ServerFailed(server.death_report()))

    def _shutdown(self) -> None:
        """Stops the workers, reads what they had sent, then stops the
        server (asking for its statistics while it still runs)."""
        if self._finished or not self.started:
            return
        self._finished = True
        self.pool.close()
        for message in self.pool.drain():
            self._handle(PoolEvent(message=message))
        outcome = self.outcome
        outcome.lost = max(0, self.pool.games_claimed() - outcome.games - outcome.abandoned)
        outcome.seconds = self.elapsed()
        outcome.evaluations = self.server.evaluations
        outcome.server = self.server.stop()
        if outcome.server is not None:
            outcome.evaluations = outcome.server.evaluations

    def close(self) -> None:
        """Stops whatever still runs: the workers first, then the server."""
        self._shutdown()
        self.pool.close()
        self.server.close()

    def play(
        self,
        guard: InterruptGuard,
        bar: tqdm,
        on_message: OnMessage,
        on_tick: Callable[[], object] | None = None,
        finish: Callable[[], object] | None = None,
    ) -> None:
        """Starts and runs the session; a Ctrl-C or SIGTERM stops the run and
        marks the outcome interrupted. However the run ends, ``bar`` is closed,
        the processes are stopped (the games they had sent still reach
        ``on_message``) and then ``finish()`` runs, all in one critical
        section of ``guard``, which no interrupt cuts."""
        self._critical = guard.critical
        self._on_message = on_message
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
