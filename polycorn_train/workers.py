"""The worker pool: N processes, each playing one kind of game after game
through the module, with its own id and reply pipe.

Every worker reports on one result queue, which the parent reads:

- ``("record", (id, (history, policies, payoff)))``: a self-play record, as
  the module put it;
- ``("payoff", (id, payoff0))``: player 0's payoff of an evaluation game;
- ``("game", id, game_number, status, error)``: after every game; status 0
  for a game played to its end, 1 for an abandoned one (``error`` then says
  why, when known);
- ``("fatal", id, text)``: the module stopped the call with a fatal error;
  the worker exits with status 1 after sending it.

Games are handed out by a shared counter, so the pool plays exactly the
number of games asked for (abandoned games count as played) however the
workers' speeds differ. Workers ignore SIGINT: the parent decides when the
pool stops and terminates them; they hold no files, so they can be stopped at
any point.
"""

from __future__ import annotations

import ctypes
import os
import signal
import sys
from dataclasses import dataclass
from multiprocessing.connection import wait

from .channels import MessageQueue, ReplyPipe, RequestQueue, TaggedQueue, spawn_context
from .config import MATCH_DIM, GameConfig

SELFPLAY = "selfplay"
RANDOM = "random"
MATCH = "match"
KINDS = (SELFPLAY, RANDOM, MATCH)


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


def _claim(counter, games) -> int | None:
    with counter.get_lock():
        number = counter.value
        if games is not None and number >= games:
            return None
        counter.value = number + 1
    return number


def worker_main(kind, worker_id, config, senders, reply_conn, results, counter, games, show_boards):
    detach_from_terminal(show_boards)
    import polycorn_self_play as module

    pipe = ReplyPipe(reply_conn, policy_size(kind, config))
    module_results = TaggedQueue(results, "record" if kind == SELFPLAY else "payoff")
    while True:
        number = _claim(counter, games)
        if number is None:
            break
        error = None
        try:
            if kind == SELFPLAY:
                status = module.play_training_game(worker_id, config, module_results, senders[0], pipe)
            elif kind == RANDOM:
                status = module.play_test_against_random(worker_id, config, module_results, senders[0], pipe)
            else:
                try:
                    payoff = module.play_test_game(worker_id, config, None, senders[0], senders[1], pipe)
                except Exception as exc:  # a failed tile choice abandons the match
                    status, error = 1, str(exc)
                else:
                    status = 0
                    module_results.put((worker_id, payoff))
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:  # the module's fatal stop
            results.put(("fatal", worker_id, f"{type(exc).__name__}: {exc}"))
            sys.exit(1)
        results.put(("game", worker_id, number, int(status), error))


@dataclass
class PoolEvent:
    """One thing the parent learns from the pool: a message from a worker
    (``message``), or a worker process that ended (``exited``, with its exit
    code)."""

    message: tuple | None = None
    exited: int | None = None
    exitcode: int | None = None


class WorkerPool:
    """The worker processes and the channels between them, the parent and
    the inference server.

    The server side of the channels is ``request_queues[q].reader`` and
    ``reply_senders[worker_id]``; start the server on them, then ``start`` the
    workers, then ``release_server_ends`` so that the parent keeps no copy
    that would hide a closed pipe."""

    def __init__(self, kind: str, config: GameConfig, workers: int, games: int | None, show_boards=False):
        if kind not in KINDS:
            raise ValueError(f"unknown kind of game {kind!r}")
        if workers < 1:
            raise ValueError("at least one worker is needed")
        ctx = spawn_context()
        self._ctx = ctx
        self.kind = kind
        self.config = config
        self.workers = workers
        self.games = games
        self.show_boards = show_boards
        self.request_queues = [RequestQueue(ctx) for _ in range(queues_for(kind))]
        pipes = [ctx.Pipe(duplex=False) for _ in range(workers)]
        self._reply_receivers = [receiver for receiver, _ in pipes]
        self.reply_senders = {worker_id: sender for worker_id, (_, sender) in enumerate(pipes)}
        self.results = MessageQueue(ctx)
        self._counter = ctx.Value("q", 0)
        self.processes = {}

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
                    self.results.sender,
                    self._counter,
                    self.games,
                    self.show_boards,
                ),
                daemon=True,
            )
            start_child(process)
            self.processes[worker_id] = process
        # Only the workers write requests and results and read replies.
        for q in self.request_queues:
            q.sender.close()
        self.results.sender.close()
        for receiver in self._reply_receivers:
            receiver.close()

    def release_server_ends(self) -> None:
        for q in self.request_queues:
            q.reader.close()
        for sender in self.reply_senders.values():
            sender.close()

    def games_claimed(self) -> int:
        return self._counter.value

    def events(self, timeout: float):
        """Yields what happens until every worker has ended, pausing at most
        ``timeout`` seconds (then yielding nothing, so the caller can refresh
        its display). A worker's messages all come before its exit."""
        live = dict(self.processes)
        while live:
            sentinels = {p.sentinel: worker_id for worker_id, p in live.items()}
            ready = wait([self.results.reader, *sentinels], timeout)
            if not ready:
                yield None
                continue
            yield from self._drain()
            for handle in ready:
                if handle in sentinels:
                    worker_id = sentinels[handle]
                    process = live.pop(worker_id)
                    process.join()
                    # A message written just before the exit is read first.
                    yield from self._drain()
                    yield PoolEvent(exited=worker_id, exitcode=process.exitcode)

    def _drain(self):
        while self.results.poll():
            try:
                message = self.results.get()
            except EOFError:  # every worker has closed its end
                return
            yield PoolEvent(message=message)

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
