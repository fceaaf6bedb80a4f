"""The inference server's loop for engine workers: every worker sends whole
batches on a channel of its own, and the server answers whole batches.

A worker's batch is two messages, the network index of every row (one byte
each) and the planes of the rows (uint8), and its answer one message: the
policy logits of every row, then the value logits, all float32. A worker
has at most one batch outstanding, so each channel has one writer and one
reader at each end and nothing ever waits for a shared pipe.

The server waits for a first batch, then gathers the batches of other
workers until ``batch_size`` positions are pending, every live worker has
sent one, or ``max_wait`` has passed; it evaluates the positions of each
network in one forward pass and sends every worker its rows. A batch it
cannot read (a size that is no whole number of positions, an unknown
network) gets an empty answer, which the worker takes as a refusal; one bad
batch never stops the server.
"""

from __future__ import annotations

import sys
import time
from multiprocessing.connection import wait

import numpy as np

from ..common.config import IN_CHANNELS
from ..net.inference import BatchNetwork, FreeMemoryRelease, NonFiniteOutput
from .server import ServerStats, load_evaluators, send_reply


def _read_batch(conn):
    """(network indices, planes) of the next batch on ``conn``, or None at
    its end."""
    try:
        return conn.recv_bytes(), conn.recv_bytes()
    except (EOFError, OSError):
        return None


def serve_batches(conns: dict, evaluators, dim: int, batch_size: int, max_wait: float, control, counters):
    """Answers the workers' batches until every channel has closed or the
    parent says stop on ``control``. ``conns`` maps worker ids to channels,
    ``evaluators[k]`` (a ``BatchNetwork``) serves network k. Returns
    ``(stats, failure)``: failure is the text of a non-finite output, after
    which nothing more was answered."""
    stats = ServerStats()
    release = FreeMemoryRelease()
    live = {conn: worker_id for worker_id, conn in conns.items()}
    size = IN_CHANNELS * dim * dim
    cells = dim * dim
    clock = time.perf_counter
    while live:
        ready = wait([control, *live])
        if control in ready:
            return stats, None
        start = clock()
        deadline = start + max_wait
        pending = []  # (conn, indices, planes)
        while True:
            for conn in ready:
                batch = _read_batch(conn)
                if batch is None:
                    del live[conn]
                    continue
                pending.append((conn, *batch))
            waiting = {conn for conn, _, _ in pending}
            count = sum(len(indices) for _, indices, _ in pending)
            remaining = deadline - clock()
            if count >= batch_size or remaining <= 0 or len(waiting) == len(live):
                break
            ready = wait([conn for conn in live if conn not in waiting], remaining)
            if not ready:
                break
        closed = clock()
        good = []
        for conn, indices, planes in pending:
            n = len(indices)
            if n == 0 or len(planes) != n * size or max(indices) >= len(evaluators):
                stats.bad_requests += 1
                send_reply(conn)
            else:
                good.append((conn, indices, planes))
        if not good:
            continue
        stats.gathered(start, closed)
        index = np.frombuffer(b"".join(indices for _, indices, _ in good), dtype=np.uint8)
        planes = np.frombuffer(b"".join(planes for _, _, planes in good), dtype=np.uint8).reshape(len(index), size)
        policy = np.empty((len(index), cells), dtype=np.float32)
        value = np.empty((len(index), 4), dtype=np.float32)
        try:
            for k, evaluator in enumerate(evaluators):
                chosen = np.flatnonzero(index == k)
                if chosen.size == len(index):
                    policy, value = evaluator.evaluate(planes, dim)
                elif chosen.size:
                    policy[chosen], value[chosen] = evaluator.evaluate(np.ascontiguousarray(planes[chosen]), dim)
        except NonFiniteOutput as exc:
            return stats, str(exc)
        sent = clock()
        stats.forward_seconds += sent - closed
        row = 0
        for conn, indices, _ in good:
            n = len(indices)
            send_reply(conn, policy[row : row + n].tobytes(), value[row : row + n].tobytes())
            row += n
        stats.last_reply = clock()
        stats.send_seconds += stats.last_reply - sent
        stats.evaluations += len(index)
        stats.answered(len(index), counters)
        release.tick()
    return stats, None


def batch_server_main(settings, conns: dict, dim: int, path: str, control, counters):
    """Process entry of the server for engine workers; speaks the per-game
    server's control protocol (ready or error, failed, stats on stop)."""

    def evaluator(net, device, name):
        return BatchNetwork(net, settings.rep, device, path, example_dim=dim, name=name)

    evaluators = load_evaluators(settings, control, evaluator)
    if evaluators is None:
        return
    for note in dict.fromkeys(e.fallback for e in evaluators if e.fallback):
        print(f"polycorn server: {note}", file=sys.stderr, flush=True)
    stats, failure = serve_batches(conns, evaluators, dim, settings.batch_size, settings.max_wait, control, counters)
    try:
        if failure is not None:
            control.send(("failed", failure))
        _wait_for_stop(control)
        control.send(("stats", stats))
    except (BrokenPipeError, EOFError, OSError):
        pass


def _wait_for_stop(control) -> None:
    while control.recv() != "stop":
        pass
