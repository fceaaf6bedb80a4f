"""Games on the module's batched engine: one engine keeps many games in
flight, every step hands back one batch of positions, and one evaluation of
the whole batch answers it.

``drive`` is that loop; it neither knows nor cares where the network runs.
``LocalEvaluator`` answers a batch with networks in this process;
``RemoteEvaluator`` sends it as one message to the inference server and
reads the whole answer back.

Batches and answers travel as buffers: the engine's planes (uint8) go to the
network or the pipe as they are, and the float32 logits come back as arrays
that the engine reads in place.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

import numpy as np

from ..common.config import VALUE_OUTPUTS

if TYPE_CHECKING:
    from multiprocessing.connection import Connection

    from polycorn_self_play import Record, SelfPlayEngine
    from typing_extensions import Buffer

    from ..net.inference import BatchNetwork

# One chunk of games: (first game number, games).
Chunk = tuple[int, int]


class Evaluator(Protocol):
    """Answers one batch of the engine: ``planes`` (uint8, the engine's
    encoding of every row) and ``networks`` (uint8, the network that is to
    answer each row) give (policy logits (n, dim * dim), value logits
    (n, 4)), float32."""

    def __call__(self, planes: Buffer, networks: Buffer, /) -> tuple[np.ndarray, np.ndarray]: ...


class ClaimChunk(Protocol):
    """Hands out the next chunk of games, or None when none is left."""

    def __call__(self) -> Chunk | None: ...


class MakeEngine(Protocol):
    """The engine that plays ``games`` games numbered from ``first`` on."""

    def __call__(self, first: int, games: int, /) -> SelfPlayEngine: ...


class OnFinished(Protocol):
    """Sees a finished game, numbered in the run, with its record."""

    def __call__(self, number: int, record: Record, /) -> None: ...


class OnBatch(Protocol):
    """Runs after every step of ``drive`` with the counters so far."""

    def __call__(self, stats: DriveStats, /) -> None: ...


# The candidate (network 0) in every seat in turn, the baseline (network 1)
# in the others: game g seats the candidate at seat g % 4.
CANDIDATE_SEATINGS = tuple(tuple(0 if seat == turn else 1 for seat in range(4)) for turn in range(4))


def seatings_from(first_game: int) -> list[list[int]]:
    """The seatings rotated so that the engine's game 0, which is game
    ``first_game`` of the run, seats the candidate at ``first_game % 4``."""
    k = first_game % len(CANDIDATE_SEATINGS)
    return [list(s) for s in CANDIDATE_SEATINGS[k:] + CANDIDATE_SEATINGS[:k]]


def rows_of(networks: Buffer) -> int:
    return memoryview(networks).nbytes


class LocalEvaluator:
    """Answers a batch with the networks of this process: ``networks[k]``
    (a ``BatchNetwork``, which refuses non-finite outputs) evaluates the
    rows the engine gives to network k."""

    def __init__(self, networks: Sequence[BatchNetwork], dim: int):
        self.networks = list(networks)
        self.dim = dim
        # When every index is served by one object (a match of a network
        # against itself), the batch needs no splitting.
        self._single = all(net is self.networks[0] for net in self.networks)

    def __call__(self, planes: Buffer, networks: Buffer) -> tuple[np.ndarray, np.ndarray]:
        dim = self.dim
        if self._single:
            return self.networks[0].evaluate(planes, dim)
        index = np.frombuffer(networks, dtype=np.uint8)
        rows = np.frombuffer(planes, dtype=np.uint8).reshape(len(index), -1)
        policy = np.empty((len(index), dim * dim), dtype=np.float32)
        value = np.empty((len(index), VALUE_OUTPUTS), dtype=np.float32)
        for k, network in enumerate(self.networks):
            chosen = np.flatnonzero(index == k)
            if chosen.size:
                policy[chosen], value[chosen] = network.evaluate(np.ascontiguousarray(rows[chosen]), dim)
        return policy, value


class OpeningSampler:
    """Wraps an evaluator for matches between networks: in the first
    ``tiles`` tiles of every game the mover's choice (the legal tile of
    highest prior) becomes a sample of its policy (see
    ``matches.sample_openings``). Two networks that always take their best
    tile would otherwise play the same game every time they meet in the
    same seats."""

    def __init__(self, evaluate: Evaluator, dim: int, rep: int, tiles: int, seed: int | None = None):
        self.evaluate = evaluate
        self.dim, self.rep, self.tiles = dim, rep, tiles
        self.rng = np.random.default_rng(seed)

    def __call__(self, planes: Buffer, networks: Buffer) -> tuple[np.ndarray, np.ndarray]:
        from .matches import sample_openings

        policy, value = self.evaluate(planes, networks)
        policy = policy if policy.flags.writeable else policy.copy()
        rows = np.frombuffer(planes, dtype=np.uint8).reshape(len(policy), -1)
        sample_openings(rows, policy, self.dim, self.rep, self.tiles, self.rng)
        return policy, value


class ServerGone(Exception):
    """The inference server closed this worker's channel."""


class ServerRefused(Exception):
    """The inference server answered a batch with nothing: it could not
    evaluate it."""


class RemoteEvaluator:
    """Answers a batch through the inference server: the network indices
    and the planes go out as two messages on this worker's own channel, the
    answer (all policy logits, then all value logits, float32) comes back
    as one."""

    def __init__(self, conn: Connection, dim: int):
        self.conn = conn
        self.dim = dim

    def __call__(self, planes: Buffer, networks: Buffer) -> tuple[np.ndarray, np.ndarray]:
        n = rows_of(networks)
        try:
            self.conn.send_bytes(memoryview(networks).cast("B"))
            self.conn.send_bytes(memoryview(planes).cast("B"))
            raw = self.conn.recv_bytes()
        except (EOFError, OSError) as exc:
            raise ServerGone(str(exc) or type(exc).__name__) from None
        cells = self.dim * self.dim
        if not raw:
            raise ServerRefused("the inference server could not evaluate a batch")
        if len(raw) != 4 * n * (cells + VALUE_OUTPUTS):
            raise ServerRefused(f"answer of {len(raw)} bytes to a batch of {n} positions")
        policy = np.frombuffer(raw, dtype=np.float32, count=n * cells).reshape(n, cells)
        value = np.frombuffer(raw, dtype=np.float32, offset=4 * n * cells).reshape(n, VALUE_OUTPUTS)
        return policy, value


@dataclass
class DriveStats:
    """Where a worker's time goes: in the engine (search, rules, encoding)
    and in the evaluations (network or round trip to the server)."""

    evaluations: int = 0
    batches: int = 0
    engine_seconds: float = 0.0
    evaluate_seconds: float = 0.0
    largest_batch: int = 0


def _joined(buffers: list[Buffer]) -> Buffer:
    return buffers[0] if len(buffers) == 1 else b"".join(memoryview(b).cast("B") for b in buffers)


def drive(
    claim: ClaimChunk,
    make_engine: MakeEngine,
    evaluate: Evaluator,
    on_finished: OnFinished,
    target: int,
    stats: DriveStats | None = None,
    on_batch: OnBatch | None = None,
) -> DriveStats:
    """Plays games chunk by chunk until no chunk is left. ``claim()`` hands
    out the next chunk, (first game number, games), or None;
    ``make_engine(first, games)`` creates its engine. Whenever the engines
    in hand hold fewer than ``target`` unfinished games the next chunk is
    claimed, so that ``target`` games or more (fewer than twice as many)
    stay in flight while chunks last, and a game is claimed only shortly
    before it is played.

    Every step gathers the batches of all engines in hand into one call of
    ``evaluate(planes, networks) -> (policy, value)`` and hands each engine
    its rows of the answer; ``on_finished(game_number, record)`` sees every
    finished game (numbered in the run) as soon as its engine has it;
    ``on_batch(stats)`` runs after every step."""
    stats = stats or DriveStats()
    clock = time.perf_counter
    engines: list[tuple[int, SelfPlayEngine]] = []  # (first game number, engine)
    chunks_left = True
    while True:
        while chunks_left and sum(engine.games - engine.finished for _, engine in engines) < target:
            chunk = claim()
            if chunk is None:
                chunks_left = False
            else:
                engines.append((chunk[0], make_engine(*chunk)))
        t0 = clock()
        # The engines with positions to evaluate, and their buffers.
        asked: list[tuple[int, SelfPlayEngine, int]] = []
        planes: list[Buffer] = []
        networks: list[Buffer] = []
        for first, engine in engines:
            batch = engine.next_batch()
            for number, record in engine.take_finished():
                on_finished(first + number, record)
            n = rows_of(batch[1])
            if n:
                asked.append((first, engine, n))
                planes.append(batch[0])
                networks.append(batch[1])
            del batch
        t1 = clock()
        stats.engine_seconds += t1 - t0
        # An engine with an empty batch has finished all its games.
        engines = [(first, engine) for first, engine, _ in asked]
        if not asked:
            if chunks_left:
                continue
            return stats
        policy, value = evaluate(_joined(planes), _joined(networks))
        # An engine fills the same buffers again only once nobody holds them.
        del planes, networks
        t2 = clock()
        row = 0
        for _, engine, n in asked:
            engine.submit(policy[row : row + n], value[row : row + n])
            row += n
        t3 = clock()
        stats.evaluate_seconds += t2 - t1
        stats.engine_seconds += t3 - t2
        stats.evaluations += row
        stats.batches += 1
        stats.largest_batch = max(stats.largest_batch, row)
        if on_batch:
            on_batch(stats)
