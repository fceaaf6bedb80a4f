"""What runs on every node of a Ray cluster: one actor that plays ranges of
games with the local backend of that node (its own worker processes, its
own copy of each network), so that no evaluation of a position ever leaves
the node. Only finished games go to the driver. An actor of kind
``MATCHES`` plays the loop's evaluation games (``matches.play``) in its own
process instead, one engine for all of its games.

Networks arrive as weights only: the architecture as plain numbers and the
state dict as NumPy arrays, put once in the object store by the driver.
The actor writes them to a checkpoint of its own for its server to load.
Every game it hands back carries the version of the networks it was
played with.

The driver keeps one call waiting on every actor that plays (``play``, then
``next_games``): each returns as soon as games have finished, so that the
driver works per game, not per actor, and waits on all actors at once. The
actor runs its methods in threads of its own (Ray's threaded actor) for
that call to wait while others come in.

An actor's checkpoints live in a ``polycorn-node-*`` folder of the node's
temporary folder, locked while the actor lives. It is removed when the
actor closes; one whose actor was killed (its lock gone with the process)
is removed by the next actor that starts or closes on that machine, and by
the driver when it ends.

This module imports no Ray: the driver wraps ``GamePlayer`` as an actor
class, so the same code can also run in a plain process.
"""

from __future__ import annotations

import os
import threading
import time
from collections.abc import Callable

from ..local.session import HostSettings, Session
from .node_dirs import NodeDir

# The loop's gate and its games against random players: ``matches.play``.
MATCHES = "matches"


def weights_of(net) -> dict:
    """The payload that carries ``net`` to the nodes: its architecture and
    its weights, nothing else (no code, no module objects)."""
    from dataclasses import asdict

    return {
        "architecture": asdict(net.arch),
        "state_dict": {name: tensor.detach().cpu().numpy() for name, tensor in net.state_dict().items()},
    }


def network_from(weights: dict, rep: int):
    import torch

    from ..net.network import Architecture, PolicyValueNet

    net = PolicyValueNet(Architecture(**weights["architecture"]), rep)
    state = {name: torch.from_numpy(array.copy()) for name, array in weights["state_dict"].items()}
    net.load_state_dict(state)
    return net


def spawn_without_main_script() -> None:
    """Lets the processes this one spawns start without importing its main
    script. In a Ray actor that script is Ray's worker, and importing it
    would load all of Ray into every worker and server process, which only
    slows their start and takes memory."""
    import __main__

    if getattr(__main__, "__spec__", None) is None and hasattr(__main__, "__file__"):
        del __main__.__file__


class GamePlayer:
    """Plays one range of games at a time on this node and keeps the
    finished ones until the driver takes them."""

    def __init__(self, kind: str, config, host: HostSettings, options: dict | None = None):
        spawn_without_main_script()
        self.kind = kind
        self.config = config
        self.host = host
        self.options = options or {}  # MATCHES: play's opening_tiles, search, names and the plan's opponent
        self._dir = NodeDir()
        self.dir = self._dir.path
        self.version: int | None = None
        self._models: tuple[str, ...] | None = None  # checkpoints for the node's worker processes
        self._networks: list | None = None  # MATCHES: the networks themselves
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        # (number, version, status, error, result) of every game finished since the last answer.
        self._finished: list[tuple] = []
        self._thread: threading.Thread | None = None
        self._failure: str | None = None
        self._evaluations = 0
        self._counted = 0  # evaluations of the sessions that ended
        self._closed = False
        self._in_flight = False  # a range is being played

    def node(self) -> str:
        import ray

        return ray.get_runtime_context().get_node_id()

    def load(self, version: int, *weights) -> int:
        """Takes the networks of ``version``; the next range plays them."""
        from ..net.network import save_checkpoint

        if self._thread is not None:
            # The driver has every game of the last range; its processes
            # are still being stopped.
            self._thread.join(60.0)
            if self._thread.is_alive():
                raise RuntimeError("new networks while games are in flight")
        networks = [network_from(payload, self.config.rep) for payload in weights]
        if self.kind == MATCHES:
            self._networks = networks
        else:  # for the node's worker processes to load
            models = []
            for index, net in enumerate(networks):
                path = os.path.join(self.dir, f"network_{version}_{index}.pt")
                save_checkpoint(net, path)
                models.append(path)
            self._models = tuple(models)
        self.version = version
        return version

    def play(self, first: int, count: int, seats=None, wait: float = 0.0) -> tuple:
        """Starts games ``first`` .. ``first + count - 1``, then returns as
        ``next_games(wait)`` does. For ``MATCHES``, ``seats[i]`` is the
        candidate's seat in game first + i (None: against random players)."""
        if self._running():
            raise RuntimeError("a range of games is still in flight")
        if self._models is None and self._networks is None:
            raise RuntimeError("no networks loaded")
        self._failure = None
        self._in_flight = True
        target: Callable[..., None]
        args: tuple
        if self.kind == MATCHES:
            assert seats is not None, "every match names the candidate's seat"
            target, args = self._run_matches, (first, tuple(seats), self.version)
        else:
            target, args = self._run, (first, count, self.version)
        self._thread = threading.Thread(target=self._range, args=(target, args), daemon=True)
        self._thread.start()
        return self.next_games(wait)

    def _range(self, target, args) -> None:
        try:
            target(*args)
        finally:
            with self._changed:
                self._in_flight = False
                self._changed.notify_all()

    def _run_matches(self, first: int, seats: tuple, version: int) -> None:
        import torch

        from ..play.matches import MatchPlan, play_numbered

        def on_games(games):
            with self._changed:
                self._finished.extend((first + n, version, 0, None, (seat, payoff)) for n, seat, payoff, _ in games)
                self._changed.notify_all()

        def on_batch(positions):
            self._evaluations += positions

        networks = self._networks
        assert networks is not None, "loaded before any range is played"
        torch.set_num_threads(self.host.threads or self.host.worker_count())
        try:
            play_numbered(
                self.config,
                networks,
                MatchPlan(seats, self.options.get("opponent")),
                on_games,
                self.options.get("opening_tiles", 0),
                self.options.get("search", True),
                names=self.options.get("names"),
                on_batch=on_batch,
            )
        except Exception as exc:
            self._failure = str(exc) or type(exc).__name__

    def _run(self, first: int, count: int, version: int) -> None:
        session = Session(self.kind, self.config, count, self._models, self.host, first_game=first)

        def on_message(message):
            if message[0] != "game":
                return
            _, _, number, status, error, result = message
            with self._changed:
                self._finished.append((number, version, status, error, result))
                self._changed.notify_all()

        try:
            session.start()
            session.run(on_message, self._tick(session))
        except Exception as exc:
            self._failure = str(exc) or type(exc).__name__
        finally:
            session.close()
            failures = list(session.outcome.failures)
            with self._changed:
                if failures and self._failure is None:
                    self._failure = failures[0]
                self._counted += session.outcome.evaluations
                self._evaluations = self._counted

    def _tick(self, session):
        def tick():
            self._evaluations = self._counted + session.server.evaluations

        return tick

    def next_games(self, wait: float = 0.0) -> tuple:
        """(finished games since the last call, whether a range is still in
        flight, why the last range failed or None, evaluations so far), as
        soon as a game has finished or the range has ended, or after
        ``wait`` seconds."""
        deadline = time.monotonic() + wait
        with self._changed:
            while not self._finished and self._running() and not self._closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
            finished, self._finished = self._finished, []
            return finished, self._running(), self._failure, self._evaluations

    def _running(self) -> bool:
        return self._in_flight

    def close(self) -> None:
        with self._changed:
            self._closed = True
            self._changed.notify_all()
        self._dir.remove()
