"""Ctrl-C (and SIGTERM) in the parent, turned into KeyboardInterrupt at
points where stopping is safe.

Inside ``critical()`` an interrupt is only noted; it is raised when the
outermost critical section ends. Writing a shard and its manifest, and the
shutdown of the child processes, run inside one, so neither can be cut in
the middle.
"""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager


class InterruptGuard:
    SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self._depth = 0
        self._pending = False
        self._previous = {}

    def _handler(self, signum, frame):
        if self._depth:
            self._pending = True
        else:
            raise KeyboardInterrupt

    def __enter__(self):
        # Handlers can only be set from the main thread; elsewhere interrupts
        # keep whatever behaviour they had.
        if threading.current_thread() is threading.main_thread():
            for signum in self.SIGNALS:
                self._previous[signum] = signal.signal(signum, self._handler)
        return self

    def __exit__(self, *exc):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        self._previous.clear()
        return False

    @contextmanager
    def critical(self):
        self._depth += 1
        try:
            yield
        finally:
            self._depth -= 1
        if not self._depth and self._pending:
            self._pending = False
            raise KeyboardInterrupt
