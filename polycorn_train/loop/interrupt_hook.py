"""A deterministic Ctrl-C for tests: the loop interrupts itself once, at a
named point of its work.

The value names one or more points joined by ``+``, each a phase with an
optional generation (``gate``, ``selfplay@2``; generation 1 when none is
given). A point is reached after the phase's first piece of work in that
generation: a self-play game written, a chunk of training steps, a batch of
gate or measure games. Once every point named has been reached, SIGINT is
sent to the process. While both tracks of an overlapped loop run, the one
that reaches its point first waits for the other, so that the interrupt
finds both in the middle of their work; a track that runs beside the main
thread then waits for the loop to stop it.
"""

from __future__ import annotations

import os
import signal
import threading
from collections.abc import Callable

# How long a track waits for the other point, or to be stopped; past it the
# loop goes on, so that a point that never comes cannot hang it.
WAIT_SECONDS = 60.0


def parse_points(text: str | None) -> set[tuple[str, int]]:
    points = set()
    for item in (text or "").split("+"):
        item = item.strip()
        if not item:
            continue
        phase, _, generation = item.partition("@")
        points.add((phase, int(generation) if generation else 1))
    return points


class InterruptHook:
    def __init__(self, text: str | None):
        self._points = parse_points(text)
        self._armed = bool(self._points)
        self._fired = threading.Event()
        self._lock = threading.Lock()

    def reached(self, phase: str, generation: int, stopped: Callable[[float], bool]) -> bool:
        """Called after a piece of work of ``phase`` in ``generation``.
        Returns True when the caller, a track beside the main thread, is
        to stop now (``stopped(timeout)`` waits for the loop's word)."""
        if not self._armed:
            return False
        with self._lock:
            if (phase, generation) not in self._points:
                return False
            self._points.discard((phase, generation))
            last = not self._points
            if last:
                self._armed = False
        if last:
            self._fired.set()
            os.kill(os.getpid(), signal.SIGINT)
        else:
            self._fired.wait(WAIT_SECONDS)
        if threading.current_thread() is threading.main_thread():
            return False  # the signal itself stops it
        return stopped(WAIT_SECONDS)
