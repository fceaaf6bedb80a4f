"""``polycorn selfplay --resume DIR``: an interrupted run continued to the
data set an uninterrupted run gives, and the resumes that are refused."""

import json

import numpy as np
import pytest
from host_processes import assert_no_process_left, kill_when, run_command, start_command

from polycorn_train.cli.commands import main
from polycorn_train.data.dataset import read_dataset

GAMES = 12
SETTINGS = ("--workers", "2", "--sims", "2", "--dim", "6", "--threads", "1", "--games-per-shard", "2", "--no-progress")


def assert_whole_games(manifest, arrays, dim):
    """GAMES games numbered 0 .. GAMES - 1, each a run of rows from the empty
    board on, one square more at every row, as the shards and the manifest
    count them."""
    assert manifest["complete"] is True and manifest["games"] == manifest["requested_games"] == GAMES
    assert manifest["positions"] == len(arrays["game"]) == sum(s["positions"] for s in manifest["shards"])
    assert sum(s["games"] for s in manifest["shards"]) == GAMES
    games = arrays["game"]
    starts = np.flatnonzero(np.diff(games, prepend=-1))
    # Each game's rows together, every number once (in the order the games arrived).
    assert sorted(games[starts].tolist()) == list(range(GAMES))
    lengths = np.diff(np.append(starts, len(games)))
    laid = arrays["planes"][:, :4].sum(axis=(1, 2, 3))
    assert laid.tolist() == [i for n in lengths for i in range(n)]
    assert all(len(np.unique(arrays["tile"][games == g])) == n for g, n in zip(games[starts], lengths))
    assert arrays["planes"].shape[1:] == (5, dim, dim)


# Eight simulations a tile, and the engine with one game in flight per
# worker, so that games finish one by one and slowly enough (about 2 s for
# the run) for the kill to fall in the middle of the run even on busy cores;
# at 2 simulations the whole run took 0.7 s and the kill often came too late.
@pytest.mark.parametrize(
    "path", [("--per-game", "--sims", "8"), ("--parallel", "1", "--sims", "8")], ids=["per-game", "engine"]
)
def test_an_interrupted_run_resumed_gives_the_data_set_of_an_uninterrupted_one(tmp_path, tiny_checkpoint, path):
    whole, resumed = tmp_path / "whole", tmp_path / "resumed"
    code, stdout, stderr = run_command(
        ["selfplay", "--games", str(GAMES), "--out", str(whole), "--model", tiny_checkpoint, *SETTINGS, *path]
    )
    assert code == 0, stderr

    parent = start_command(
        ["selfplay", "--games", str(GAMES), "--out", str(resumed), "--model", tiny_checkpoint, *SETTINGS, *path]
    )
    # Killed with a game of each worker in flight, once the data set knows of them.
    kill_when(parent, lambda: in_flight(resumed) >= 2, "no shard was written, or no game was in flight")
    assert_no_process_left(parent.pid)
    before, _ = read_dataset(resumed)
    assert 0 < before["games"] < GAMES
    # What a kill in the middle of a write leaves behind.
    (resumed / f".shard_{len(before['shards']):05d}.npz.tmp").write_bytes(b"PK\x03\x04 half a shard")

    code, stdout, stderr = run_command(["selfplay", "--resume", str(resumed), "--workers", "1", *path])
    assert code == 0, stderr
    assert stdout.startswith(f"selfplay finished {GAMES - before['games']} more games (0 abandoned): ")
    assert f"(now {GAMES} of {GAMES} games)" in stdout

    manifests = {}
    for directory in (whole, resumed):
        manifest, arrays = read_dataset(directory)
        assert_whole_games(manifest, arrays, dim=6)
        assert sorted(p.name for p in directory.iterdir()) == sorted(
            ["manifest.json"] + [s["file"] for s in manifest["shards"]]
        )
        manifests[directory] = manifest
    assert manifests[resumed]["settings"] == manifests[whole]["settings"]
    # The killed run lost the games it had claimed and not delivered.
    [killed] = manifests[resumed]["earlier_runs"]
    lost = killed.pop("lost_games")
    assert killed == {
        "games": before["games"],
        "claimed_games": before["games"] + lost,
        "abandoned_games": 0,
        "failures": [],
        "replayed_games": 0,
        "recoveries": [],
    }
    assert lost >= 1
    resumed_run = manifests[resumed]
    assert (resumed_run["claimed_games"], resumed_run["lost_games"], resumed_run["failures"]) == (
        GAMES - before["games"],
        0,
        [],
    )


def in_flight(directory):
    """Games the running self-play run in ``directory`` has claimed beyond
    those its manifest holds; 0 before its first shard."""
    try:
        claims = json.loads((directory / "claims.json").read_text())
        games = json.loads((directory / "manifest.json").read_text())["games"]
    except FileNotFoundError:
        return 0
    return sum(count for _, count in claims["claimed"]) - games


def keep_only(source, target, numbers):
    """What a run killed after games ``numbers`` were written (in that
    order, out of the order of their numbers) leaves: a copy of the data set
    in ``source`` with those games in one shard."""
    manifest, arrays = read_dataset(source)
    rows = np.concatenate([np.flatnonzero(arrays["game"] == g) for g in numbers])
    target.mkdir()
    np.savez_compressed(target / "shard_00000.npz", **{name: column[rows] for name, column in arrays.items()})
    manifest.update(games=len(numbers), positions=len(rows), complete=False)
    manifest["shards"] = [{"file": "shard_00000.npz", "games": len(numbers), "positions": len(rows)}]
    (target / "manifest.json").write_text(json.dumps(manifest))


@pytest.mark.parametrize(
    "path, seeded",
    [(("--seed", "7", "--parallel", "2"), True), (("--per-game",), False)],
    ids=["engine, seeded", "per game"],
)
def test_a_resume_plays_exactly_the_game_numbers_missing(tmp_path, tiny_checkpoint, path, seeded):
    """Resumed without its --seed, a seeded run plays the very games it
    lacks; on either path every number is in the data set once."""
    whole, resumed = tmp_path / "whole", tmp_path / "resumed"
    args = ["--games", "6", "--model", tiny_checkpoint, *SETTINGS]
    code, _, stderr = run_command(["selfplay", "--out", str(whole), *args, *path])
    assert code == 0, stderr
    keep_only(whole, resumed, [4, 1, 5])

    code, stdout, stderr = run_command(["selfplay", "--resume", str(resumed), "--workers", "3", *path[2:]])
    assert code == 0, stderr
    assert stdout.startswith("selfplay finished 3 more games (0 abandoned): ")
    (manifest, arrays), (_, expected) = read_dataset(resumed), read_dataset(whole)
    assert (manifest["games"], manifest["complete"]) == (6, True)
    games = arrays["game"]
    order = games[np.flatnonzero(np.diff(games, prepend=-1))].tolist()
    assert order[:3] == [4, 1, 5] and sorted(order) == list(range(6))
    if seeded:
        for g in range(6):
            for name in ("planes", "policy", "value", "tile"):
                assert np.array_equal(arrays[name][games == g], expected[name][expected["game"] == g]), (g, name)


@pytest.mark.parametrize(
    "extra, message",
    [
        (
            ["--sims", "3", "--dim", "6", "--model", "default"],
            "{dir} was made with other settings: --sims 2 (asked 3), --model {model} (asked default)",
        ),
        (["--games", "13"], "{dir} was made with other settings: --games 12 (asked 13)"),
        # Made before the playout cap: every tile searched in full.
        (
            ["--full-search-share", "0.5", "--cheap-sims", "3"],
            "{dir} was made with other settings: --full-search-share 1.0 (asked 0.5), --cheap-sims None (asked 3)",
        ),
        (["--out", "{dir}/elsewhere"], "{dir} was made with other settings: --out {dir} (asked {dir}/elsewhere)"),
    ],
)
def test_a_resume_with_other_settings_is_refused_naming_them(tmp_path, tiny_checkpoint, capsys, extra, message):
    directory = tmp_path / "data"
    directory.mkdir()
    manifest = {
        "format": "polycorn-selfplay/1",
        "settings": {
            "dim": 6,
            "rep": 1,
            "sims_per_move": 2,
            "sample_moves": 30,
            "c_base": 19652.0,
            "c_init": 1.25,
            "dirichlet_alpha": 0.3,
            "exploration_fraction": 0.25,
            "model": tiny_checkpoint,
            "workers": 2,
        },
        "requested_games": GAMES,
        "games": 0,
        "positions": 0,
        "complete": False,
        "shards": [],
    }
    text = json.dumps(manifest)
    (directory / "manifest.json").write_text(text)
    args = [a.format(dir=directory) for a in extra]
    assert main(["selfplay", "--resume", str(directory), *args]) == 1
    err = capsys.readouterr().err
    assert err == f"polycorn: error: {message.format(dir=directory, model=tiny_checkpoint)}\n"
    assert sorted(p.name for p in directory.iterdir()) == ["manifest.json"]
    assert (directory / "manifest.json").read_text() == text
