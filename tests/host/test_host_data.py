import io
import json
import sys

import numpy as np
import polycorn_self_play as module
import pytest

from polycorn_train.config import GameConfig
from polycorn_train.data import DatasetExists, ShardWriter, read_dataset, read_manifest, record_arrays
from polycorn_train.network import default_network

# Three players have laid a square each on a 7 x 7 board; player 3 is to move.
HAND_RECORD = (
    [(0, 0), (1, 6), (2, 48), (3, 42), (3, 35)],
    [
        [(0, 0.75), (8, 0.25)],
        [(6, 1.0)],
        [(48, 0.5), (40, 0.5)],
        [(42, 0.125), (43, 0.875)],
        [(35, 1.0)],
    ],
    [0.0, 0.5, 0.0, 0.5],
)


@pytest.mark.parametrize("rep", [1, 2])
def test_hand_made_record_gives_the_positions_it_describes(rep, assert_replays):
    history, policies, payoff = HAND_RECORD
    arrays = record_arrays(history, policies, payoff, 7, rep)
    assert arrays["planes"].shape == ((5, 5, 7, 7) if rep == 1 else (5, 7, 7, 5))
    assert_replays(arrays, history, policies, payoff, 7, rep)
    # Player 3 to move at the last position: its own square is channel 0,
    # player 0's (the next in seat order) channel 1, player 2's channel 3.
    last = arrays["planes"][4] if rep == 1 else arrays["planes"][4].transpose(2, 0, 1)
    assert last[0, 6, 0] and last[1, 0, 0] and last[2, 0, 6] and last[3, 6, 6]
    assert arrays["value"][4].tolist() == [0.5, 0.0, 0.5, 0.0]


@pytest.mark.parametrize("rep", [1, 2])
def test_every_rebuilt_position_is_one_the_module_sent(rep, local_host, results, tiny):
    """The rebuilt planes of a real game equal the module's own encodings:
    every position of the game was evaluated once, as root or as leaf."""
    config = GameConfig(dim=8, rep=rep, sims_per_move=6, sample_moves=10)
    host = local_host(default_network(rep=rep, arch=tiny))
    saved, sys.stdout = sys.stdout, io.StringIO()
    try:
        assert module.play_training_game(1, config, results, host, host) == 0
    finally:
        sys.stdout = saved
    [(worker_id, (history, policies, payoff))] = results.items
    arrays = record_arrays(history, policies, payoff, config.dim, rep)
    sent = {planes.tobytes() for planes in host.requests}
    assert len(history) > 20
    assert all(arrays["planes"][i].tobytes() in sent for i in range(len(history)))
    np.testing.assert_allclose(arrays["policy"].sum(axis=1), 1.0, rtol=1e-5)


@pytest.mark.parametrize(
    "history, policies, payoff, message",
    [
        ([(0, 1)], [], [1, 0, 0, 0], "policy entries"),
        ([(0, 49)], [[(49, 1.0)]], [1, 0, 0, 0], "outside"),
        ([(0, 1)], [[(49, 1.0)]], [1, 0, 0, 0], "outside"),
        ([(0, 1), (0, 1)], [[(1, 1.0)], [(1, 1.0)]], [1, 0, 0, 0], "twice"),
        ([(4, 1)], [[(1, 1.0)]], [1, 0, 0, 0], "player"),
        ([(0, 1)], [[(1, 1.0)]], [1, 0], "payoff"),
    ],
)
def test_inconsistent_records_are_refused(history, policies, payoff, message):
    with pytest.raises(ValueError, match=message):
        record_arrays(history, policies, payoff, 7, 1)


def settings(rep=1):
    return {"dim": 7, "rep": rep, "sims_per_move": 4}


@pytest.mark.parametrize("rep", [1, 2])
def test_shards_read_back_exactly_what_was_written(tmp_path, rep):
    history, policies, payoff = HAND_RECORD
    shorter = (history[:3], policies[:3], [1.0, 0.0, 0.0, 0.0])
    writer = ShardWriter(tmp_path, settings(rep), games_per_shard=2)
    for record in (HAND_RECORD, shorter, HAND_RECORD):
        writer.add(*record)
    writer.close()

    manifest, arrays = read_dataset(tmp_path)
    expected = [record_arrays(*record, 7, rep) for record in (HAND_RECORD, shorter, HAND_RECORD)]
    for name in ("planes", "policy", "value", "player", "tile"):
        want = np.concatenate([e[name] for e in expected])
        assert arrays[name].dtype == want.dtype
        np.testing.assert_array_equal(arrays[name], want)
    assert arrays["game"].tolist() == [0] * 5 + [1] * 3 + [2] * 5
    assert manifest["games"] == 3 and manifest["positions"] == 13 and manifest["complete"]
    assert [(s["file"], s["games"], s["positions"]) for s in manifest["shards"]] == [
        ("shard_00000.npz", 2, 8),
        ("shard_00001.npz", 1, 5),
    ]
    assert manifest["settings"] == settings(rep)
    assert manifest["module_version"] == "0.1.0"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["manifest.json", "shard_00000.npz", "shard_00001.npz"]


def test_manifest_is_current_after_every_shard(tmp_path):
    writer = ShardWriter(tmp_path, settings(), games_per_shard=1)
    writer.add(*HAND_RECORD)
    manifest = read_manifest(tmp_path)
    assert (manifest["games"], manifest["positions"], manifest["complete"]) == (1, 5, False)
    writer.note_abandoned()
    writer.close(complete=False)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert (manifest["games"], manifest["abandoned_games"], manifest["complete"]) == (1, 1, False)


def test_a_directory_holding_a_data_set_is_not_overwritten(tmp_path):
    ShardWriter(tmp_path, settings()).close()
    with pytest.raises(DatasetExists):
        ShardWriter(tmp_path, settings())
    manifest, arrays = read_dataset(tmp_path)
    assert manifest["games"] == 0 and arrays["planes"].shape == (0, 5, 7, 7)
