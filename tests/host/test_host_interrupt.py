import json
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from polycorn_train.data import read_shard


def children_of(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The parent pid is the second field after the parenthesised name.
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


# (options, processes of the run beside its three workers)
PATHS = {"per-game": (["--per-game"], 1), "engine": ([], 0), "engine-server": (["--inference", "server"], 1)}


@pytest.mark.parametrize("path, servers", PATHS.values(), ids=PATHS.keys())
def test_sigint_stops_every_process_and_leaves_only_whole_files(tmp_path, tiny_checkpoint, path, servers):
    out = tmp_path / "data"
    parent = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "polycorn_train.cli",
            "selfplay",
            "--games",
            "100000",
            "--workers",
            "3",
            "--sims",
            "3",
            "--dim",
            "7",
            "--out",
            str(out),
            "--model",
            tiny_checkpoint,
            "--threads",
            "1",
            "--games-per-shard",
            "1",
            "--no-progress",
            *path,
        ],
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
