import json
import subprocess

import numpy as np
import pytest
from host_processes import small_selfplay

from polycorn_train.data.dataset import read_dataset
from polycorn_train.local.selfplay import run_selfplay
from polycorn_train.local.session import HostSettings


def test_selfplay_through_processes_writes_shards_that_replay_the_records(
    tmp_path, tiny_checkpoint, small_config, assert_replays, host_path
):
    records = []
    outcome = run_selfplay(
        small_config,
        games=5,
        out=tmp_path,
        model=tiny_checkpoint,
        host=HostSettings(workers=2, threads=1, **host_path[0]),
        games_per_shard=2,
        progress=False,
        on_record=lambda *record: records.append(record),
    )
    assert outcome.run.ok and outcome.run.games == 5 and len(records) == 5
    manifest, arrays = read_dataset(tmp_path)
    assert manifest["complete"] and manifest["games"] == 5
    assert [s["games"] for s in manifest["shards"]] == [2, 2, 1]
    assert manifest["positions"] == outcome.positions == sum(len(h) for h, _, _ in records)
    assert manifest["settings"]["model"] == tiny_checkpoint
    assert manifest["settings"]["sims_per_move"] == small_config.sims_per_move
    # Stored as they arrived, each under its own number.
    games = arrays["game"]
    arrived = games[np.flatnonzero(np.diff(games, prepend=-1))].tolist()
    assert sorted(arrived) == list(range(5))
    for game, (history, policies, payoff) in zip(arrived, records):
        rows = games == game
        assert_replays({k: v[rows] for k, v in arrays.items()}, history, policies, payoff, small_config.dim, 1)
    np.testing.assert_allclose(arrays["policy"].sum(axis=1), 1.0, rtol=1e-5)
    # Every position is that of a player to move with some legal tile.
    assert arrays["planes"][:, 4].any(axis=(1, 2)).all()
    assert outcome.run.server.evaluations == outcome.run.evaluations > 0


@pytest.mark.parametrize("show_boards", [False, True])
def test_cli_selfplay_prints_one_summary_line_and_boards_only_when_asked(tmp_path, tiny_checkpoint, show_boards):
    # The module prints its boards on the per-game path only.
    out = tmp_path / "data"
    command = small_selfplay(out, tiny_checkpoint, 2, 2)
    if show_boards:
        command += ["--show-boards", "--per-game"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1].startswith("selfplay finished 2 games (0 abandoned)")
    manifest = json.loads((out / "manifest.json").read_text())
    assert f"{manifest['positions']} positions in 1 shard in" in lines[-1]
    if show_boards:
        # One picture of the 7-row board per tile laid.
        assert len(lines) - 1 >= manifest["positions"] * 7
    else:
        assert len(lines) == 1
    assert "2/2" in done.stderr  # the progress bar


def test_cli_refuses_a_directory_with_a_data_set(tmp_path, tiny_checkpoint):
    (tmp_path / "manifest.json").write_text("{}")
    from polycorn_train.cli.commands import main

    assert main(["selfplay", "--games", "1", "--out", str(tmp_path), "--model", tiny_checkpoint]) == 1


@pytest.mark.parametrize("runtime", [True, False], ids=["onnxruntime", "no onnxruntime"])
def test_the_parent_settles_the_forward_path_once_for_every_engine_worker(
    tmp_path, tiny_checkpoint, small_config, monkeypatch, capfd, runtime
):
    import sys

    from polycorn_train.net import inference

    if not runtime:
        monkeypatch.setitem(sys.modules, "onnxruntime", None)
    settled = []

    def spy(*args, **kwargs):
        settled.append(inference.settle_path.__wrapped__(*args, **kwargs))
        return settled[-1]

    spy.__wrapped__ = inference.settle_path
    monkeypatch.setattr(inference, "settle_path", spy)
    host = HostSettings(workers=2, threads=1)
    outcome = run_selfplay(small_config, games=3, out=tmp_path, model=tiny_checkpoint, host=host, progress=False)
    assert outcome.run.ok and outcome.run.games == 3
    (path, graphs, note), err = settled[0], capfd.readouterr().err
    assert len(settled) == 1
    if runtime:
        assert (path, len(graphs), note, err) == ("onnx", 1, None, "")
    else:
        assert (path, graphs) == ("freeze", ())
        assert err == "polycorn: onnx is not available (onnxruntime is not installed); using freeze\n"
