"""The cluster driver's bookkeeping against a stand-in for Ray (fake_ray):
hung actors, failed ranges and dead actors, without starting a cluster."""

import re

import pytest

pytest.importorskip("ray", reason="Ray is not installed (the ray extra)")

from fake_ray import FakeRay, RangePlayer

from polycorn_train.cluster import driver as cluster
from polycorn_train.cluster.driver import ClusterError, ClusterPlayers, NodeSlot
from polycorn_train.local.session import HostSettings
from polycorn_train.local.workers import SELFPLAY
from polycorn_train.net.network import default_network

NODES = [f"{i + 1:02x}" * 28 for i in range(3)]  # Ray's node ids are 28 bytes in hex


class FailingRanges(RangePlayer):
    """Its first ``fails`` ranges end at once with a worker's death and no
    game; the rest are played."""

    fails = 0

    def play(self, first, count, seats=None, wait=None):
        if self.fails:
            self.fails -= 1
            self.failure = "worker 0 killed by signal 9"
            return None if wait is None else ([], False, self.failure, 0)
        self.failure = None
        return super().play(first, count, seats, wait)

    def next_games(self, wait=0.0):
        finished, running, _, evaluations = super().next_games(wait)
        return finished, running, getattr(self, "failure", None), evaluations

    take = next_games


@pytest.fixture
def players(monkeypatch, small_config):
    """Three stand-in actors, one on each of NODES, networks loaded; an
    unanswered call counts as a hung actor's after 0.05 s."""
    monkeypatch.setattr(cluster, "WAIT_SECONDS", 0.0, raising=False)
    monkeypatch.setattr(cluster, "HUNG_SECONDS", 0.05, raising=False)
    monkeypatch.setattr(cluster, "free_nodes", lambda ray: [NodeSlot(node, 1) for node in NODES])
    monkeypatch.setattr(cluster, "GamePlayer", FailingRanges)
    fake = FakeRay(NODES)
    made = ClusterPlayers(fake, SELFPLAY, small_config, HostSettings(parallel=2))
    made.load([default_network(small_config.rep)])
    return fake, made


def test_a_hung_actor_holds_up_no_other_and_its_node_gets_a_new_actor(players):
    fake, players = players
    hung = fake.handles[0]
    hung.hung = True
    games = []
    account = players.play(range(24), games.append)
    assert sorted(g.number for g in games) == list(range(24))
    assert fake.violations == []  # never blocked on it, never called it again
    assert hung.calls[-1] == "play" and hung.killed
    assert account.replayed > 0 and len(account.recoveries) == 1 and "no answer within" in account.recoveries[0]
    replacement = [a for a in players.actors if a.node_id == NODES[0]]
    assert replacement and replacement[0].handle is not hung


@pytest.mark.parametrize(
    "fails, given_up",
    [
        ((1, 0, 0), []),  # a worker died once: its games again, the node plays on
        ((99, 0, 0), [0]),  # a node that keeps failing is given up, the others finish
        ((1, 1, 1), []),  # every node fails once at the same time
    ],
    ids=["once", "always", "all-once"],
)
def test_games_of_a_failed_range_are_played_again(players, fails, given_up):
    fake, players = players
    for handle, count in zip(fake.handles, fails):
        handle._instance.fails = count
    games = []
    account = players.play(range(24), games.append)
    assert sorted(g.number for g in games) == list(range(24))
    lost = [
        re.search(r": (\d+) game\(s\) played again \(worker 0 killed by signal 9\)$", line)
        for line in account.recoveries
    ]
    assert len(list(filter(None, lost))) == sum(min(n, cluster.ATTEMPTS) for n in fails)
    assert account.replayed == sum(int(found.group(1)) for found in lost if found) > 0
    assert [line.split(":")[0] for line in account.recoveries if "given up" in line] == [
        f"node {NODES[i][:12]}" for i in given_up
    ]
    assert {a.node_id for a in players.actors} == set(NODES) - {NODES[i] for i in given_up}


def test_a_run_whose_every_node_keeps_failing_ends_in_one_line(players):
    fake, players = players
    for handle in fake.handles:
        handle._instance.fails = 99
    with pytest.raises(ClusterError, match=r"^every node of the Ray cluster was lost; .*given up"):
        players.play(range(24), lambda game: None)
