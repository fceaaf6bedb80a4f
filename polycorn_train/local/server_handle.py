"""The parent's handle on the inference server: starts its process (the
per-game server or, for engine workers, the batch server), waits until its
networks are loaded, watches it and stops it for its statistics."""

from __future__ import annotations

from collections.abc import Callable
from multiprocessing.connection import Connection, wait

from ..common.channels import spawn_context
from .batch_server import batch_server_main
from .server import COUNTERS, EVALUATIONS, ServerSettings, ServerStats, server_main
from .workers import start_child


class ServerStartError(RuntimeError):
    pass


class ServerFailed(RuntimeError):
    """The server stopped answering; the text says why."""


class InferenceServer:
    """The parent's handle on the server process."""

    def __init__(self, settings: ServerSettings, readers, reply_senders, engine=None):
        """Serves the per-game workers' ``readers`` and ``reply_senders``,
        or with ``engine`` = (channels, dim, path) the whole batches of
        engine workers on their channels (see ``batch_server``)."""
        if engine is None and len(settings.models) != len(readers):
            raise ValueError("one network per evaluation queue")
        ctx = spawn_context()
        self.settings = settings
        self.counters = ctx.RawArray("d", COUNTERS)
        self._control, child_control = ctx.Pipe(duplex=True)
        target: Callable[..., None]
        args: tuple
        if engine is None:
            target, args = server_main, (settings, list(readers), dict(reply_senders), child_control, self.counters)
        else:
            channels, dim, path = engine
            target, args = batch_server_main, (settings, dict(channels), dim, path, child_control, self.counters)
        self.process = ctx.Process(target=target, name="polycorn-server", args=args, daemon=True)
        self._child_control = child_control
        self.stats: ServerStats | None = None
        self.failure: str | None = None
        self._control_closed = False
        self.stopped = False  # asked to stop: its end is no death

    def start(self, timeout: float = 120.0) -> None:
        """Starts the process and waits until its networks are loaded."""
        start_child(self.process)
        self._child_control.close()
        if not self._control.poll(timeout):
            self.close()
            raise ServerStartError("the inference server did not start in time")
        try:
            message = self._control.recv()
        except EOFError:
            self.close()
            raise ServerStartError(f"the inference server exited (code {self.process.exitcode})") from None
        if message[0] != "ready":
            self.close()
            raise ServerStartError(message[1])

    def time_forward(self, dim: int, batch: int, seconds: float, queue: int = 0) -> float:
        """Has the server time pure forward passes of the network of
        ``queue`` at ``batch`` positions of side ``dim`` for ``seconds``,
        between two batches; the workers wait meanwhile. Returns
        evaluations per second."""
        self._control.send(("time_forward", queue, dim, batch, seconds))
        message = self._control.recv()
        self._raise_failure(message)
        assert message[0] == "forward_rate", message
        return message[1]

    def _raise_failure(self, message) -> None:
        if message[0] == "failed":
            self.failure = message[1]
            raise ServerFailed(self.failure)

    def check(self) -> None:
        """Raises ServerFailed once the server has said it cannot go on."""
        if self.failure is not None:
            raise ServerFailed(self.failure)
        if self._control_closed or not self._control.poll():
            return
        try:
            message = self._control.recv()
        except (EOFError, OSError):  # the server has gone; its exit tells more
            self._control_closed = True
            return
        self._raise_failure(message)

    @property
    def evaluations(self) -> int:
        return int(self.counters[EVALUATIONS])

    @property
    def sentinel(self) -> int:
        """Becomes ready when the process ends."""
        return self.process.sentinel

    @property
    def handles(self) -> tuple[int, Connection]:
        """What the parent watches beside the workers: the process and the
        control pipe."""
        return (self.sentinel, self.control)

    @property
    def control(self) -> Connection:
        """The parent's end of the control pipe: between requests of the
        parent it becomes ready only when the server says it cannot go on
        (see ``check``) or when the server has gone."""
        return self._control

    @property
    def control_closed(self) -> bool:
        return self._control_closed

    def died(self, timeout: float = 0.0) -> bool:
        return bool(wait([self.process.sentinel], timeout))

    def death_report(self) -> str:
        """One line on how the server ended: its exception, or the signal or
        exit code of its process."""
        self.process.join(1.0)
        error = None
        try:
            while self._control.poll(0):
                message = self._control.recv()
                if message[0] == "error":
                    error = message[1]
        except (EOFError, OSError):
            pass
        code = self.process.exitcode
        if error is not None:
            return f"inference server died: {error}"
        if code is not None and code < 0:
            return f"inference server died (signal {-code})"
        return f"inference server died (exit code {code})"

    def stop(self, timeout: float = 10.0) -> ServerStats | None:
        """Asks the server to finish and returns its statistics."""
        self.stopped = True
        if self.process.is_alive():
            try:
                self._control.send("stop")
                while self._control.poll(timeout):
                    message = self._control.recv()
                    if message[0] == "stats":
                        self.stats = message[1]
                        break
                    if message[0] == "failed":
                        self.failure = message[1]
            except (BrokenPipeError, EOFError, OSError):
                pass
        self.close()
        return self.stats

    def close(self, grace: float = 5.0) -> None:
        if self.process.pid is None:
            return
        if self.process.is_alive():
            self.process.join(0.5)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join(grace)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
