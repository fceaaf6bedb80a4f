"""In-process stand-ins for the host objects the module talks to.

`Host` is an inference service that answers at once: its `queue.put` keeps the
request and its `pipe.recv` returns the reply its network gives for that
request. `ResultQueue` keeps what is put on it, `Stdout` records every write.
The module tests and scripts/bench_selfplay.py share them.
"""

import math
import types


def make_config(**overrides):
    """A configuration object with the eight attributes (small board by default)."""
    fields = dict(
        dim=6,
        rep=1,
        sims_per_move=4,
        sample_moves=10,
        c_base=19652.0,
        c_init=1.25,
        dirichlet_alpha=0.3,
        exploration_fraction=0.25,
    )
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


def uniform_reply(dim):
    """Equal policy logits for every cell and equal value logits."""
    return ([0.0] * (dim * dim), [0.0] * 4)


def ranked_reply(dim, gap=200.0):
    """Policy logits that fall by `gap` per tile: with the default gap every
    tile but the best legal one underflows to a prior of 0, so each expanded
    node gets exactly one child and every game is a fixed line of play."""
    return ([-gap * t for t in range(dim * dim)], [0.0] * 4)


def nan_reply(dim):
    return ([math.nan] * (dim * dim), [math.nan] * 4)


def request_dim(request):
    """Board side of an inference request's encoding, in either layout."""
    planes = request[1]
    return len(planes[0]) if len(planes) == 5 else len(planes)


def channel(request, k, rep):
    """Channel k of a request as a dim x dim list of bools."""
    planes = request[1]
    if rep == 1:
        return planes[k]
    return [[cell[k] for cell in row] for row in planes]


class _Queue:
    def __init__(self, host):
        self._host = host

    def put(self, request):
        self._host._put(request)


class _Pipe:
    def __init__(self, host):
        self._host = host

    def recv(self):
        return self._host._recv()


class Host:
    """An inference service answering every request at once.

    `network` maps a request to its reply; `reply` is a fixed reply instead.
    `keep` is "all" (every request in `requests`) or "last" (only the latest,
    for long runs). `fail_put` / `fail_recv` map the 1-based request number to
    an exception to raise there (a failing put still records its request). `log`, when given, receives ("put", n) and
    ("recv", n) events.
    """

    def __init__(self, reply=None, network=None, keep="all", fail_put=None, fail_recv=None, log=None):
        if network is None:
            network = lambda request: reply  # noqa: E731
        self.network = network
        self.keep = keep
        self.fail_put = fail_put or {}
        self.fail_recv = fail_recv or {}
        self.log = log
        self.requests = []
        self.count = 0
        self._pending = None
        self.queue = _Queue(self)
        self.pipe = _Pipe(self)

    def _put(self, request):
        self.count += 1
        if self.log is not None:
            self.log.append(("put", self.count))
        if self.keep == "all":
            self.requests.append(request)
        else:
            self.requests[:] = [request]
        if self.count in self.fail_put:
            raise self.fail_put[self.count]
        self._pending = request

    def _recv(self):
        if self.log is not None:
            self.log.append(("recv", self.count))
        if self.count in self.fail_recv:
            raise self.fail_recv[self.count]
        request, self._pending = self._pending, None
        return self.network(request)


class ResultQueue:
    def __init__(self, error=None):
        self.items = []
        self.error = error

    def put(self, item):
        if self.error is not None:
            raise self.error
        self.items.append(item)


class Stdout:
    """Replacement for sys.stdout that keeps every write separately."""

    def __init__(self, log=None):
        self.writes = []
        self.log = log

    def write(self, text):
        self.writes.append(text)
        if self.log is not None:
            self.log.append(("write", len(self.writes)))
        return len(text)

    def flush(self):
        pass


class NullStdout:
    """Replacement for sys.stdout that drops everything (for benchmarks)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def training_worker(worker_id, config_fields, results, requests, pipe):
    """Entry of a worker process: one self-play game on real queues and a
    pipe, then ("status", id, status) on the result queue."""
    import os
    import sys

    import polycorn_self_play

    sys.stdout = open(os.devnull, "w")
    status = polycorn_self_play.play_training_game(worker_id, make_config(**config_fields), results, requests, pipe)
    results.put(("status", worker_id, status))


def fatal_stop_worker():
    """Entry of a worker process: a call that ends in a fatal stop (an
    unknown representation type)."""
    import polycorn_self_play

    polycorn_self_play.play_training_game(1, make_config(rep=3), None, Host(reply=None).queue, None)
