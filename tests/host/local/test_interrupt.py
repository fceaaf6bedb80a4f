import json
import signal
import subprocess

import numpy as np
import pytest
from host_processes import processes_where, small_selfplay, stat_fields, wait_for

from polycorn_train.data.dataset import read_shard


def children_of(pid):
    return processes_where(lambda fields: int(fields[1]) == pid)


def alive(pid):
    try:
        return stat_fields(pid)[0] != "Z"
    except OSError:
        return False


# (options, processes of the run beside its three workers)
PATHS = {"per-game": (["--per-game"], 1), "engine": ([], 0), "engine-server": (["--inference", "server"], 1)}


@pytest.mark.parametrize("path, servers", PATHS.values(), ids=PATHS.keys())
def test_sigint_stops_every_process_and_leaves_only_whole_files(tmp_path, tiny_checkpoint, path, servers):
    out = tmp_path / "data"
    parent = subprocess.Popen(
        small_selfplay(out, tiny_checkpoint, 100000, 3, "--games-per-shard", "1", "--no-progress", *path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Wait until games are being written and every worker is running.
        wait_for(lambda: len(list(out.glob("shard_*.npz"))) >= 2, 90, "no shard was written")
        children = children_of(parent.pid)
        assert len(children) >= 3 + servers  # the workers and the server at least
        parent.send_signal(signal.SIGINT)
        stdout, stderr = parent.communicate(timeout=60)
    finally:
        if parent.poll() is None:
            parent.kill()
    assert parent.returncode == 130, stderr
    assert "selfplay interrupted after" in stdout
    wait_for(lambda: not any(alive(pid) for pid in children), 10, "a child process outlived the run")

    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["complete"] is False
    files = sorted(p.name for p in out.iterdir())
    assert files == sorted(["manifest.json"] + [s["file"] for s in manifest["shards"]])
    total = 0
    for entry in manifest["shards"]:
        shard = read_shard(out / entry["file"])
        assert len(np.unique(shard["game"])) == entry["games"] == 1
        assert len(shard["tile"]) == entry["positions"]
        total += entry["positions"]
    assert manifest["positions"] == total and manifest["games"] == len(manifest["shards"])
