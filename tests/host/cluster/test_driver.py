"""The cluster driver's bookkeeping against a stand-in for Ray (fake_ray):
hung actors, failed ranges and dead actors, and the account a killed driver
leaves, without starting a cluster."""

import json
import re

import pytest

pytest.importorskip("ray", reason="Ray is not installed (the ray extra)")

from fake_ray import FakeRay, RangePlayer

from polycorn_train.cluster import driver as cluster
from polycorn_train.cluster import runs
from polycorn_train.cluster.driver import ClusterError, ClusterPlayers, NodeSlot
from polycorn_train.data.dataset import read_dataset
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


class FailingRecords(FailingRanges):
    """FailingRanges whose games are all one real record of a 7 x 7 game."""

    record = (
        [(0, 0), (1, 6), (2, 48), (3, 42), (3, 35)],
        [[(0, 0.75), (8, 0.25)], [(6, 1.0)], [(48, 0.5), (40, 0.5)], [(42, 0.125), (43, 0.875)], [(35, 1.0)]],
        [0.5, 0.0, 0.5, 0.0],
    )

    def next_games(self, wait=0.0):
        finished, running, failure, evaluations = super().next_games(wait)
        return [(n, v, s, e, self.record) for n, v, s, e, _ in finished], running, failure, evaluations


@pytest.fixture
def stand_ins(monkeypatch):
    """Stand-ins for the actors (``actor_class``) on one node of NODES
    each; an unanswered call counts as a hung actor's after 0.05 s."""
    monkeypatch.setattr(cluster, "WAIT_SECONDS", 0.0, raising=False)
    monkeypatch.setattr(cluster, "HUNG_SECONDS", 0.05, raising=False)
    monkeypatch.setattr(cluster, "free_nodes", lambda ray: [NodeSlot(node, 1) for node in NODES])

    def use(actor_class):
        monkeypatch.setattr(cluster, "GamePlayer", actor_class)

    return use


@pytest.fixture
def players(stand_ins, small_config):
    """Three FailingRanges actors, networks loaded."""
    stand_ins(FailingRanges)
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


class DriverKilled(BaseException):
    """Ends the driver as a kill would: no final manifest, no account."""


def test_a_killed_driver_leaves_an_account_of_what_it_claimed_and_lost(stand_ins, monkeypatch, small_config, tmp_path):
    """Killed once two games are written, with a range of each node handed
    out and the first node's range failed: the resume's earlier_runs says
    that 12 games were claimed, 2 delivered, 10 lost and 4 replayed, and the
    resume plays exactly the other 22."""
    out = tmp_path / "data"
    failed_once = []

    class FirstFailsOnce(FailingRecords):
        def __init__(self, *args):
            super().__init__(*args)
            self.fails = 0 if failed_once else 1
            failed_once.append(self)

    stand_ins(FirstFailsOnce)
    monkeypatch.setattr(runs, "connect", lambda address: FakeRay(NODES))
    common = dict(host=HostSettings(parallel=2), games_per_shard=1, progress=False)

    def killed_after_two(game):
        if len(json.loads((out / "manifest.json").read_text())["shards"]) == 2:
            raise DriverKilled

    with pytest.raises(DriverKilled):
        runs.run_selfplay_cluster("fake", small_config, 24, out, on_game=killed_after_two, **common)
    rest = []
    outcome = runs.run_selfplay_cluster("fake", small_config, 24, out, resume=True, on_game=rest.append, **common)
    manifest, arrays = read_dataset(out)
    [killed] = manifest["earlier_runs"]
    recovery = f"node {NODES[0][:12]}: 4 game(s) played again (worker 0 killed by signal 9)"
    assert killed == {
        "games": 2,
        "claimed_games": 12,
        "abandoned_games": 0,
        "lost_games": 10,
        "failures": [],
        "replayed_games": 4,
        "recoveries": [recovery],
    }
    assert sorted(g.number for g in rest) == [n for n in range(24) if n not in (4, 5)]
    assert outcome.run.ok and manifest["complete"] and sorted(arrays["game"][::5]) == list(range(24))
    assert (manifest["claimed_games"], manifest["lost_games"]) == (22, 0)
    assert not (out / "claims.json").exists()
