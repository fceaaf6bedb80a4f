"""Shared pieces of the host package's tests: a tiny network checkpoint, a
small game configuration, an in-process stand-in for the inference service,
and an independent, cell-by-cell replay of a record."""

import numpy as np
import pytest
import torch
from fake_host import ResultQueue

from polycorn_train.common.config import GameConfig
from polycorn_train.net.network import Architecture, default_network, save_checkpoint

# Keep the test process's own forward passes on one core, like CI's.
torch.set_num_threads(1)

TINY = Architecture(channels=8, blocks=1, value_hidden=16)


@pytest.fixture(scope="session")
def tiny():
    """The architecture of the tiny network the tests play with."""
    return TINY


@pytest.fixture(scope="session")
def tiny_checkpoint(tmp_path_factory):
    path = tmp_path_factory.mktemp("nets") / "tiny.pt"
    save_checkpoint(default_network(arch=TINY), path)
    return str(path)


@pytest.fixture
def small_config():
    return GameConfig(dim=7, rep=1, sims_per_move=4, sample_moves=8)


class LocalHost:
    """Answers the module's requests at once with a network in this process
    and keeps every position it was asked about, as a boolean array."""

    def __init__(self, net):
        self.net = net.eval()
        self.requests = []
        self._reply = None

    def put(self, request):
        _, planes = request
        x = torch.tensor(planes, dtype=torch.uint8)
        self.requests.append(x.numpy().astype(bool))
        with torch.inference_mode():
            policy, value = self.net(x[None])
        self._reply = (policy[0].tolist(), value[0].tolist())

    def recv(self):
        return self._reply


@pytest.fixture
def local_host():
    return LocalHost


@pytest.fixture
def results():
    return ResultQueue()


def replay_position(history, policy_entry, i, dim, rep):
    """The encoding of position i of a game, built square by square: channel
    (owner - p) mod 4 for every square laid before entry i, channel 4 for the
    tiles of the policy entry."""
    p = history[i][0]
    planes = np.zeros((5, dim, dim), dtype=bool)
    for owner, tile in history[:i]:
        planes[(owner - p) % 4, tile // dim, tile % dim] = True
    for tile, _ in policy_entry:
        planes[4, tile // dim, tile % dim] = True
    return planes if rep == 1 else planes.transpose(1, 2, 0)


@pytest.fixture
def replay():
    return replay_position


def assert_arrays_replay(arrays, history, policies, payoff, dim, rep):
    """The arrays of one game's positions are exactly what its record says."""
    n = len(history)
    assert len(arrays["tile"]) == n
    for i in range(n):
        np.testing.assert_array_equal(arrays["planes"][i], replay_position(history, policies[i], i, dim, rep))
        expected = np.zeros(dim * dim, dtype=np.float32)
        for tile, fraction in policies[i]:
            expected[tile] = fraction
        np.testing.assert_array_equal(arrays["policy"][i], expected)
        p = history[i][0]
        assert arrays["value"][i].tolist() == [np.float32(payoff[(p + k) % 4]) for k in range(4)]
        assert (arrays["player"][i], arrays["tile"][i]) == tuple(history[i])


@pytest.fixture
def assert_replays():
    return assert_arrays_replay


@pytest.fixture
def refused(capsys):
    """Runs the command in this process and returns its exit code and its
    error, which must be one line of the command's error format and all it
    printed."""
    from polycorn_train.cli.commands import main

    def run(argv):
        code = main([str(a) for a in argv])
        out, err = capsys.readouterr()
        assert out == ""
        lines = err.splitlines()
        assert len(lines) == 1 and lines[0].startswith("polycorn: error: "), err
        return code, lines[0]

    return run


def write_dataset(out, dim, rep=1, games=4, games_per_shard=2, arch=TINY):
    """A data set of real self-play games of the tiny network, played in
    this process (the module's board pictures silenced)."""
    import io
    import sys

    import polycorn_self_play as module

    from polycorn_train.data.dataset import ShardWriter

    config = GameConfig(dim=dim, rep=rep, sims_per_move=3, sample_moves=dim * 2)
    host = LocalHost(default_network(rep=rep, arch=arch))
    results = ResultQueue()
    saved, sys.stdout = sys.stdout, io.StringIO()
    try:
        for game in range(games):
            assert module.play_training_game(game, config, results, host, host) == 0
    finally:
        sys.stdout = saved
    writer = ShardWriter(out, config.as_dict(), games_per_shard=games_per_shard)
    for _, record in results.items:
        writer.add(*record)
    writer.close()
    return str(out)


@pytest.fixture(scope="session")
def dataset(tmp_path_factory):
    """write_dataset(dim, rep=1, games=4, games_per_shard=2) -> path: data sets
    made once per session and shared, so tests must not change them."""
    made = {}

    def make(dim, rep=1, games=4, games_per_shard=2):
        key = (dim, rep, games, games_per_shard)
        if key not in made:
            made[key] = write_dataset(tmp_path_factory.mktemp("data"), dim, rep, games, games_per_shard)
        return made[key]

    return make


# The host's ways of playing: settings of HostSettings and the command line
# options that choose them.
HOST_PATHS = {
    "per-game": ({"per_game": True}, ["--per-game"]),
    "engine": ({}, []),
    "engine-server": ({"inference": "server"}, ["--inference", "server"]),
}


@pytest.fixture(params=list(HOST_PATHS))
def host_path(request):
    """(HostSettings keywords, command line options) of each way of playing."""
    return HOST_PATHS[request.param]
