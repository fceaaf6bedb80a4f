"""The network alone: evaluations per second of back-to-back forward passes
through the host's inference path, in one process or in several at once.

These are the ceilings the host's end-to-end rate is measured against, so
they use exactly what the host uses: the allocator settings of
``keep_freed_memory`` and ``BatchNetwork`` on the same path, on the onnx
path with the graph exported and checked once by the parent, as the
workers of a run get it.
"""

from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np

from ..common.config import input_shape
from .inference import DEFAULT_PATH, BatchNetwork, keep_freed_memory, settle_path


@dataclass(frozen=True)
class Setting:
    batch: int
    threads: int
    processes: int = 1

    def label(self) -> str:
        threads = f"{self.threads} thread{'s' if self.threads > 1 else ''}"
        if self.processes > 1:
            return f"batch {self.batch:4d}, {self.processes} processes x {threads}"
        return f"batch {self.batch:4d}, {threads}"


def sample_planes(batch: int, dim: int, rep: int) -> bytes:
    """A fixed batch of encodings: a fifth of the squares set, the same on
    every run."""
    rng = np.random.default_rng(0)
    return (rng.random((batch, *input_shape(rep, dim))) < 0.2).astype(np.uint8).tobytes()


def forward_rate(network: BatchNetwork, dim: int, batch: int, seconds: float, start_at: float | None = None) -> float:
    """Evaluations per second of ``network`` on batches of ``batch``
    positions, timed for ``seconds`` after one warm-up pass (from
    ``start_at`` on the perf_counter clock, when given)."""
    planes = sample_planes(batch, dim, network.rep)
    network.evaluate(planes, dim)
    if start_at is not None:
        while time.perf_counter() < start_at:
            time.sleep(0.001)
    passes = 0
    begin = time.perf_counter()
    while True:
        network.evaluate(planes, dim)
        passes += 1
        elapsed = time.perf_counter() - begin
        if elapsed >= seconds:
            return passes * batch / elapsed


def load(model, rep: int, path: str, dim: int, graph: bytes | None = None) -> BatchNetwork:
    from .network import load_network

    return BatchNetwork(load_network(model, rep), rep, path=path, example_dim=dim, graph=graph)


def _crew_member(model, rep, path, dim, setting: Setting, conn, graph=None):
    keep_freed_memory()
    import torch

    torch.set_num_threads(setting.threads)
    network = load(model, rep, path, dim, graph)
    network.evaluate(sample_planes(setting.batch, dim, rep), dim)
    conn.send("ready")
    while True:
        try:
            command = conn.recv()
        except EOFError:
            return
        if command is None:
            return
        start_at, seconds, batch = command
        conn.send(forward_rate(network, dim, batch or setting.batch, seconds, start_at=start_at))


class NetworkCrew:
    """``setting.processes`` processes that each hold their own copy of the
    network with ``setting.threads`` torch threads, as workers that
    evaluate in-process do, and time forward passes all at once when asked
    (idle in between)."""

    def __init__(self, setting: Setting, dim: int = 20, model=None, rep: int = 1, path: str = DEFAULT_PATH):
        import multiprocessing as mp

        from .network import load_network

        path, graphs, _ = settle_path([load_network(model, rep)], rep, dim, path)
        graph = graphs[0] if graphs else None
        ctx = mp.get_context("spawn")
        self._conns, self._processes = [], []
        for _ in range(setting.processes):
            conn, child = ctx.Pipe()
            args = (model, rep, path, dim, setting, child, graph)
            process = ctx.Process(target=_crew_member, args=args, daemon=True)
            process.start()
            child.close()
            self._conns.append(conn)
            self._processes.append(process)
        for conn in self._conns:
            if not conn.poll(120) or conn.recv() != "ready":
                self.close()
                raise RuntimeError("a process of the network benchmark did not start")

    def measure(self, seconds: float, batch: int | None = None) -> float:
        """Summed evaluations per second of all the processes, timed over
        the same ``seconds``, at ``batch`` (default: the setting's)."""
        start_at = time.perf_counter() + 0.5  # the same clock in every process
        for conn in self._conns:
            conn.send((start_at, seconds, batch))
        return sum(conn.recv() for conn in self._conns)

    @property
    def pids(self) -> list:
        return [process.pid for process in self._processes]

    def close(self) -> None:
        for conn in self._conns:
            try:
                conn.send(None)
            except OSError:
                pass
        for process in self._processes:
            process.join(10)
            if process.is_alive():
                process.terminate()
                process.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def parallel_rate(
    setting: Setting, dim: int = 20, seconds: float = 3.0, model=None, rep: int = 1, path: str = DEFAULT_PATH
) -> float:
    """Summed evaluations per second of ``setting.processes`` processes that
    each run their own copy of the network at once, with ``setting.threads``
    torch threads each: the ceiling of workers that evaluate in-process."""
    with NetworkCrew(setting, dim, model, rep, path) as crew:
        return crew.measure(seconds)
