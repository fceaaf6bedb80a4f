"""The network prepared for evaluation only: batches of positions in, float32
logits out, as fast as this process can run it.

``BatchNetwork`` wraps a ``PolicyValueNet``: it freezes a traced copy of it
(or compiles it with ``torch.compile`` when asked, or runs it eagerly when
neither works), keeps its activations in the ``channels_last`` layout the CPU
convolutions prefer, and runs under ``torch.inference_mode``. A batch comes
in as the raw uint8 bytes of its encodings (anything with the buffer
protocol) and is read without a copy; the one pass that turns the bytes into
floats also puts them into the network's layout.

``keep_freed_memory`` must run at the start of every process that evaluates
a network: without it glibc's malloc hands the large activation buffers back
to the system after every pass and faults them in again on the next, which
costs about two thirds of the network's speed at moderate batch sizes.
"""

from __future__ import annotations

import copy
import ctypes
import sys
import time
import warnings

import numpy as np

from ..common.config import IN_CHANNELS, VALUE_OUTPUTS, input_shape

# glibc's mallopt parameters and the values the host runs with: blocks up to
# 256 MiB come from the heap instead of their own mapping, and the heap is
# trimmed only when 1 GiB lies free at its top.
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD = 256 * 1024 * 1024
TRIM_THRESHOLD = 1024 * 1024 * 1024

FREEZE = "freeze"
COMPILE = "compile"
EAGER = "eager"
PATHS = (FREEZE, COMPILE, EAGER)
# What each path falls back to when it cannot be set up here.
_FALLBACK = {COMPILE: FREEZE, FREEZE: EAGER}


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


class BatchNetwork:
    """``net`` ready to evaluate batches of ``rep``-layout positions on
    ``device``. ``path`` is the preferred way to run it; ``self.path`` says
    which one was set up (a path that fails here falls back: compile to
    freeze, freeze to eager) and ``self.fallback`` why, if it fell back.
    An output with a NaN or an infinity raises NonFiniteOutput naming the
    network as ``name``."""

    def __init__(
        self, net, rep: int = 1, device="cpu", path: str = FREEZE, example_dim: int = 20, name: str = "the network"
    ):
        import torch

        if path not in PATHS:
            raise ValueError(f"inference path must be one of {', '.join(PATHS)}, not {path!r}")
        self.torch = torch
        self.rep = rep
        self.name = name
        self.device = torch.device(device)
        input_shape(rep, example_dim)  # checks rep
        # The core takes float planes first (channels_last strides); the
        # layout of rep 2 is undone by the input copy, not by the network.
        core = copy.deepcopy(net).eval().to(self.device)
        core.rep = 1
        core = core.to(memory_format=torch.channels_last)
        self._eager = core
        self.fallback = None
        example = self._planes_first(
            np.zeros((2, *input_shape(rep, example_dim)), dtype=np.uint8).reshape(-1), example_dim
        )
        while True:
            try:
                self._model = self._prepare(path, core, example)
                break
            except Exception as exc:
                if path not in _FALLBACK:
                    raise
                self.fallback = f"{path} failed ({type(exc).__name__}: {exc}); using {_FALLBACK[path]}"
                path = _FALLBACK[path]
        self.path = path

    def _prepare(self, path, core, example):
        torch = self.torch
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
        with self.torch.inference_mode():
            policy, value = self._model(self._planes_first(flat, dim))
            policy = policy.reshape(-1, dim * dim).float().cpu().numpy()
            value = value.float().cpu().numpy()
        check_finite(policy, value, self.name, dim)
        return np.ascontiguousarray(policy), np.ascontiguousarray(value)

    def __call__(self, planes, dim: int):
        return self.evaluate(planes, dim)
