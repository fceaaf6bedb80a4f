"""The inference server: one process that owns the network(s) and answers
the workers' evaluation requests in batches.

Each evaluation queue is served by its own network (the match serves a
candidate on one queue and a baseline on the other). The server waits for a
first request, then gathers more until ``batch_size`` requests are pending or
``max_wait`` seconds have passed since the first, evaluates each network's
requests in one forward pass, and writes every reply to the pipe of the
worker whose id the request carries.

A request whose size is not that of a position (5 * dim * dim bytes for some
dim), or from an unknown worker, gets an empty reply, which the worker's pipe
refuses; one bad request never stops the server.

A network output that is not finite (NaN or an infinity: a diverged
checkpoint) is never sent to a worker, whose search could not use it: the
server tells the parent ``("failed", text)`` and answers nothing more, and
the parent stops the run.

The parent talks to the server over a control pipe: the server sends
``("ready",)`` once its networks are loaded (or ``("error", text)`` and
exits), on ``"stop"`` answers with its statistics and exits, and between
batches can time its network alone for the benchmark. An exception while
serving is sent as ``("error", text)`` before the process exits, for the
parent to name.
"""

from __future__ import annotations

import math
import select
import sys
import time
from dataclasses import dataclass, field

from ..common.channels import encode_reply, split_request
from ..common.config import input_shape
from ..net.inference import NonFiniteOutput, check_finite, keep_freed_memory
from .workers import detach_from_terminal

# Slots of the shared counters the parent reads while the server runs.
EVALUATIONS = 0
BATCHES = 1
COUNTERS = 2


@dataclass(frozen=True)
class ServerSettings:
    models: tuple  # per evaluation queue: a checkpoint path, or None for the default network
    rep: int = 1
    batch_size: int = 8
    max_wait: float = 0.001
    device: str = "cpu"
    threads: int | None = None  # torch's intra-op threads; None: see default_threads


@dataclass
class ServerStats:
    evaluations: int = 0
    batches: int = 0
    bad_requests: int = 0
    # Where the serving time goes: waiting for a first request, gathering
    # the rest of the batch, the network (conversions included), the replies.
    idle_seconds: float = 0.0
    gather_seconds: float = 0.0
    forward_seconds: float = 0.0
    send_seconds: float = 0.0
    first_request: float | None = None  # time.perf_counter() clock of this process
    last_reply: float | None = None
    batch_sizes: dict = field(default_factory=dict)

    def gathered(self, start: float, closed: float) -> None:
        """Counts the gathering of a batch from ``start`` to ``closed``, and
        the idle time since the last reply before it."""
        if self.first_request is None:
            self.first_request = start
        else:
            assert self.last_reply is not None, "every batch gathered before was answered"
            self.idle_seconds += start - self.last_reply
        self.gather_seconds += closed - start

    def answered(self, positions: int, counters) -> None:
        """Counts a batch of ``positions`` answered, here and in the shared
        ``counters`` the parent reads."""
        self.batches += 1
        self.batch_sizes[positions] = self.batch_sizes.get(positions, 0) + 1
        counters[EVALUATIONS] = self.evaluations
        counters[BATCHES] = self.batches

    @property
    def mean_batch(self) -> float:
        return self.evaluations / self.batches if self.batches else 0.0


def choose_device(requested: str):
    import torch

    if requested.startswith("cuda") and not torch.cuda.is_available():
        print("polycorn server: CUDA is not available, evaluating on the CPU", file=sys.stderr)
        return torch.device("cpu")
    return torch.device(requested)


def default_threads() -> int:
    """Small batches gain little from many threads, and more threads than
    free cores make every forward pass wait for the slowest: half the cores,
    at most four."""
    import os

    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    return max(1, min(4, cores // 2))


def dim_of(payload_size: int) -> int | None:
    """The board side whose encoding has this many bytes, if there is one."""
    if payload_size <= 0 or payload_size % 5:
        return None
    dim = math.isqrt(payload_size // 5)
    return dim if 5 * dim * dim == payload_size else None


# The network of each evaluation queue plays this part of the run.
ROLES = ("model", "baseline")


def network_name(model: str | None, role: str) -> str:
    """How messages name the network of a part: its file, or the default."""
    return f"network {model} (the {role})" if model else f"the default network (the {role})"


class BatchEvaluator:
    """Turns the packed requests of one queue into one forward pass and the
    reply bytes."""

    def __init__(self, net, device, rep: int, name: str = "the network"):
        import torch

        self.torch = torch
        self.device = torch.device(device)
        self.net = net.to(self.device).eval()
        self.rep = rep
        self.name = name  # for messages: which checkpoint plays which part

    def evaluate(self, payloads: list) -> list:
        """Reply bytes for equally sized packed positions."""
        import numpy as np

        torch = self.torch
        dim = dim_of(len(payloads[0]))
        assert dim is not None, "the requests were sorted by their size"
        planes = np.frombuffer(b"".join(payloads), dtype=np.uint8)
        planes = planes.reshape(len(payloads), *input_shape(self.rep, dim))
        with torch.inference_mode():
            x = torch.from_numpy(planes.copy()).to(self.device)
            policy, value = self.net(x)
            policy = policy.float().cpu().numpy()
            value = value.float().cpu().numpy()
        check_finite(policy, value, self.name, dim)
        return [encode_reply(policy[i], value[i]) for i in range(len(payloads))]

    def time_forward(self, dim: int, batch: int, seconds: float) -> float:
        """Evaluations per second of back-to-back forward passes alone, at
        this batch size, in this process and with its threads."""
        torch = self.torch
        g = torch.Generator().manual_seed(0)
        planes = (torch.rand(batch, *input_shape(self.rep, dim), generator=g) < 0.2).to(torch.uint8)
        planes = planes.to(self.device)
        passes = 0
        with torch.inference_mode():
            self.net(planes)
            start = time.perf_counter()
            while True:
                policy, value = self.net(planes)
                if self.device.type != "cpu":
                    torch.cuda.synchronize(self.device)
                passes += 1
                elapsed = time.perf_counter() - start
                if elapsed >= seconds:
                    return passes * batch / elapsed


def _serve(settings: ServerSettings, readers, reply_senders, control, counters, evaluators) -> ServerStats:
    stats = ServerStats()
    # One poll object for the whole run: far cheaper per wake-up than
    # building a selector for every wait.
    poller = select.poll()
    queues = {}
    for q, reader in enumerate(readers):
        poller.register(reader.fileno(), select.POLLIN)
        queues[reader.fileno()] = (q, reader)
    control_fd = control.fileno()
    poller.register(control_fd, select.POLLIN)
    while True:
        events = poller.poll()
        if any(fd == control_fd for fd, _ in events):
            try:
                command = control.recv()
            except EOFError:  # the parent has gone
                return stats
            if command == "stop":
                return stats
            if command[0] == "time_forward":
                _, queue, dim, batch, seconds = command
                control.send(("forward_rate", evaluators[queue].time_forward(dim, batch, seconds)))
                if stats.last_reply is not None:
                    stats.last_reply = time.perf_counter()  # not idle time
            continue
        pending: list[list[tuple[int, bytes]]] = [[] for _ in readers]
        count = 0
        start = time.perf_counter()
        deadline = start + settings.max_wait
        while True:
            for fd, _ in events:
                q, reader = queues[fd]
                try:
                    message = reader.recv_bytes()
                except EOFError:  # every worker holding this queue has gone
                    poller.unregister(fd)
                    del queues[fd]
                    continue
                pending[q].append(split_request(message))
                count += 1
                if count >= settings.batch_size:
                    break
            remaining = deadline - time.perf_counter()
            if count >= settings.batch_size or remaining <= 0 or not queues:
                break
            # The control pipe is answered once this batch is out.
            events = [(fd, e) for fd, e in poller.poll(remaining * 1000.0) if fd != control_fd]
            if not events:
                break
        closed = time.perf_counter()
        if count:
            stats.gathered(start, closed)
        try:
            for q, requests in enumerate(pending):
                if requests:
                    _answer(requests, evaluators[q], reply_senders, stats)
        except NonFiniteOutput as exc:
            control.send(("failed", str(exc)))
            return _wait_for_stop(control, stats)
        if count:
            stats.last_reply = time.perf_counter()
            stats.answered(count, counters)
        if not queues:
            # Nobody can send requests any more: wait for the stop.
            return _wait_for_stop(control, stats)


def _wait_for_stop(control, stats: ServerStats) -> ServerStats:
    while True:
        try:
            if control.recv() == "stop":
                return stats
        except EOFError:
            return stats


def _answer(requests, evaluator, reply_senders, stats: ServerStats) -> None:
    groups: dict = {}
    for worker_id, payload in requests:
        if worker_id not in reply_senders:
            stats.bad_requests += 1
            print(f"polycorn server: request from unknown worker {worker_id} dropped", file=sys.stderr)
            continue
        if dim_of(len(payload)) is None:
            stats.bad_requests += 1
            send_reply(reply_senders[worker_id])
            continue
        groups.setdefault(len(payload), []).append((worker_id, payload))
    for group in groups.values():
        t0 = time.perf_counter()
        replies = evaluator.evaluate([payload for _, payload in group])
        t1 = time.perf_counter()
        stats.forward_seconds += t1 - t0
        stats.evaluations += len(group)
        for (worker_id, _), reply in zip(group, replies):
            send_reply(reply_senders[worker_id], reply)
        stats.send_seconds += time.perf_counter() - t1


def send_reply(conn, *parts: bytes) -> None:
    """Sends the joined ``parts`` (none: an empty reply, a refusal) to a
    worker."""
    try:
        conn.send_bytes(b"".join(parts))
    except (BrokenPipeError, OSError):
        pass  # the worker has gone; the parent learns that from its exit


def load_evaluators(settings: ServerSettings, control, evaluator) -> list | None:
    """Sets up a server process and loads the network of every evaluation
    queue, each made ``evaluator(net, device, name)``. Tells the parent
    ``("ready",)`` and returns them, or ``("error", text)`` and None."""
    detach_from_terminal(show_output=True)
    keep_freed_memory()
    try:
        import torch

        from ..net.network import CheckpointError, load_network

        torch.set_num_threads(settings.threads or default_threads())
        device = choose_device(settings.device)
        evaluators = [
            evaluator(load_network(model, settings.rep, role), device, network_name(model, role))
            for model, role in zip(settings.models, ROLES)
        ]
    except CheckpointError as exc:
        control.send(("error", str(exc)))
        return None
    except Exception as exc:
        text = str(exc).strip().splitlines()
        control.send(("error", f"{type(exc).__name__}: {text[0] if text else ''}"))
        return None
    control.send(("ready",))
    return evaluators


def server_main(settings: ServerSettings, readers, reply_senders, control, counters):
    evaluators = load_evaluators(
        settings, control, lambda net, device, name: BatchEvaluator(net, device, settings.rep, name)
    )
    if evaluators is None:
        return
    try:
        stats = _serve(settings, readers, reply_senders, control, counters, evaluators)
    except Exception as exc:  # the parent names it when it sees the server gone
        try:
            control.send(("error", f"{type(exc).__name__}: {exc}"))
        except (BrokenPipeError, OSError):
            pass
        sys.exit(1)
    try:
        control.send(("stats", stats))
    except (BrokenPipeError, OSError):
        pass
