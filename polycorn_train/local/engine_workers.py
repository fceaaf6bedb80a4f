"""Worker processes on the batched engine: each keeps many games in flight
and answers their positions in whole batches, with its own copy of the
network (``inprocess``, no traffic between processes at all) or through the
inference server (``server``, one message per batch each way).

Games are handed out in chunks: worker w starts on the w-th chunk of the
run, and claims further ones from a shared counter only when its games in
hand run low (see ``engine_play.drive``), so that the pool plays exactly
the games asked for however the workers' speeds differ, and every worker
has games even if the others start first. Every finished game is reported in the messages of
the per-game workers (see ``workers``): ``("game", id, number, 0, None,
result)`` with the self-play record or the candidate's payoff;
``("fatal", id, text)`` before the worker exits with status 1 when its
engine cannot go on; ``("failed", id, text)`` when its network gave a
non-finite output, which ends the whole run (every worker plays the same
network). In a match the candidate sits in every seat in turn, game
``number`` at seat ``number % 4``, and the first tiles of every game are
drawn from the mover's policy (see ``OpeningSampler``).

Each worker's counters (evaluations, batches, seconds in the engine and in
the evaluations, largest batch) sit in a shared array that the parent reads
while it runs.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING

from ..common.channels import ResultChannel, ResultSender
from ..common.config import GameConfig
from ..common.game_numbers import UNBOUNDED, GameNumbers
from ..net.inference import DEFAULT_PATH, FreeMemoryRelease
from ..play.engine import (
    Chunk,
    DriveStats,
    Evaluator,
    LocalEvaluator,
    OpeningSampler,
    RemoteEvaluator,
    ServerGone,
    drive,
    seatings_from,
)
from ..play.matches import OPENING_TILES
from .workers import (
    MATCH,
    SELFPLAY,
    WorkerPool,
    hand_over,
    handover_pipe,
    read_unlocked,
    report_failure,
    start_child,
    take_over,
)

if TYPE_CHECKING:
    from multiprocessing.connection import Connection
    from multiprocessing.sharedctypes import Synchronized, SynchronizedArray
    from types import ModuleType

    from polycorn_self_play import Record, SelfPlayEngine

INPROCESS = "inprocess"
SERVER = "server"
INFERENCE = (INPROCESS, SERVER)
DEFAULT_PARALLEL = 128  # games in flight per worker

# Slots of one worker's counters in the shared array.
EVALUATIONS, BATCHES, ENGINE_SECONDS, EVALUATE_SECONDS, LARGEST_BATCH = range(5)
SLOTS = 5


@dataclass(frozen=True)
class EngineJob:
    """How one worker plays: games of ``kind``, its own ``first_chunk``
    (first game, games) and then chunks of ``chunk`` games of ``numbers``
    claimed from the shared counter, about ``chunk`` of them in flight;
    game n draws from (``seed``, n) when a seed is given, whichever chunk
    it falls in."""

    kind: str
    worker_id: int
    config: GameConfig
    chunk: int
    first_chunk: Chunk | None
    numbers: GameNumbers = UNBOUNDED
    seed: int | None = None


@dataclass(frozen=True)
class LocalNetworks:
    """The networks an in-process worker loads: one checkpoint (None: the
    default network) per network index, in the order of the roles (model,
    baseline); how to run them, and on the onnx path the graph of each
    network index, exported and checked once by the parent (empty: each
    worker exports its own)."""

    models: tuple
    path: str = DEFAULT_PATH
    threads: int = 1
    device: str = "cpu"
    graphs: tuple = ()


def chunk_size(games: int | None, workers: int, parallel: int) -> int:
    """Games per claim: ``parallel``, or fewer when the run is too short to
    give every worker that many."""
    if games is None:
        return parallel
    return max(1, min(parallel, -(-games // workers)))


def first_chunks(numbers: GameNumbers, workers: int, size: int) -> tuple[list[Chunk | None], int]:
    """The chunk each worker starts on, (first game, games) or None, and
    the position in ``numbers`` from which the shared counter hands out the
    rest."""
    chunks: list[Chunk | None] = []
    position = 0
    for _ in range(workers):
        chunk = numbers.chunk(position, size)
        chunks.append(chunk)
        position += chunk[1] if chunk else 0
    return chunks, position


def claim_chunk(counter: Synchronized[int], numbers: GameNumbers, size: int) -> Chunk | None:
    """(first game, games) of the next chunk of ``numbers`` from the shared
    counter (a position in them), or None when every game has been handed
    out."""
    with counter.get_lock():
        chunk = numbers.chunk(counter.value, size)
        if chunk is None:
            return None
        counter.value += chunk[1]
    return chunk


def create_engine(module: ModuleType, job: EngineJob, first: int, games: int) -> SelfPlayEngine:
    """The engine of the chunk of ``games`` games from game ``first``."""
    seatings = seatings_from(first) if job.kind == MATCH else None
    cap = job.config.playout_cap() if job.kind == SELFPLAY else {}
    return module.SelfPlayEngine(
        job.config,
        games,
        min(job.chunk, games),
        kind=job.kind,
        seed=job.seed,
        first_game=first,
        seatings=seatings,
        **cap,
    )


def game_result(kind: str, number: int, record: Record) -> Record | float:
    """What the parent gets of a finished game: the self-play record as it
    is, or the candidate's payoff (network 0, at seat 0 against random
    players, at the seat of its seating in a match)."""
    if kind == SELFPLAY:
        return record
    assert len(record) == 2, "matches and games against random players record (history, payoff)"
    _, payoff = record
    return float(payoff[number % 4 if kind == MATCH else 0])


def load_networks(settings: LocalNetworks, rep: int, dim: int):
    """One ``BatchNetwork`` per network index; the same checkpoint loaded
    once serves every index that names it."""
    import torch

    from ..net.inference import BatchNetwork
    from ..net.network import load_network
    from .server import ROLES, choose_device, network_name

    torch.set_num_threads(settings.threads)
    device = choose_device(settings.device)
    loaded = {}
    networks = []
    for index, (model, role) in enumerate(zip(settings.models, ROLES)):
        if model not in loaded:
            net = load_network(model, rep, role)
            name = network_name(model, role)
            graph = settings.graphs[index] if settings.graphs else None
            loaded[model] = BatchNetwork(net, rep, device, settings.path, example_dim=dim, name=name, graph=graph)
        networks.append(loaded[model])
    return networks


def engine_worker_main(
    job: EngineJob,
    handover: Connection | None,
    server_conn: Connection | None,
    counter: Synchronized[int],
    results: ResultSender,
    counters: SynchronizedArray[float],
    show_boards: bool,
) -> None:
    """Process entry: the networks (a LocalNetworks) handed over on
    ``handover`` for in-process evaluation, or ``server_conn`` to the
    inference server."""
    from ..net.inference import keep_freed_memory
    from .workers import detach_from_terminal

    detach_from_terminal(show_boards)
    networks: LocalNetworks | None = None
    if handover is not None:
        keep_freed_memory()
        networks = take_over(handover)
    import polycorn_self_play as module

    worker_id = job.worker_id
    base = worker_id * SLOTS
    dim = job.config.dim
    evaluate: Evaluator
    try:
        if networks is not None:
            evaluate = LocalEvaluator(load_networks(networks, job.config.rep, dim), dim)
        else:
            assert server_conn is not None, "a worker without networks has a channel to the server"
            evaluate = RemoteEvaluator(server_conn, dim)
        if job.kind == MATCH:
            seed = None if job.seed is None else job.seed + worker_id
            evaluate = OpeningSampler(evaluate, dim, job.config.rep, OPENING_TILES, seed)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as exc:
        report_failure(results, worker_id, exc)

    def on_finished(number: int, record: Record) -> None:
        results.put(("game", worker_id, number, 0, None, game_result(job.kind, number, record)))

    release = FreeMemoryRelease()

    def on_batch(stats: DriveStats) -> None:
        release.tick()
        counters[base + EVALUATIONS] = stats.evaluations
        counters[base + BATCHES] = stats.batches
        counters[base + ENGINE_SECONDS] = stats.engine_seconds
        counters[base + EVALUATE_SECONDS] = stats.evaluate_seconds
        counters[base + LARGEST_BATCH] = stats.largest_batch

    own = [job.first_chunk] if job.first_chunk else []

    def claim() -> Chunk | None:
        return own.pop() if own else claim_chunk(counter, job.numbers, job.chunk)

    try:
        drive(
            claim,
            lambda first, games: create_engine(module, job, first, games),
            evaluate,
            on_finished,
            job.chunk,
            on_batch=on_batch,
        )
    except (KeyboardInterrupt, SystemExit):
        raise
    except ServerGone:
        sys.exit(1)  # the parent watches the server and reports its death
    except BaseException as exc:  # a non-finite output, a refusal, the module's fatal stop
        report_failure(results, worker_id, exc)


class EnginePool(WorkerPool):
    """The engine workers and their channels: a result channel each, and
    with ``local`` None (server inference) a duplex channel each to the
    inference server, whose ends are ``server_channels[worker_id]``. The
    parent starts, reads, drains and closes it as the per-game pool."""

    def __init__(
        self,
        kind: str,
        config,
        workers: int,
        games: int | None,
        parallel: int,
        local: LocalNetworks | None,
        show_boards: bool = False,
        first_game: int = 0,
        seed: int | None = None,
        numbers: GameNumbers | None = None,
    ):
        ctx = self._keep_settings(kind, config, workers, games, first_game, show_boards, numbers)
        games = self.games
        if parallel < 1:
            raise ValueError("at least one game in flight is needed")
        self.local = local
        chunk = chunk_size(games, workers, parallel)
        # More workers than chunks would only load networks for nothing.
        self.workers = workers if games is None else max(1, min(workers, -(-games // chunk)))
        chunks, counter_start = first_chunks(self.numbers, self.workers, chunk)
        self.jobs = [EngineJob(kind, w, config, chunk, chunks[w], self.numbers, seed) for w in range(self.workers)]
        self.result_channels = [ResultChannel(ctx) for _ in self.jobs]
        self.request_queues = []
        self.reply_senders = {}
        self.server_channels = {}
        self._worker_channels = {}
        if local is None:
            for w in range(self.workers):
                self.server_channels[w], self._worker_channels[w] = ctx.Pipe(duplex=True)
        # The networks reach each worker once it runs (see ``hand_over``).
        self._handovers = {w: handover_pipe(ctx) for w in range(self.workers)} if local is not None else {}
        self._counter = ctx.Value("q", counter_start)
        self.counters = ctx.RawArray("d", SLOTS * self.workers)

    def start(self) -> None:
        for job, channel in zip(self.jobs, self.result_channels):
            process = self._ctx.Process(
                target=engine_worker_main,
                name=f"polycorn-worker-{job.worker_id}",
                args=(
                    job,
                    self._handovers[job.worker_id][0] if self._handovers else None,
                    self._worker_channels.get(job.worker_id),
                    self._counter,
                    channel.sender,
                    self.counters,
                    self.show_boards,
                ),
                daemon=True,
            )
            start_child(process)
            self.processes[job.worker_id] = process
        # Only the workers write results and talk to the server on their ends.
        for channel in self.result_channels:
            channel.sender.close()
        for conn in self._worker_channels.values():
            conn.close()
        for child_end, _ in self._handovers.values():
            child_end.close()
        for _, parent_end in self._handovers.values():
            hand_over(parent_end, self.local)

    def release_server_ends(self) -> None:
        for conn in self.server_channels.values():
            conn.close()

    def games_claimed(self) -> int:
        """The games handed out: the first chunks of the started workers
        and every chunk claimed since."""
        if not self.processes:
            return 0
        return read_unlocked(self._counter)

    def totals(self) -> DriveStats:
        """The workers' counters summed (the largest batch: the largest of
        any worker)."""
        c = self.counters
        total = DriveStats()
        for w in range(self.workers):
            base = w * SLOTS
            total.evaluations += int(c[base + EVALUATIONS])
            total.batches += int(c[base + BATCHES])
            total.engine_seconds += c[base + ENGINE_SECONDS]
            total.evaluate_seconds += c[base + EVALUATE_SECONDS]
            total.largest_batch = max(total.largest_batch, int(c[base + LARGEST_BATCH]))
        return total
