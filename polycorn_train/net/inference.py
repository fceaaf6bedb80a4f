"""The network prepared for evaluation only: batches of positions in, float32
logits out, as fast as this process can run it.

``BatchNetwork`` wraps a ``PolicyValueNet`` and runs it on one of four
paths. ``onnx`` (the default) exports it to an ONNX graph and runs that with
ONNX Runtime, the fastest on a CPU; it is used only where onnxruntime is
installed and its logits match those of the frozen path within
``ONNX_TOLERANCE`` on a check batch, else the network runs frozen.
``freeze`` freezes a traced copy, ``compile`` compiles it with
``torch.compile``, ``eager`` runs it as it is; the torch paths keep the
activations in the ``channels_last`` layout the CPU convolutions prefer and
run under ``torch.inference_mode``. A batch comes in as the raw uint8 bytes
of its encodings (anything with the buffer protocol) and is read without a
copy; the one pass that turns the bytes into floats also puts them into the
network's layout.

``settle_path`` decides the path once for a run of many processes: it
exports and checks every network in the parent, whose graphs every worker
then loads instead of exporting its own.

``keep_freed_memory`` must run at the start of every process that evaluates
a network: without it glibc's malloc hands the large activation buffers back
to the system after every pass and faults them in again on the next, which
costs about two thirds of the network's speed at moderate batch sizes.
"""

from __future__ import annotations

import copy
import ctypes
import sys
import threading
import time
import warnings

import numpy as np

from ..common.config import IN_CHANNELS, VALUE_OUTPUTS, input_shape
from .onnx_runner import OnnxRunner, OnnxUnavailable, export_graph

# glibc's mallopt parameters and the values the host runs with: blocks up to
# 256 MiB come from the heap instead of their own mapping, and the heap is
# trimmed only when 1 GiB lies free at its top.
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD = 256 * 1024 * 1024
TRIM_THRESHOLD = 1024 * 1024 * 1024

ONNX = "onnx"
FREEZE = "freeze"
COMPILE = "compile"
EAGER = "eager"
PATHS = (ONNX, FREEZE, COMPILE, EAGER)
DEFAULT_PATH = ONNX
# What each path falls back to when it cannot be set up here.
_FALLBACK = {ONNX: FREEZE, COMPILE: FREEZE, FREEZE: EAGER}
# The largest difference of an ONNX logit from the frozen path's (absolute,
# or relative to logits beyond 1) on the check batch: float32 rounding of
# another order of the same sums stays near 1e-7.
ONNX_TOLERANCE = 1e-5
CHECK_BATCH = 16


class OnnxMismatch(RuntimeError):
    """The ONNX graph's logits are not the frozen network's."""


class NonFiniteOutput(Exception):
    """A network answered with a NaN or an infinity."""


def non_finite(name: str, array: np.ndarray) -> str | None:
    """What is not finite in ``array``, said in a few words, or None."""
    if np.isfinite(array).all():
        return None
    kinds = [kind for kind, found in (("NaN", np.isnan(array).any()), ("infinity", np.isinf(array).any())) if found]
    return f"{' and '.join(kinds)} in the {name}"


def check_finite(policy: np.ndarray, value: np.ndarray, name: str, dim: int) -> None:
    """Raises NonFiniteOutput naming the network ``name`` when its logits
    hold a NaN or an infinity, which no search can use."""
    fault = non_finite("policy logits", policy) or non_finite("value logits", value)
    if fault:
        raise NonFiniteOutput(
            f"{name} produced a non-finite output ({fault}) on a {dim} x {dim} board: "
            f"its weights have probably diverged, and no search can use it"
        )


def _libc_function(name: str):
    """glibc's function ``name``, or None elsewhere (e.g. musl has neither
    mallopt nor malloc_trim)."""
    if not sys.platform.startswith("linux"):
        return None
    try:
        return getattr(ctypes.CDLL(None), name)
    except (OSError, AttributeError):
        return None


def keep_freed_memory() -> bool:
    """Keeps freed memory in this process's heap (glibc only). Returns
    whether both settings took; elsewhere it does nothing and says so."""
    mallopt = _libc_function("mallopt")
    if mallopt is None:
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    return mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) == 1 and mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) == 1


class FreeMemoryRelease:
    """Hands the heap's free pages back to the system every ``interval``
    seconds (glibc's malloc_trim). With freed memory kept in the heap, the
    network's buffers and the engine's small blocks, freed and taken again
    in turn, leave ever more free holes behind: a worker grew to 2 GB
    resident with 120 MB in use. Released once every few seconds, the
    holes cost a few page faults at the next pass instead of one per pass.
    ``tick`` is cheap between releases."""

    def __init__(self, interval: float = 2.0):
        self.interval = interval
        self._trim = _libc_function("malloc_trim")
        if self._trim is not None:
            self._trim.argtypes = (ctypes.c_size_t,)
            self._trim.restype = ctypes.c_int
        self._next = time.monotonic() + interval

    def tick(self) -> None:
        if self._trim is None:
            return
        now = time.monotonic()
        if now >= self._next:
            self._trim(0)
            self._next = now + self.interval


def check_planes(batch: int, dim: int, rep: int) -> np.ndarray:
    """A fixed batch of encodings with a fifth of the squares set: positions
    that reach every layer, unlike an empty board."""
    rng = np.random.default_rng(0)
    return (rng.random((batch, *input_shape(rep, dim))) < 0.2).astype(np.uint8).reshape(-1)


def _why(path: str, exc: Exception) -> str:
    if isinstance(exc, OnnxUnavailable):
        return f"{path} is not available ({exc})"
    if isinstance(exc, OnnxMismatch):
        return f"{path} is not used ({exc})"
    return f"{path} failed ({type(exc).__name__}: {exc})"


# Tracing and export keep global state in torch: two threads of a process
# that prepare networks at once (the loop's self-play and its gate) make
# each other's traces fail their checks. One at a time.
PREPARING = threading.RLock()


class BatchNetwork:
    """``net`` ready to evaluate batches of ``rep``-layout positions on
    ``device``. ``path`` is the preferred way to run it; ``self.path`` says
    which one was set up (a path that fails here falls back: onnx and
    compile to freeze, freeze to eager) and ``self.fallback`` why, in one
    line, if it fell back. On the onnx path ``graph`` is the network's
    exported graph (None: export it here); ``self.graph`` is the graph in
    use, and ONNX Runtime gets as many threads as torch has. An output with
    a NaN or an infinity raises NonFiniteOutput naming the network as
    ``name``."""

    def __init__(
        self,
        net,
        rep: int = 1,
        device="cpu",
        path: str = DEFAULT_PATH,
        example_dim: int = 20,
        name: str = "the network",
        graph: bytes | None = None,
    ):
        import torch

        if path not in PATHS:
            raise ValueError(f"inference path must be one of {', '.join(PATHS)}, not {path!r}")
        self.torch = torch
        self.rep = rep
        self.name = name
        self.device = torch.device(device)
        self.example_dim = example_dim
        input_shape(rep, example_dim)  # checks rep
        # The core takes float planes first (channels_last strides); the
        # layout of rep 2 is undone by the input copy, not by the network.
        core = copy.deepcopy(net).eval().to(self.device)
        core.rep = 1
        core = core.to(memory_format=torch.channels_last)
        self._eager = core
        self.fallback = None
        self.graph: bytes | None = None
        self._given_graph = graph
        self._frozen = None  # the onnx path's reference, kept only to fall back to
        self._input: np.ndarray | None = None  # the onnx path's input buffer, reused while the batch keeps its size
        example = self._planes_first(
            np.zeros((2, *input_shape(rep, example_dim)), dtype=np.uint8).reshape(-1), example_dim
        )
        with PREPARING:
            while True:
                try:
                    self._model = self._prepare(path, core, example)
                    break
                except Exception as exc:
                    if path not in _FALLBACK:
                        raise
                    self.fallback = f"{_why(path, exc)}; using {_FALLBACK[path]}"
                    path = _FALLBACK[path]
        self.path = path
        self._frozen = None

    def _prepare(self, path, core, example):
        torch = self.torch
        if path == ONNX:
            return self._prepare_onnx(core, example)
        if path == FREEZE and self._frozen is not None:
            return self._frozen
        with torch.inference_mode():
            want = core(example)
        if path == EAGER:
            return core
        if path == FREEZE:
            # Deprecated in favour of compile, yet faster here and set up in
            # a fraction of the time.
            with torch.no_grad(), warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                model = torch.jit.freeze(torch.jit.trace(core, example).eval())
        else:
            model = torch.compile(core, dynamic=True)
        with torch.inference_mode():
            got = model(example)
        for g, w in zip(got, want):
            if g.shape != w.shape or not torch.allclose(g, w, rtol=1e-4, atol=1e-5, equal_nan=True):
                raise RuntimeError("its output differs from the network's")
        return model

    def _prepare_onnx(self, core, example):
        """The ONNX Runtime session of the network, once its logits on the
        check batch match those of the frozen path (built first: it is the
        reference, and what the network falls back to). A graph handed in
        was checked so by the process that exported it, and is compared
        with the network as it is: no trace to pay for in every worker."""
        torch = self.torch
        if self.device.type != "cpu":
            raise OnnxUnavailable(f"it runs on the CPU only, not on {self.device}")
        if self._given_graph is None:
            self._frozen = reference = self._prepare(FREEZE, core, example)
            graph, against = export_graph(core, example), "the frozen path's"
        else:
            reference, graph, against = core, self._given_graph, "the network's"
        runner = OnnxRunner(graph, torch.get_num_threads())
        dim = self.example_dim
        planes = check_planes(CHECK_BATCH, dim, self.rep)
        with torch.inference_mode():
            want = [w.reshape(CHECK_BATCH, -1).numpy() for w in reference(self._planes_first(planes, dim))]
        got = runner.run(self._planes_nchw(planes, dim))
        worst = 0.0
        for g, w in zip(got, want):
            if g.shape != w.shape:
                raise OnnxMismatch(f"its outputs have the shape {g.shape}, {against} {w.shape}")
            # A diverged network's NaN is no fault of the graph: the same
            # entries must be non-finite on both paths, the others close.
            finite = np.isfinite(w)
            if not np.array_equal(finite, np.isfinite(g)):
                raise OnnxMismatch(f"its outputs are not finite where {against} are")
            gap = np.abs(g[finite] - w[finite]) / np.maximum(1.0, np.abs(w[finite]))
            worst = max(worst, float(gap.max(initial=0.0)))
        if not worst <= ONNX_TOLERANCE:
            raise OnnxMismatch(f"its outputs differ from {against} by up to {worst:.1e}, more than {ONNX_TOLERANCE:g}")
        self.graph = graph
        return runner

    def _planes_first(self, planes: np.ndarray, dim: int):
        """The float input tensor, (n, 5, dim, dim) with channels_last
        strides, made in one pass from the flat uint8 array."""
        n = planes.size // (IN_CHANNELS * dim * dim)
        raw = planes.reshape(n, *input_shape(self.rep, dim))
        # channels_last is the cells-first layout in memory: the cast writes
        # the floats straight into it (the read-only source stays numpy's).
        cells_first = np.empty((n, dim, dim, IN_CHANNELS), dtype=np.float32)
        np.copyto(cells_first, raw.transpose(0, 2, 3, 1) if self.rep == 1 else raw)
        x = self.torch.from_numpy(cells_first).permute(0, 3, 1, 2)
        return x.to(self.device) if self.device.type != "cpu" else x

    def _planes_nchw(self, planes: np.ndarray, dim: int) -> np.ndarray:
        """The float input of the ONNX graph, (n, 5, dim, dim) C-contiguous,
        made in one pass into a buffer kept from the last batch of the same
        size (ONNX Runtime reads it before the call returns)."""
        n = planes.size // (IN_CHANNELS * dim * dim)
        raw = planes.reshape(n, *input_shape(self.rep, dim))
        shape = (n, IN_CHANNELS, dim, dim)
        buffer = self._input
        if buffer is None or buffer.shape != shape:
            buffer = self._input = np.empty(shape, dtype=np.float32)
        np.copyto(buffer, raw if self.rep == 1 else raw.transpose(0, 3, 1, 2))
        return buffer

    def evaluate(self, planes, dim: int) -> tuple[np.ndarray, np.ndarray]:
        """Policy logits (n, dim * dim) and value logits (n, 4), float32 and
        C-contiguous, for the n positions whose encodings fill ``planes``
        (any buffer of uint8, e.g. the engine's batch or received bytes)."""
        flat = np.frombuffer(planes, dtype=np.uint8)
        size = IN_CHANNELS * dim * dim
        if flat.size % size:
            raise ValueError(f"{flat.size} bytes are no whole number of {dim} x {dim} positions")
        if flat.size == 0:
            return np.zeros((0, dim * dim), np.float32), np.zeros((0, VALUE_OUTPUTS), np.float32)
        if self.path == ONNX:
            policy, value = self._model.run(self._planes_nchw(flat, dim))
        else:
            with self.torch.inference_mode():
                policy, value = self._model(self._planes_first(flat, dim))
                policy = policy.reshape(-1, dim * dim).float().cpu().numpy()
                value = value.float().cpu().numpy()
        check_finite(policy, value, self.name, dim)
        return np.ascontiguousarray(policy), np.ascontiguousarray(value)

    def __call__(self, planes, dim: int):
        return self.evaluate(planes, dim)


def settle_path(nets, rep: int, dim: int, path: str, device="cpu") -> tuple:
    """(path, graphs, note) for the processes of a run that each run every
    network of ``nets`` on ``path``: on onnx, each network is exported and
    checked here, once, and ``graphs`` holds its graph per index for the
    processes to load; when one of them cannot be, every network runs on
    the path it fell back to, and ``note`` says why in one line."""
    if path != ONNX:
        return path, (), None
    import torch

    if torch.device(device).type != "cpu":
        return FREEZE, (), f"{ONNX} is not available (it runs on the CPU only, not on {device}); using {FREEZE}"
    graphs: list[bytes] = []
    # One thread is plenty for the check batch, and a pool of as many as
    # the machine has cores only waits for the busiest of them.
    with PREPARING:
        threads = torch.get_num_threads()
        torch.set_num_threads(1)
        try:
            for net in nets:
                network = BatchNetwork(net, rep, device, ONNX, example_dim=dim)
                if network.path != ONNX or network.graph is None:
                    return network.path, (), network.fallback
                graphs.append(network.graph)
        finally:
            torch.set_num_threads(threads)
    return ONNX, tuple(graphs), None
