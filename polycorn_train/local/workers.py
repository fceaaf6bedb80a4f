"""The worker pool: N processes, each playing one kind of game after game
through the module, with its own id and reply pipe.

Every worker reports to the parent on a result channel of its own:

- ``("game", id, game_number, status, error, result)``: after every game;
  status 0 for a game played to its end, 1 for an abandoned one (``error``
  then says why, when known); ``result`` is what the game produced: the
  self-play record ``(history, policies, payoff)`` or player 0's payoff, or
  None for an abandoned game. A game and its result thus arrive together or
  not at all;
- ``("fatal", id, text)``: the module stopped the call with a fatal error;
  the worker exits with status 1 after sending it.

Games are handed out by a shared counter, so the pool plays exactly the
number of games asked for (abandoned games count as played) however the
workers' speeds differ. A worker that finds the inference server gone after
an abandoned game claims no more. Workers ignore SIGINT: the parent decides
when the pool stops and terminates them; they hold no files, so they can be
stopped at any point, and what they sent before is still read.
"""

from __future__ import annotations

import ctypes
import os
import pickle
import signal
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from multiprocessing.connection import Connection, wait
from multiprocessing.process import BaseProcess
from typing import NoReturn

from ..common.channels import (
    ChannelClosed,
    ReplyPipe,
    RequestQueue,
    ResultChannel,
    ResultSender,
    ResultSlot,
    spawn_context,
)
from ..common.config import MATCH_DIM, GameConfig
from ..common.game_numbers import GameNumbers

SELFPLAY = "selfplay"
RANDOM = "random"
MATCH = "match"
KINDS = (SELFPLAY, RANDOM, MATCH)


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def queues_for(kind: str) -> int:
    """Number of evaluation queues a kind of game needs: the match puts
    candidate and baseline requests on two."""
    return 2 if kind == MATCH else 1


def policy_size(kind: str, config: GameConfig) -> int:
    dim = MATCH_DIM if kind == MATCH else config.dim
    return dim * dim


class _Discard:
    """A stdout that drops what the module prints (its board pictures)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def detach_from_terminal(show_output: bool) -> None:
    """Common start of every child process: Ctrl-C is the parent's business,
    the child dies with the parent, and its stdout is silenced unless asked
    for."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Started with SIGINT blocked (see start_child), so that a Ctrl-C during
    # the interpreter's start could not interrupt it; ignored from here on.
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    except (OSError, AttributeError):
        pass
    import multiprocessing

    parent = multiprocessing.parent_process()
    if parent is not None and os.getppid() != parent.pid:
        os._exit(1)  # the parent died before the death signal was armed
    if not show_output:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
        sys.stdout = _Discard()


def start_child(process) -> None:
    """Starts a child process with SIGINT blocked; the child inherits the
    mask, and an interrupt meanwhile reaches the parent once it is started."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        process.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def report_failure(results: ResultSender, worker_id: int, exc: BaseException) -> NoReturn:
    """Tells the parent why a worker that plays with networks stops, then
    exits with status 1: a non-finite network output as ``failed`` (it ends
    the whole run), a refusal of the inference server in its own words, and
    anything else (the module's fatal stop, a network that cannot be
    loaded) as ``fatal`` with the exception's type."""
    # Imported here: the per-game workers need neither numpy nor torch.
    from ..net.inference import NonFiniteOutput
    from ..play.engine import ServerRefused

    if isinstance(exc, NonFiniteOutput):
        results.put(("failed", worker_id, str(exc)))
    elif isinstance(exc, ServerRefused):
        results.put(("fatal", worker_id, str(exc)))
    else:
        results.put(("fatal", worker_id, f"{type(exc).__name__}: {exc}"))
    sys.exit(1)


def handover_pipe(ctx) -> tuple[Connection, Connection]:
    """(the child's end, the parent's end) of the pipe on which a child gets
    what it plays with once it runs (see ``hand_over``)."""
    return ctx.Pipe(duplex=False)


def hand_over(conn: Connection, item) -> None:
    """Sends ``item`` to a started child on its handover pipe and closes the
    parent's end. A child that died before it had read it all gets nothing
    more, and its exit is what the parent reports.

    Networks go this way rather than with the start: the start's data is
    written to a pipe of which the parent holds both ends until all of it is
    written, so a child killed before it had read more than the pipe holds
    would leave the parent waiting there for good, the child unreaped. The
    parent's end here is the only writer once the child's end is closed in
    the parent: a dead child makes the write fail at once."""
    try:
        conn.send_bytes(pickle.dumps(item, protocol=pickle.HIGHEST_PROTOCOL))
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        conn.close()


def take_over(conn: Connection):
    """In the child: what the parent hands over; exits with status 1 when the
    parent closed the pipe first (it is stopping the workers)."""
    try:
        data = conn.recv_bytes()
    except (EOFError, OSError):
        sys.exit(1)
    finally:
        conn.close()
    return pickle.loads(data)


def _claim(counter, end) -> int | None:
    with counter.get_lock():
        number = counter.value
        if end is not None and number >= end:
            return None
        counter.value = number + 1
    return number


def _play(module, kind, worker_id, config, senders, pipe, slot) -> tuple:
    """Plays one game: (status, error, result)."""
    if kind == MATCH:
        try:
            payoff = module.play_test_game(worker_id, config, None, senders[0], senders[1], pipe)
        except Exception as exc:  # a failed tile choice abandons the match
            return 1, str(exc), None
        return 0, None, payoff
    play = module.play_training_game if kind == SELFPLAY else module.play_test_against_random
    status = int(play(worker_id, config, slot, senders[0], pipe))
    item = slot.take()  # (id, record) or (id, payoff), as the module puts it
    return status, None, item[1] if status == 0 and item is not None else None


def server_gone(reply_conn) -> bool:
    """Whether the inference server has closed this worker's reply pipe.
    Nothing is pending on it between two games, so whatever is readable
    there is the end of the pipe (or a stray reply, dropped)."""
    if not reply_conn.poll(0):
        return False
    try:
        reply_conn.recv_bytes()
    except (EOFError, OSError):
        return True
    return False


def worker_main(kind, worker_id, config, senders, reply_conn, results, counter, numbers, show_boards):
    detach_from_terminal(show_boards)
    import polycorn_self_play as module

    pipe = ReplyPipe(reply_conn, policy_size(kind, config))
    slot = ResultSlot()
    while True:
        position = _claim(counter, numbers.total)
        if position is None:
            break
        number = numbers.number(position)
        try:
            status, error, result = _play(module, kind, worker_id, config, senders, pipe, slot)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:  # the module's fatal stop
            results.put(("fatal", worker_id, f"{type(exc).__name__}: {exc}"))
            sys.exit(1)
        results.put(("game", worker_id, number, status, error, result))
        if status != 0 and server_gone(reply_conn):
            break  # every further game would be abandoned at its first evaluation


def read_unlocked(counter) -> int:
    """The value of a shared counter, read without its lock. One aligned
    word is read whole; callers read it when the workers have stopped, or
    only to show progress."""
    return int(counter.get_obj().value)


@dataclass
class PoolEvent:
    """One thing the parent learns from the pool: a message from a worker
    (``message``), a worker process that ended (``exited``, with its exit
    code), or a handle the caller asked to watch that became ready
    (``watched``)."""

    message: tuple | None = None
    exited: int | None = None
    exitcode: int | None = None
    watched: object = None


class WorkerPool:
    """The worker processes and the channels between them, the parent and
    the inference server.

    The server side of the channels is ``request_queues[q].reader`` and
    ``reply_senders[worker_id]``; start the server on them, then ``start`` the
    workers, then ``release_server_ends`` so that the parent keeps no copy
    that would hide a closed pipe."""

    def __init__(
        self,
        kind: str,
        config: GameConfig,
        workers: int,
        games: int | None,
        show_boards=False,
        first_game: int = 0,
        numbers: GameNumbers | None = None,
    ):
        """``games`` to play (None: until stopped), numbered from
        ``first_game`` on, or the games ``numbers``."""
        ctx = self._keep_settings(kind, config, workers, games, first_game, show_boards, numbers)
        self.workers = workers
        self.request_queues = [RequestQueue(ctx) for _ in range(queues_for(kind))]
        pipes = [ctx.Pipe(duplex=False) for _ in range(workers)]
        self._reply_receivers = [receiver for receiver, _ in pipes]
        self.reply_senders = {worker_id: sender for worker_id, (_, sender) in enumerate(pipes)}
        self.result_channels = [ResultChannel(ctx) for _ in range(workers)]
        self._counter = ctx.Value("q", 0)  # the next position in ``numbers``

    def _keep_settings(self, kind: str, config, workers: int, games, first_game: int, show_boards, numbers=None):
        """Checks and keeps what every pool is given; returns the context
        its processes and channels are made in."""
        if kind not in KINDS:
            raise ValueError(f"unknown kind of game {kind!r}")
        if workers < 1:
            raise ValueError("at least one worker is needed")
        self._ctx = spawn_context()
        self.kind = kind
        self.config = config
        self.numbers = GameNumbers.span(first_game, games) if numbers is None else numbers
        self.games = self.numbers.total
        self.show_boards = show_boards
        self.processes: dict[int, BaseProcess] = {}
        return self._ctx

    def start(self) -> None:
        senders = [q.sender for q in self.request_queues]
        for worker_id in range(self.workers):
            process = self._ctx.Process(
                target=worker_main,
                name=f"polycorn-worker-{worker_id}",
                args=(
                    self.kind,
                    worker_id,
                    self.config,
                    senders,
                    self._reply_receivers[worker_id],
                    self.result_channels[worker_id].sender,
                    self._counter,
                    self.numbers,
                    self.show_boards,
                ),
                daemon=True,
            )
            start_child(process)
            self.processes[worker_id] = process
        # Only the workers write requests and results and read replies.
        for q in self.request_queues:
            q.sender.close()
        for channel in self.result_channels:
            channel.sender.close()
        for receiver in self._reply_receivers:
            receiver.close()

    def release_server_ends(self) -> None:
        for q in self.request_queues:
            q.reader.close()
        for sender in self.reply_senders.values():
            sender.close()

    def games_claimed(self) -> int:
        """The games handed out so far. Read without the counter's lock: a
        worker stopped while it held the lock would leave it taken for good."""
        return read_unlocked(self._counter)

    def events(self, timeout: float, watch: Sequence[Connection | int] = ()) -> Iterator[PoolEvent | None]:
        """Yields what happens until every worker has ended, pausing at most
        ``timeout`` seconds (then yielding nothing, so the caller can refresh
        its display). A worker's messages all come before its exit; a ready
        handle of ``watch`` comes before any message."""
        live = dict(self.processes)
        while live:
            sentinels = {p.sentinel: worker_id for worker_id, p in live.items()}
            readers = {c.reader: worker_id for worker_id, c in enumerate(self.result_channels) if not c.closed}
            ready = wait([*watch, *readers, *sentinels], timeout)
            if not ready:
                yield None
                continue
            for handle in watch:
                if handle in ready:
                    yield PoolEvent(watched=handle)
            for reader, worker_id in readers.items():
                if reader in ready:
                    yield from self._read(worker_id)
            for fired in ready:
                if fired in sentinels:
                    worker_id = sentinels[fired]
                    process = live.pop(worker_id)
                    process.join()
                    # Everything it wrote whole before its exit is read first.
                    yield from self._read(worker_id, to_end=True)
                    yield PoolEvent(exited=worker_id, exitcode=process.exitcode)

    def _read(self, worker_id: int, to_end: bool = False) -> Iterator[PoolEvent]:
        channel = self.result_channels[worker_id]
        while channel.poll() or (to_end and not channel.closed):
            try:
                message = channel.get()
            except ChannelClosed:
                return
            yield PoolEvent(message=message)

    def drain(self) -> Iterator[tuple | None]:
        """The messages still in the channels once ``close`` has stopped
        every worker: games finished before the stop."""
        for worker_id in range(self.workers):
            for event in self._read(worker_id, to_end=True):
                yield event.message

    def close(self, grace: float = 5.0) -> None:
        """Stops every worker that is still running and reaps them all."""
        for process in self.processes.values():
            if process.is_alive():
                process.terminate()
        for process in self.processes.values():
            process.join(grace)
            if process.is_alive():
                process.kill()
                process.join()
