import io
import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import polycorn_self_play as module
import pytest

from polycorn_train.common.config import GameConfig
from polycorn_train.data.dataset import (
    DatasetExists,
    DatasetInUse,
    ResumeRefused,
    ShardWriter,
    read_dataset,
    read_manifest,
    record_arrays,
)
from polycorn_train.net.network import default_network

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

# The version the project declares, in its one place.
PROJECT_VERSION = re.search(
    r'^version = "([^"]+)"', (pathlib.Path(__file__).parents[3] / "pyproject.toml").read_text(), re.M
).group(1)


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
    assert manifest["module_version"] == PROJECT_VERSION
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


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_a_shard_is_written_once_its_oldest_game_has_waited_the_flush_interval(tmp_path):
    clock = Clock()
    writer = ShardWriter(tmp_path, settings(), games_per_shard=64, flush_seconds=60, clock=clock)
    writer.add(*HAND_RECORD)
    clock.now = 59.0
    writer.add(*HAND_RECORD)
    writer.flush_if_due()
    assert not (tmp_path / "manifest.json").exists()
    clock.now = 60.0
    writer.flush_if_due()
    assert [(s["games"], s["positions"]) for s in read_manifest(tmp_path)["shards"]] == [(2, 10)]
    # The next interval starts with the next game, not with the last shard.
    clock.now = 200.0
    writer.flush_if_due()
    writer.add(*HAND_RECORD)
    assert len(read_manifest(tmp_path)["shards"]) == 1


@pytest.mark.parametrize(
    "requested, added, failures, ended_well, complete",
    [
        (2, 2, [], True, True),
        (3, 2, [], True, False),  # games lost or abandoned
        (2, 2, ["worker 1 killed by signal 9 (SIGKILL)"], True, False),
        (2, 2, [], False, False),  # interrupted
        (None, 1, [], True, True),  # as many as were added
    ],
)
def test_complete_means_every_game_asked_for_is_in_and_nothing_failed(
    tmp_path, requested, added, failures, ended_well, complete
):
    writer = ShardWriter(tmp_path, settings(), requested_games=requested)
    for _ in range(added):
        writer.add(*HAND_RECORD)
    writer.note_run(abandoned=0, lost=0, failures=failures)
    writer.close(complete=ended_well)
    manifest = read_manifest(tmp_path)
    assert manifest["complete"] is complete
    assert (manifest["requested_games"], manifest["games"], manifest["failures"]) == (requested, added, failures)


def interrupted_data_set(directory, games=3):
    """A data set of ``games`` one-game shards out of 5 asked for, as a run
    leaves it when killed."""
    writer = ShardWriter(directory, settings(), games_per_shard=1, requested_games=5)
    for _ in range(games):
        writer.add(*HAND_RECORD)
    writer.note_run(
        abandoned=1, lost=2, failures=["inference server died (signal 9)"], replayed=4, recoveries=["node a lost"]
    )
    writer._write_manifest()
    writer.release()  # the run was killed: the system let go of its lock
    return writer


def test_resume_cleans_up_after_a_kill_and_takes_in_a_shard_written_whole(tmp_path):
    interrupted_data_set(tmp_path)
    # Killed after the third shard was renamed, before its manifest was.
    manifest = read_manifest(tmp_path)
    manifest["shards"].pop()
    manifest.update(games=2, positions=10)
    (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    (tmp_path / ".shard_00003.npz.tmp").write_bytes(b"half")

    writer = ShardWriter.resume(tmp_path, games_per_shard=1)
    assert (writer.games, writer.requested_games, writer.resumed) == (3, 5, True)
    writer.add(*HAND_RECORD)
    writer.add(*HAND_RECORD)
    writer.close()
    manifest, arrays = read_dataset(tmp_path)
    assert (manifest["games"], manifest["positions"], manifest["complete"]) == (5, 25, True)
    assert arrays["game"].tolist() == [g for g in range(5) for _ in range(5)]
    # Every run's whole account, the cluster's replays included.
    assert manifest["earlier_runs"] == [
        {
            "games": 3,
            "claimed_games": 3,
            "abandoned_games": 1,
            "lost_games": 2,
            "failures": ["inference server died (signal 9)"],
            "replayed_games": 4,
            "recoveries": ["node a lost"],
        }
    ]
    assert (manifest["abandoned_games"], manifest["lost_games"], manifest["failures"]) == (0, 0, [])
    assert (manifest["replayed_games"], manifest["recoveries"]) == (0, [])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["manifest.json"] + [f"shard_{i:05d}.npz" for i in range(5)]


def _claims_left(claims: str | None):
    """Edits the claims file a killed run left: gone, half written by a
    hand, or that of an earlier run."""

    def edit(path):
        if claims is None:
            path.unlink()
        elif claims == "earlier":
            path.write_text(path.read_text().replace('"run": 0', '"run": -1'))
        else:
            path.write_text(claims)

    return edit


@pytest.mark.parametrize(
    "edit, claimed, lost, replayed",
    [
        (lambda path: None, 4, 2, 1),  # what the kill left: the claims and the account noted with them
        (_claims_left(None), 3, 1, 0),  # none: the last manifest's account
        (_claims_left("{"), 3, 1, 0),
        (_claims_left("earlier"), 3, 1, 0),  # of a run the manifest has accounted for already
    ],
    ids=["left", "none", "unreadable", "earlier"],
)
def test_a_killed_run_is_accounted_for_by_the_claims_it_left(tmp_path, edit, claimed, lost, replayed):
    writer = ShardWriter(tmp_path, settings(), games_per_shard=1, requested_games=5)
    writer.note_claims(range(3))
    writer.add(*HAND_RECORD)
    writer.add(*HAND_RECORD)  # games 0 and 1 delivered, 2 in flight
    writer.note_claims([3])  # after the last manifest
    writer.note_run(0, 0, [], replayed=1, recoveries=["node a lost"])
    writer.note_claims(range(4))  # the same claims: written again for the account
    writer.release()  # killed
    edit(tmp_path / "claims.json")

    writer = ShardWriter.resume(tmp_path, games_per_shard=1)
    [killed] = writer.manifest["earlier_runs"]
    assert (killed["games"], killed["claimed_games"], killed["lost_games"]) == (2, claimed, lost)
    assert (killed["replayed_games"], killed["recoveries"]) == (replayed, ["node a lost"] * replayed)
    assert not (tmp_path / "claims.json").exists()
    assert writer.missing_numbers() == [2, 3, 4]


def _complete(directory):
    writer = interrupted_data_set(directory, games=5)
    writer.note_run(0, 0, [])
    writer.close()


def _without_total(directory):
    ShardWriter(directory, settings()).close(complete=False)


def _stray_shard(directory):
    interrupted_data_set(directory)
    (directory / "shard_00007.npz").write_bytes(b"not ours")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: None, "{d} holds no data set to resume (no manifest.json)"),
        (_complete, "{d} is complete: it holds all 5 games asked for"),
        (_without_total, "cannot resume {d}: its manifest does not say how many games were asked for"),
        (_stray_shard, "cannot resume {d}: shard_00007.npz is not in the manifest; move it away first"),
    ],
)
def test_a_directory_that_cannot_be_resumed_is_left_as_it_is(tmp_path, make, message):
    make(tmp_path)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with pytest.raises(ResumeRefused) as refused:
        ShardWriter.resume(tmp_path)
    assert str(refused.value) == message.format(d=tmp_path)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.fixture
def read_only_dir(tmp_path):
    """A directory nobody may write to: root is stopped only by the
    immutable attribute, others by the permissions."""
    directory = tmp_path / "read-only"
    directory.mkdir()
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(directory)], capture_output=True).returncode != 0:
            pytest.skip("chattr +i is not available here, and root writes anywhere else")
        yield directory
        subprocess.run(["chattr", "-i", str(directory)], check=True)
    else:
        directory.chmod(0o555)
        yield directory
        directory.chmod(0o755)


@pytest.mark.parametrize(
    "out, message",
    [
        ("{d}", "cannot write to {d}: {error}"),
        ("{d}/new/data", "cannot create {d}/new/data: {error}"),
    ],
)
def test_a_read_only_out_is_refused_before_any_game_is_played(read_only_dir, capsys, out, message):
    from polycorn_train.cli.commands import main

    out = out.format(d=read_only_dir)
    # A run that would take hours: refused at once, without a network loaded.
    assert main(["selfplay", "--games", "100000", "--out", out, "--no-progress"]) == 1
    error = "Operation not permitted" if os.geteuid() == 0 else "Permission denied"
    assert capsys.readouterr().err == f"polycorn: error: {message.format(d=read_only_dir, error=error)}\n"
    assert list(read_only_dir.iterdir()) == []


# ----- every game under its own number, exactly once -------------------------


def games_in_order(arrays) -> list:
    """The game numbers of a data set in the order they were stored, each
    game's rows together."""
    games = arrays["game"]
    return games[np.flatnonzero(np.diff(games, prepend=-1))].tolist()


def test_games_keep_their_own_numbers_and_a_resume_plays_the_missing_ones(tmp_path):
    writer = ShardWriter(tmp_path, settings(), games_per_shard=2, requested_games=6)
    for number in (4, 1, 5):  # as they finished, out of order; then the run was killed
        writer.add(*HAND_RECORD, number=number)
    writer.release()

    resumed = ShardWriter.resume(tmp_path, games_per_shard=2)
    assert (resumed.games, resumed.missing_numbers()) == (2, [0, 2, 3, 5])  # game 5 was never written
    assert resumed.add(*HAND_RECORD, number=1) == 0  # a game that arrives twice is kept once
    for number in (3, 0):
        resumed.add(*HAND_RECORD, number=number)
    resumed.close()
    assert read_manifest(tmp_path)["complete"] is False  # 2 and 5 are still missing

    last = ShardWriter.resume(tmp_path, games_per_shard=2)
    assert last.missing_numbers() == [2, 5]
    for number in (5, 2):
        last.add(*HAND_RECORD, number=number)
    last.close()
    manifest, arrays = read_dataset(tmp_path)
    assert (manifest["games"], manifest["complete"]) == (6, True)
    assert games_in_order(arrays) == [4, 1, 3, 0, 5, 2]
    assert np.bincount(arrays["game"]).tolist() == [5] * 6


@pytest.mark.parametrize(
    "unlisted, adopted",
    [([5, 2], True), ([1, 3], False)],  # game 1 is in the data set already
    ids=["numbers out of order", "a number held twice"],
)
def test_a_shard_written_before_a_kill_is_taken_in_by_its_numbers(tmp_path, unlisted, adopted):
    data, elsewhere = tmp_path / "data", tmp_path / "elsewhere"
    for directory, numbers in ((data, (0, 1)), (elsewhere, unlisted)):
        writer = ShardWriter(directory, settings(), games_per_shard=2, requested_games=6)
        for number in numbers:
            writer.add(*HAND_RECORD, number=number)
        writer.release()
    # Renamed into place just before a kill, before the manifest listed it.
    os.replace(elsewhere / "shard_00000.npz", data / "shard_00001.npz")
    tmp_path = data
    if not adopted:
        with pytest.raises(ResumeRefused, match=r"shard_00001\.npz is not in the manifest"):
            ShardWriter.resume(tmp_path)
        return
    resumed = ShardWriter.resume(tmp_path)
    assert (resumed.games, resumed.missing_numbers()) == (4, [3, 4])


def test_a_game_outside_the_run_is_refused(tmp_path):
    writer = ShardWriter(tmp_path, settings(), requested_games=3)
    for number in (-1, 3):
        with pytest.raises(ValueError, match=f"game {number} is not one of the 3 games asked for"):
            writer.add(*HAND_RECORD, number=number)


# ----- one run at a time on a data set ----------------------------------------


@pytest.mark.parametrize("second", ["new", "resume"])
def test_a_second_run_on_a_data_set_in_use_is_refused_naming_the_holder(tmp_path, capsys, second):
    from polycorn_train.cli.commands import main

    whole_settings = {**GameConfig(dim=7, rep=1).as_dict(), "model": "default", "seed": None, "workers": 1}
    first = ShardWriter(tmp_path, whole_settings, games_per_shard=1, requested_games=3)
    if second == "resume":
        first.add(*HAND_RECORD)  # its manifest is on disk
    in_use = f"{tmp_path} is in use by another self-play run (process {os.getpid()})"
    with pytest.raises(DatasetInUse, match=f"^{re.escape(in_use)}$"):
        (ShardWriter.resume(tmp_path) if second == "resume" else ShardWriter(tmp_path, settings()))
    argv = ["--resume", str(tmp_path)] if second == "resume" else ["--games", "3", "--out", str(tmp_path)]
    assert main(["selfplay", *argv, "--no-progress"]) == 1
    assert capsys.readouterr().err == f"polycorn: error: {in_use}\n"

    first.close(complete=False)  # the first run ends: the data set is free again
    ShardWriter.resume(tmp_path).release()
