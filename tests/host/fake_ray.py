"""A stand-in for the parts of Ray the cluster driver uses, in this process:
actors are plain objects whose methods run when called, and a call's answer
is ready at once, unless its actor is hung: then it is never ready, as a
stopped node's would be. It records what a driver must never do: block on
an answer that is not there, or call an actor whose last call is still
unanswered."""

import itertools


class GetTimeoutError(Exception):
    pass


class ActorDied(Exception):
    pass


class Ref:
    _ids = itertools.count()

    def __init__(self, actor, value=None, error=None, ready=True):
        self.id = next(self._ids)
        self.actor, self.value, self.error, self.ready = actor, value, error, ready

    def __hash__(self):
        return self.id


class Handle:
    def __init__(self, fake, instance):
        self._fake, self._instance = fake, instance
        self.hung = False
        self.killed = False
        self.unanswered = 0
        self.calls = []

    def __getattr__(self, name):
        method = getattr(self._instance, name)
        handle = self

        class Method:
            @staticmethod
            def remote(*args):
                return handle._call(name, method, args)

        return Method

    def _call(self, name, method, args):
        self.calls.append(name)
        if self.unanswered:
            self._fake.violations.append(f"{name} called while an earlier call is unanswered")
        if self.killed:
            return Ref(self, error=ActorDied("the actor was killed"))
        if self.hung:
            self.unanswered += 1
            return Ref(self, ready=False)
        try:
            return Ref(self, value=method(*args))
        except Exception as exc:
            return Ref(self, error=exc)


class ActorClass:
    def __init__(self, fake, cls):
        self._fake, self._cls = fake, cls

    def options(self, **options):
        return self

    def remote(self, *args):
        handle = Handle(self._fake, self._cls(*args))
        self._fake.handles.append(handle)
        return handle


class FakeRay:
    def __init__(self, nodes):
        self.node_ids = list(nodes)
        self.handles = []
        self.violations = []

    def remote(self, cls):
        return ActorClass(self, cls)

    def put(self, value):
        return value

    def wait(self, refs, num_returns=1, timeout=None):
        ready = [r for r in refs if r.ready][:num_returns]
        return ready, [r for r in refs if r not in ready]

    def get(self, ref, timeout=None):
        if not ref.ready:
            self.violations.append("blocked on an answer that is not there")
            raise GetTimeoutError("timed out")
        if ref.error is not None:
            raise ref.error
        return ref.value

    def kill(self, handle):
        handle.killed = True

    def nodes(self):
        return [{"NodeID": node, "Alive": True} for node in self.node_ids]


class RangePlayer:
    """An actor that plays its whole range at once: every game of it is in
    the answer to ``play``, or, called without ``wait`` (as a driver that
    polls does), in that of the next ``take``."""

    def __init__(self, kind, config, host, options=None):
        self.version = None
        self.finished = []

    def node(self):
        return "node"

    def load(self, version, *weights):
        self.version = version
        return version

    def play(self, first, count, seats=None, wait=None):
        self.finished += [(n, self.version, 0, None, ("record", n)) for n in range(first, first + count)]
        return None if wait is None else self.next_games()

    def next_games(self, wait=0.0):
        finished, self.finished = self.finished, []
        return finished, False, None, len(finished)

    take = next_games

    def close(self):
        pass
