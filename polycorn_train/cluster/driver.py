"""Games on a Ray cluster that the user started: the connection, one actor
per node, and the driver's bookkeeping that keeps every game exactly once
whatever node dies.

The driver knows every game by its number. It hands each actor a range of
numbers at a time; an actor that dies (or whose node does) gives its range
back, and the games of it that never reached the driver are played again by
the next free actor. A game that arrives twice, or played with networks
older than the current version, is dropped.

Connecting never starts a Ray service: the address must be that of a
running cluster (``auto``: the one this machine belongs to). An address
where nothing answers, or a cluster with no free CPU, ends in one line
within a few seconds.
"""

from __future__ import annotations

import ipaddress
import math
import re
import socket
import time
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field, replace
from types import ModuleType
from typing import Any, Protocol

from ..common.config import GameConfig
from ..local.session import HostSettings
from ..play.matches import PARALLEL as MATCH_RANGE  # a MATCHES range: what its one engine keeps in flight
from .actor import MATCHES, GamePlayer

# How long the driver waits for a cluster to answer and for its actors to
# start (the latter imports torch and spawns the node's processes).
CONNECT_SECONDS = 3.0
START_SECONDS = 60.0
POLL_SECONDS = 0.1
# Games per range: enough for every worker of a node to play several, few
# enough that a node's death costs little. Engine workers get as many as
# they keep in flight (HostSettings.parallel), or their batches would be
# small.
GAMES_PER_WORKER = 4


def games_per_worker(host: HostSettings) -> int:
    return GAMES_PER_WORKER if host.per_game else max(GAMES_PER_WORKER, host.parallel)


# The client preface of HTTP/2, which a Ray cluster's control service speaks.
_H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_H2_SETTINGS = 4


class ClusterError(Exception):
    """The cluster cannot be used: the message says why in one line."""


def _host_port(address: str) -> tuple[str, int]:
    host, sep, port = address.rpartition(":")
    if not sep or not port.isdigit():
        raise ClusterError(f"--ray {address}: not an address of the form HOST:PORT or auto")
    return host.strip("[]") or "127.0.0.1", int(port)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def probe(address: str, timeout: float = CONNECT_SECONDS) -> None:
    """Raises ClusterError unless a cluster's control service answers at
    ``address`` within ``timeout``: a TCP connection and the first frame of
    the protocol it speaks, so that a wrong port fails at once instead of
    in Ray's long reconnection loop."""
    host, port = _host_port(address)
    try:
        with socket.create_connection((host, port), timeout=timeout) as conn:
            conn.settimeout(timeout)
            conn.sendall(_H2_PREFACE + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            head = conn.recv(9)
    except OSError as exc:
        raise ClusterError(f"no Ray cluster answers at {address}: {exc.strerror or exc}") from None
    if len(head) < 9 or head[3] != _H2_SETTINGS:
        raise ClusterError(f"no Ray cluster answers at {address}: something else listens there")


def resolve(address: str) -> str:
    """``address`` itself, or for ``auto`` the cluster this machine
    belongs to."""
    if address != "auto":
        return address
    import ray._private.services as services

    try:
        found = services.get_ray_address_from_environment("auto", None)
    except ConnectionError:
        found = None
    if not found:
        raise ClusterError("--ray auto: this machine belongs to no running Ray cluster (start one with ray start)")
    return found


def connect(address: str) -> ModuleType:
    """Connects this process to the running cluster at ``address``; returns
    the ``ray`` module. A cluster on the loopback address is reached on it,
    and so is every service this process starts."""
    try:
        import ray
    except ImportError:
        raise ClusterError('--ray needs Ray: install the extra with pip install ".[ray]"') from None
    address = resolve(address)
    probe(address)
    host, _ = _host_port(address)
    options: dict[str, Any] = {"address": address, "log_to_driver": False, "logging_level": "ERROR"}
    if is_loopback(host):
        # Ray would otherwise swap a loopback address for this machine's
        # outward one, which a loopback cluster does not listen on.
        import ray._private.ray_constants as constants

        constants.ENABLE_RAY_CLUSTER = False
        options["_node_ip_address"] = "127.0.0.1"
    if not ray.is_initialized():
        try:
            ray.init(**options)
        except Exception as exc:
            raise ClusterError(f"cannot join the Ray cluster at {address}: {exc}") from None
    return ray


@dataclass
class NodeSlot:
    """Where one actor runs and how many CPUs it took."""

    node_id: str
    cpus: int


def free_nodes(ray: ModuleType) -> list[NodeSlot]:
    """Every live node with at least one whole CPU free, with that many."""
    from ray._private.state import available_resources_per_node

    free = available_resources_per_node()
    slots = [
        NodeSlot(node["NodeID"], math.floor(free.get(node["NodeID"], {}).get("CPU", 0.0)))
        for node in ray.nodes()
        if node.get("Alive")
    ]
    return [slot for slot in slots if slot.cpus >= 1]


def node_host(cpus: int, host: HostSettings, kind: str | None = None) -> HostSettings:
    """The host settings of one node: as many workers as its actor took
    CPUs, playing the way ``host`` says; the torch threads asked for, or
    one per worker that evaluates in-process, or for a server half the
    CPUs, at most 4, or all of them for the one process of ``MATCHES``."""
    if kind == MATCHES:
        default = cpus
    else:
        default = 1 if host.uses_local_networks() else max(1, min(4, cpus // 2))
    return replace(host, workers=cpus, threads=min(host.threads or default, cpus), show_boards=False)


@dataclass
class ClusterGame:
    number: int
    version: int
    status: int
    error: str | None
    result: object
    node: str


class OnGame(Protocol):
    """Sees every game the driver keeps, once, as it arrives."""

    def __call__(self, game: ClusterGame, /) -> None: ...


@dataclass
class ClusterAccount:
    """What the driver saw of the cluster during one run."""

    games_by_node: dict[str, int] = field(default_factory=dict)
    replayed: int = 0  # games in flight on an actor that died, played again
    recoveries: list[str] = field(default_factory=list)  # one line per actor lost
    dropped: int = 0  # arrivals dropped: a game already kept, or stale networks
    unfinished: int = 0  # games in flight when the run was stopped
    evaluations: int = 0


@dataclass
class _Actor:
    handle: Any  # a Ray actor handle of GamePlayer: its methods are made at run time
    node_id: str
    cpus: int
    evaluations: int = 0
    range: tuple[int, int] | None = None  # (first, count) in flight
    received: set[int] = field(default_factory=set)


def _runs(numbers: Iterable[int]) -> list[tuple[int, int]]:
    """Sorted numbers as (first, count) runs."""
    runs: list[tuple[int, int]] = []
    for n in sorted(numbers):
        if runs and runs[-1][0] + runs[-1][1] == n:
            runs[-1] = (runs[-1][0], runs[-1][1] + 1)
        else:
            runs.append((n, 1))
    return runs


class ClusterPlayers:
    """One ``GamePlayer`` actor per node with a free CPU, each taking all of
    that node's free CPUs: one inference server per node batches every
    position of that node's workers together."""

    def __init__(
        self,
        ray: ModuleType,
        kind: str,
        config: GameConfig,
        host: HostSettings,
        report: Callable[[str], None] | None = None,
        options: dict | None = None,
    ):
        self.ray = ray
        self.kind = kind
        self.report = report or (lambda text: None)
        self.games_per_worker = games_per_worker(host)
        deadline = time.monotonic() + CONNECT_SECONDS
        slots = free_nodes(ray)
        while not slots and time.monotonic() < deadline:  # CPUs of actors just stopped come back
            time.sleep(POLL_SECONDS)
            slots = free_nodes(ray)
        if not slots:
            raise ClusterError("the Ray cluster has no free CPU for the games (every CPU is taken)")
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        remote = ray.remote(GamePlayer)
        self.actors: list[_Actor] = []
        for slot in slots:
            handle = remote.options(
                num_cpus=slot.cpus,
                max_restarts=0,
                scheduling_strategy=NodeAffinitySchedulingStrategy(slot.node_id, soft=False),
            ).remote(kind, config, node_host(slot.cpus, host, kind), options)
            self.actors.append(_Actor(handle, slot.node_id, slot.cpus))
        self._wait_started()
        self.version = 0
        self._weights: list[Any] | None = None  # object references of the networks' weights
        self._seats: Sequence[int | None] | None = None
        self.losses: list[str] = []  # one line per actor lost, for the run's account
        self.lost_evaluations = 0  # evaluations done by actors since lost

    def _wait_started(self) -> None:
        refs = {a.handle.node.remote(): a for a in self.actors}
        ready, pending = self.ray.wait(list(refs), num_returns=len(refs), timeout=START_SECONDS)
        started = []
        for ref in ready:
            try:
                self.ray.get(ref)
                started.append(refs[ref])
            except Exception as exc:
                self.report(f"node {refs[ref].node_id[:12]}: its actor did not start ({_one_line(exc)})")
        for ref in pending:
            self.ray.kill(refs[ref].handle)
        if not started:
            self.close()
            raise ClusterError(f"no actor started on the Ray cluster within {START_SECONDS:.0f} s")
        self.actors = started

    @property
    def cpus(self) -> int:
        return sum(a.cpus for a in self.actors)

    def load(self, nets, version: int | None = None) -> int:
        """Sends the networks' weights to every actor, through the object
        store (one copy per node); returns their version: ``version``, or
        one more than the last. Every game started afterwards is played
        with them, and a game played with other networks is dropped."""
        from .actor import weights_of

        self.version = self.version + 1 if version is None else version
        self._weights = [self.ray.put(weights_of(net)) for net in nets]
        self._push(self.actors)
        return self.version

    def _push(self, actors: list[_Actor]) -> None:
        assert self._weights is not None, "loaded first"
        refs = {a.handle.load.remote(self.version, *self._weights): a for a in actors}
        for ref, actor in refs.items():
            try:
                self.ray.get(ref)
            except Exception as exc:
                self._lose(actor, exc)

    def play(
        self,
        numbers: Iterable[int],
        on_game: OnGame,
        account: ClusterAccount | None = None,
        stop: Callable[[], bool] = lambda: False,
        seats: Sequence[int | None] | None = None,
    ) -> ClusterAccount:
        """Plays the games ``numbers`` (an iterable of game numbers), each
        exactly once, calling ``on_game(ClusterGame)`` as each arrives.
        ``MATCHES`` actors need ``seats``: seats[n] is the candidate's seat
        in game n. Raises ClusterError when the last actor is gone or a
        node's games fail for good (its server's failure, say)."""
        if self.kind == MATCHES and seats is None:
            raise ValueError("matches need the candidate's seat of every game")
        self._seats = seats
        account = account or ClusterAccount()
        wanted = set(numbers)
        kept: set[int] = set()
        pending = deque(_runs(wanted))
        before = self.evaluations()
        try:
            while len(kept) < len(wanted) and not stop():
                if not self.actors:
                    raise ClusterError("every node of the Ray cluster was lost; continue the run with --resume")
                self._hand_out(pending, len(wanted) - len(kept))
                self._poll(on_game, account, wanted, kept, pending)
        finally:
            account.unfinished = sum(
                a.range[1] - len(a.received & set(range(a.range[0], a.range[0] + a.range[1])))
                for a in self.actors
                if a.range is not None
            )
            account.recoveries.extend(self.losses)
            self.losses = []
            account.evaluations += self.evaluations() - before
        return account

    def evaluations(self) -> int:
        return sum(a.evaluations for a in self.actors) + self.lost_evaluations

    def _hand_out(self, pending: deque[tuple[int, int]], outstanding: int) -> None:
        """Gives every idle actor the next range: at most games_per_worker
        games per worker of the biggest node, and no more than an even share
        of what is still to play, so that the last games spread too."""
        if self.kind == MATCHES:
            chunk = MATCH_RANGE
        else:
            chunk = self.games_per_worker * max(a.cpus for a in self.actors)
        chunk = max(1, min(chunk, math.ceil(outstanding / len(self.actors))))
        for actor in self.actors:
            if actor.range is None and pending:
                first, count = pending.popleft()
                if count > chunk:
                    pending.appendleft((first + chunk, count - chunk))
                    count = chunk
                actor.range, actor.received = (first, count), set()
                if self._seats is None:
                    actor.handle.play.remote(first, count)
                else:
                    actor.handle.play.remote(first, count, list(self._seats[first : first + count]))

    def _poll(
        self,
        on_game: OnGame,
        account: ClusterAccount,
        wanted: set[int],
        kept: set[int],
        pending: deque[tuple[int, int]],
    ) -> None:
        busy = [a for a in self.actors if a.range is not None]
        refs = {a.handle.take.remote(): a for a in busy}
        ready, _ = self.ray.wait(list(refs), num_returns=len(refs), timeout=10 * POLL_SECONDS)
        for ref in refs:
            actor = refs[ref]
            try:
                finished, running, failure, evaluations = self.ray.get(ref, timeout=30.0)
            except Exception as exc:
                gone = self._lose(actor, exc)
                account.replayed += len(gone)
                pending.extend(_runs(gone))
                continue
            actor.evaluations = evaluations
            for number, version, status, error, result in finished:
                actor.received.add(number)
                if number not in wanted or number in kept or version != self.version:
                    account.dropped += 1
                    continue
                kept.add(number)
                account.games_by_node[actor.node_id] = account.games_by_node.get(actor.node_id, 0) + 1
                on_game(ClusterGame(number, version, status, error, result, actor.node_id))
            if not running:
                assert actor.range is not None, "only busy actors are asked"
                first, count = actor.range
                missing = set(range(first, first + count)) - actor.received
                actor.range = None
                if failure:
                    raise ClusterError(f"node {actor.node_id[:12]}: {failure}")
                if missing:  # a worker process of the node died with its game
                    account.replayed += len(missing)
                    account.recoveries.append(
                        f"node {actor.node_id[:12]}: {len(missing)} game(s) lost by a worker, played again"
                    )
                    pending.extend(_runs(missing))
        if not ready:
            time.sleep(POLL_SECONDS)
        else:
            time.sleep(POLL_SECONDS / 2)

    def _lose(self, actor: _Actor, exc: BaseException) -> set[int]:
        """Forgets a dead actor; returns the numbers of its range that never
        arrived."""
        gone: set[int] = set()
        if actor.range is not None:
            first, count = actor.range
            gone = set(range(first, first + count)) - actor.received
        if actor in self.actors:
            self.actors.remove(actor)
            try:  # one that only stopped answering must not deliver later
                self.ray.kill(actor.handle)
            except Exception:
                pass
            text = (
                f"node {actor.node_id[:12]}: actor lost ({_one_line(exc)}); {len(gone)} game(s) played again elsewhere"
            )
            self.report(text)
            self.losses.append(text)
            self.lost_evaluations += actor.evaluations
        return gone

    def close(self) -> None:
        """Stops every actor and waits (a few seconds at most) until Ray has
        taken them down, so that their CPUs are free for the next run."""
        for actor in self.actors:
            try:
                self.ray.get(actor.handle.close.remote(), timeout=10.0)
            except Exception:
                pass
            self.ray.kill(actor.handle)
        ends = [actor.handle.node.remote() for actor in self.actors]
        if ends:
            self.ray.wait(ends, num_returns=len(ends), timeout=5.0)
        taken = {actor.node_id: actor.cpus for actor in self.actors}
        self.actors = []
        deadline = time.monotonic() + 5.0
        while taken and time.monotonic() < deadline:
            free = {slot.node_id: slot.cpus for slot in free_nodes(self.ray)}
            if all(free.get(node, 0) >= cpus for node, cpus in taken.items()):
                break
            time.sleep(POLL_SECONDS)


def _one_line(exc: BaseException) -> str:
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(exc))  # Ray colours its messages
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return f"{type(exc).__name__}: {lines[0]}" if lines else type(exc).__name__
