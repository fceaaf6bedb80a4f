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
import time
from collections import deque
from dataclasses import dataclass, field, replace
from typing import Any, Protocol

from ..local.session import HostSettings
from ..play.matches import PARALLEL as MATCH_RANGE  # a MATCHES range: what its one engine keeps in flight
from . import probe as cluster_probe
from .actor import MATCHES, GamePlayer
from .node_dirs import remove_abandoned

# How long the driver waits for a cluster to answer and for its actors to
# start (the latter imports torch and spawns the node's processes).
CONNECT_SECONDS = 3.0
START_SECONDS = 60.0
POLL_SECONDS = 0.1
# How long one call to an actor waits for finished games before it returns
# with none; how much longer the driver waits for its answer before it
# counts the actor as lost (a stopped process, a node cut off); how long
# the driver waits on all calls at once before it looks whether to stop.
WAIT_SECONDS = 10.0
HUNG_SECONDS = 30.0
TICK_SECONDS = 0.5
# Failures in a row, without a game, after which a node is given up.
ATTEMPTS = 3
# Games per range: enough for every worker of a node to play several, few
# enough that a node's death costs little. Engine workers get as many as
# they keep in flight (HostSettings.parallel), or their batches would be
# small.
GAMES_PER_WORKER = 4


def games_per_worker(host: HostSettings) -> int:
    return GAMES_PER_WORKER if host.per_game else max(GAMES_PER_WORKER, host.parallel)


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
    ``address`` within ``timeout``, so that a wrong port fails at once
    instead of in Ray's long reconnection loop."""
    host, port = _host_port(address)
    try:
        found = cluster_probe.probe(host, port, timeout)
    except OSError as exc:
        raise ClusterError(f"no Ray cluster answers at {address}: {exc.strerror or exc}") from None
    if found == cluster_probe.NOT_GRPC:
        raise ClusterError(f"no Ray cluster answers at {address}: something else listens there")
    if found == cluster_probe.OTHER_RAY:
        raise ClusterError(
            f"no Ray cluster answers at {address}: a port of Ray, but not the cluster's control service "
            "(the head's --port, 6379 unless given)"
        )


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


def connect(address: str):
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


def free_nodes(ray, share: float | None = None) -> list:
    """Every live node with at least one whole CPU free, with that many, or
    with ``share`` of all its CPUs (at least one) where fewer are asked."""
    from ray._private.state import available_resources_per_node

    free = available_resources_per_node()
    slots = []
    for node in ray.nodes():
        if not node.get("Alive"):
            continue
        cpus = math.floor(free.get(node["NodeID"], {}).get("CPU", 0.0))
        if share is not None:
            cpus = min(cpus, max(1, math.floor(node.get("Resources", {}).get("CPU", 0.0) * share)))
        slots.append(NodeSlot(node["NodeID"], cpus))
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


class OnClaim(Protocol):
    """Sees every range of games, (first, count), just before an actor is
    given it to play: a replayed range once more."""

    def __call__(self, first: int, count: int, /) -> None: ...


@dataclass
class ClusterAccount:
    """What the driver saw of the cluster during one run."""

    games_by_node: dict = field(default_factory=dict)
    replayed: int = 0  # games in flight on an actor that died, played again
    recoveries: list = field(default_factory=list)  # one line per actor lost
    dropped: int = 0  # arrivals dropped: a game already kept, or stale networks
    unfinished: int = 0  # games handed out that never arrived: in flight, or in line again, when the run stopped
    evaluations: int = 0


# What an actor is doing, as the driver sees it.
STARTING = "starting"  # the actor is being made: the call is node()
LOADING = "loading"  # the call is load(): networks on their way
READY = "ready"  # networks loaded; playing when it has a range


@dataclass
class _Actor:
    handle: Any
    node_id: str
    cpus: int
    state: str = STARTING
    version: int | None = None  # of the networks it has, or is loading
    evaluations: int = 0
    range: tuple | None = None  # (first, count) in flight
    received: set = field(default_factory=set)
    call: Any = None  # the one call the driver waits on
    since: float = 0.0  # when that call was made


def _runs(numbers) -> list:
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
    position of that node's workers together.

    The driver keeps one call waiting on each actor and waits on all of
    them at once: a call returns when games have finished (or after
    ``WAIT_SECONDS``), so the driver's work follows the games, not the
    number of actors, and a slow or hung node holds up no other. A call
    not answered within ``WAIT_SECONDS + HUNG_SECONDS`` counts as its
    actor lost. A lost actor's games are played again; on a node that is
    still alive a new actor takes its place. A node whose actors fail
    ``ATTEMPTS`` times in a row without a game is given up. With
    ``cpu_share``, an actor takes at most that share of its node's CPUs and
    leaves the rest to other games; then, with no CPU free, it waits for
    one (the other games end) for as long as ``wait()`` says so."""

    def __init__(
        self,
        ray,
        kind: str,
        config,
        host: HostSettings,
        report=None,
        options=None,
        actor_class=None,
        slots=None,
        cpu_share: float | None = None,
        wait=lambda: False,
    ):
        self.ray = ray
        self.kind = kind
        self.report = report or (lambda text: None)
        self.games_per_worker = games_per_worker(host)
        if slots is None:
            deadline = time.monotonic() + CONNECT_SECONDS
            shared = () if cpu_share is None else (cpu_share,)
            slots = free_nodes(ray, *shared)
            # CPUs of actors just stopped come back; those of other games
            # beside these come back when they end.
            while not slots and (time.monotonic() < deadline or (cpu_share is not None and wait())):
                time.sleep(POLL_SECONDS)
                slots = free_nodes(ray, *shared)
        if not slots:
            raise ClusterError("the Ray cluster has no free CPU for the games (every CPU is taken)")
        self._remote = ray.remote(actor_class or GamePlayer)
        self._actor_args = (kind, config, host, options)
        self.version = 0
        self._weights: list[Any] = []
        self._seats: Any = None
        self.losses: list[str] = []  # one line per actor or range lost, for the run's account
        self.lost_evaluations = 0  # evaluations done by actors since lost
        self.replayed = 0  # games of lost actors and ranges given back
        self._strikes: dict[str, int] = {}  # node: failures in a row without a game
        self._pending: deque | None = None  # the ranges still to hand out, while playing
        self._account: ClusterAccount | None = None  # of the games being played: kept up to date as things happen
        self._on_claim: OnClaim | None = None
        self._claimed: set[int] = set()  # the games handed out, while playing
        self.actors = [self._start(slot.node_id, slot.cpus) for slot in slots]
        self._wait_started()

    def _start(self, node_id: str, cpus: int) -> _Actor:
        from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

        kind, config, host, options = self._actor_args
        handle = self._remote.options(
            num_cpus=cpus,
            max_restarts=0,
            max_concurrency=4,  # a waiting call must not hold up load or close
            scheduling_strategy=NodeAffinitySchedulingStrategy(node_id, soft=False),
        ).remote(kind, config, node_host(cpus, host, kind), options)
        actor = _Actor(handle, node_id, cpus)
        self._call(actor, handle.node.remote())
        return actor

    def _call(self, actor: _Actor, ref) -> None:
        actor.call, actor.since = ref, time.monotonic()

    def _wait_started(self) -> None:
        refs = {a.call: a for a in self.actors}
        ready, pending = self.ray.wait(list(refs), num_returns=len(refs), timeout=START_SECONDS)
        started, failures = [], []
        for ref in ready:
            actor = refs[ref]
            actor.call = None
            try:
                self.ray.get(ref)
            except Exception as exc:
                failures.append((actor, _start_failure(exc)))
                continue
            actor.state = READY
            started.append(actor)
        for ref in pending:
            self._kill(refs[ref])
        if started:  # the run goes on without them
            for actor, why in failures:
                self.report(f"node {actor.node_id[:12]}: its actor did not start ({why})")
            if pending:
                self.report(f"{len(pending)} node(s): no actor started within {START_SECONDS:.0f} s")
        else:
            self.actors = []
            reasons = sorted({why for _, why in failures})
            if pending:
                reasons.append(f"{len(pending)} node(s) did not answer within {START_SECONDS:.0f} s")
            raise ClusterError(f"no actor started on the Ray cluster: {'; '.join(reasons)}")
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
        ready = [a for a in self.actors if a.state == READY]
        for actor in ready:
            self._load(actor)
        refs = {a.call: a for a in ready}
        done, late = self.ray.wait(list(refs), num_returns=len(refs), timeout=START_SECONDS)
        for ref in done:
            self._answer(refs[ref], ref, None, None, None, None)
        for ref in late:
            self._lose(refs[ref], TimeoutError(f"no answer within {START_SECONDS:.0f} s"))
        return self.version

    def _load(self, actor: _Actor) -> None:
        # Between runs of games: a range it still has was played out (its
        # games all kept) or given up when the run was stopped.
        actor.state, actor.version, actor.range = LOADING, self.version, None
        self._call(actor, actor.handle.load.remote(self.version, *self._weights))

    def play(
        self,
        numbers,
        on_game,
        account: ClusterAccount | None = None,
        stop=lambda: False,
        seats=None,
        on_claim: OnClaim | None = None,
    ) -> ClusterAccount:
        """Plays the games ``numbers`` (an iterable of game numbers), each
        exactly once, calling ``on_game(ClusterGame)`` as each arrives and
        ``on_claim(first, count)`` before each range is handed out.
        ``MATCHES`` actors need ``seats``: seats[n] is the candidate's seat
        in game n. ``account`` says what was replayed and recovered as it
        happens. Raises ClusterError when the last actor is gone."""
        if self.kind == MATCHES and seats is None:
            raise ValueError("matches need the candidate's seat of every game")
        self._seats = seats
        account = account or ClusterAccount()
        wanted = set(numbers)
        kept: set[int] = set()
        claimed: set[int] = set()
        self._claimed = claimed
        self._pending = deque(_runs(wanted))
        before = self.evaluations()
        account.recoveries.extend(self.losses)  # actors lost while the networks loaded
        self._account, self._on_claim = account, on_claim
        try:
            while len(kept) < len(wanted) and not stop():
                if not self.actors:
                    raise ClusterError(
                        "every node of the Ray cluster was lost; continue the run with --resume"
                        + (f" (the last: {self.losses[-1]})" if self.losses else "")
                    )
                self._hand_out(len(wanted) - len(kept))
                self._collect(on_game, account, wanted, kept)
        finally:
            account.unfinished = len(claimed - kept)
            self.losses = []
            account.evaluations += self.evaluations() - before
            self._pending = None
            self._account = self._on_claim = None
        return account

    def evaluations(self) -> int:
        return sum(a.evaluations for a in self.actors) + self.lost_evaluations

    def _hand_out(self, outstanding: int) -> None:
        """Gives every idle actor the next range: at most games_per_worker
        games per worker of the biggest node, and no more than an even share
        of what is still to play, so that the last games spread too. Each
        range is claimed (``on_claim``) before the actor is asked to play it."""
        pending = self._pending
        if self.kind == MATCHES:
            chunk = MATCH_RANGE
        else:
            chunk = self.games_per_worker * max(a.cpus for a in self.actors)
        chunk = max(1, min(chunk, math.ceil(outstanding / len(self.actors))))
        for actor in self.actors:
            if actor.state != READY or actor.call is not None or not pending:
                continue
            first, count = pending.popleft()
            if count > chunk:
                pending.appendleft((first + chunk, count - chunk))
                count = chunk
            if self._on_claim is not None:
                self._on_claim(first, count)
            self._claimed.update(range(first, first + count))
            actor.range, actor.received = (first, count), set()
            seats = None if self._seats is None else list(self._seats[first : first + count])
            self._call(actor, actor.handle.play.remote(first, count, seats, WAIT_SECONDS))

    def _collect(self, on_game, account, wanted, kept) -> None:
        """Waits on every actor's call at once, for at most TICK_SECONDS,
        and takes in every answer that is there."""
        refs = {a.call: a for a in self.actors if a.call is not None}
        if not refs:
            time.sleep(TICK_SECONDS)
            return
        ready, _ = self.ray.wait(list(refs), num_returns=1, timeout=TICK_SECONDS)
        if ready:
            ready, _ = self.ray.wait(list(refs), num_returns=len(refs), timeout=0)
        for ref in ready:
            self._answer(refs[ref], ref, on_game, account, wanted, kept)
        now = time.monotonic()
        for ref, actor in refs.items():
            if ref not in ready and actor.call is ref:
                limit = START_SECONDS if actor.state == STARTING else WAIT_SECONDS + HUNG_SECONDS
                if now - actor.since > limit:
                    self._lose(actor, TimeoutError(f"no answer within {limit:.0f} s"))

    def _answer(self, actor: _Actor, ref, on_game, account, wanted, kept) -> None:
        actor.call = None
        try:
            answer = self.ray.get(ref)
        except Exception as exc:
            self._lose(actor, exc)
            return
        if actor.state == STARTING:
            self._load(actor)
        elif actor.state == LOADING:
            actor.state = READY
            if actor.version != self.version:  # new networks came while it loaded
                self._load(actor)
        elif actor.range is not None:
            self._games(actor, answer, on_game, account, wanted, kept)

    def _games(self, actor: _Actor, answer, on_game, account, wanted, kept) -> None:
        finished, running, failure, evaluations = answer
        actor.evaluations = evaluations
        for number, version, status, error, result in finished:
            actor.received.add(number)
            if number not in wanted or number in kept or version != self.version:
                account.dropped += 1
                continue
            kept.add(number)
            self._strikes.pop(actor.node_id, None)
            account.games_by_node[actor.node_id] = account.games_by_node.get(actor.node_id, 0) + 1
            on_game(ClusterGame(number, version, status, error, result, actor.node_id))
        if running:
            self._call(actor, actor.handle.next_games.remote(WAIT_SECONDS))
            return
        missing = self._give_back(actor)
        if failure or missing:
            # A worker process of the node died with its games, or the
            # node's server failed: the games are played again, and the
            # actor plays on (a new session of its own) unless it keeps
            # failing.
            why = failure or "a worker lost them"
            self._note_loss(f"node {actor.node_id[:12]}: {len(missing)} game(s) played again ({_first_line(why)})")
            if self._strike(actor.node_id):
                self._drop(actor, f"node {actor.node_id[:12]}: given up after {ATTEMPTS} failures in a row")

    def _give_back(self, actor: _Actor) -> set:
        """Puts the games of the actor's range that never arrived back in
        line to be played again; returns their numbers."""
        missing = set()
        if actor.range is not None:
            first, count = actor.range
            missing = set(range(first, first + count)) - actor.received
            actor.range = None
        if missing and self._pending is not None:
            self.replayed += len(missing)
            if self._account is not None:
                self._account.replayed += len(missing)
            self._pending.extend(_runs(missing))
        return missing

    def _strike(self, node_id: str) -> bool:
        """Counts one failure of the node; whether it is to be given up."""
        self._strikes[node_id] = self._strikes.get(node_id, 0) + 1
        return self._strikes[node_id] >= ATTEMPTS

    def _lose(self, actor: _Actor, exc) -> None:
        """Forgets a dead (or hung) actor, puts its games back in line and,
        on a node that is still alive, starts a new actor in its place."""
        if actor not in self.actors:
            return
        gone = self._give_back(actor)
        self._drop(actor, f"node {actor.node_id[:12]}: actor lost ({_one_line(exc)}); {len(gone)} game(s) played again")
        if not self._strike(actor.node_id) and self._node_alive(actor.node_id):
            self.actors.append(self._start(actor.node_id, actor.cpus))

    def _drop(self, actor: _Actor, text: str) -> None:
        self._give_back(actor)
        if actor in self.actors:
            self.actors.remove(actor)
        self._kill(actor)  # one that only stopped answering must not deliver later
        self._note_loss(text)
        self.lost_evaluations += actor.evaluations

    def _note_loss(self, text: str) -> None:
        self.report(text)
        self.losses.append(text)
        if self._account is not None:
            self._account.recoveries.append(text)

    def _kill(self, actor: _Actor) -> None:
        try:
            self.ray.kill(actor.handle)
        except Exception:
            pass

    def _node_alive(self, node_id: str) -> bool:
        try:
            return any(node["NodeID"] == node_id and node.get("Alive") for node in self.ray.nodes())
        except Exception:
            return False

    def close(self) -> None:
        """Stops every actor and waits (a few seconds at most) until Ray has
        taken them down, so that their CPUs are free for the next run; the
        checkpoint folders of actors that are gone are removed as well."""
        closing = [actor.handle.close.remote() for actor in self.actors if actor.state != STARTING]
        if closing:
            self.ray.wait(closing, num_returns=len(closing), timeout=10.0)
        for actor in self.actors:
            self._kill(actor)
        ends = [actor.handle.node.remote() for actor in self.actors]
        if ends:
            self.ray.wait(ends, num_returns=len(ends), timeout=5.0)
        taken = {actor.node_id: actor.cpus for actor in self.actors}
        self.actors = []
        remove_abandoned()  # this machine's, when it is also a node
        deadline = time.monotonic() + 5.0
        while taken and time.monotonic() < deadline:
            free = {slot.node_id: slot.cpus for slot in free_nodes(self.ray)}
            if all(free.get(node, 0) >= cpus for node, cpus in taken.items()):
                break
            time.sleep(POLL_SECONDS)


def _first_line(text: str) -> str:
    lines = [line.strip() for line in re.sub(r"\x1b\[[0-9;]*m", "", str(text)).splitlines() if line.strip()]
    return lines[0] if lines else ""


def _start_failure(exc) -> str:
    """Why an actor did not start, in a few words: the module a node lacks
    when that is why, or else the error raised on the node, which Ray's
    message names on its last line."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(exc))
    missing = re.search(r"No module named '([^']+)'", text)
    if missing:
        return f"a node lacks the module {missing.group(1)!r} (install this project on every node)"
    raised = re.findall(r"^(\w+(?:Error|Exception): .+)$", text, re.MULTILINE)
    return raised[-1].strip() if raised else _one_line(exc)


def _one_line(exc) -> str:
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(exc))  # Ray colours its messages
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return f"{type(exc).__name__}: {lines[0]}" if lines else type(exc).__name__
