"""What a run leaves behind when one of its processes dies or its disk
fails: the exit status, one line naming the fault, an honest manifest, no
process left over, and every finished game that reached the parent kept."""

import re
import signal

import numpy as np
import pytest
from host_processes import assert_no_process_left, start_command, wait_for

from polycorn_train.data import read_dataset

GAMES = 16


def selfplay(out, checkpoint, *extra, games=GAMES):
    return [
        "selfplay",
        *("--games", str(games), "--workers", "2", "--sims", "2", "--dim", "5", "--threads", "1"),
        *("--out", str(out), "--model", checkpoint, "--games-per-shard", "2", "--no-progress", *extra),
    ]


def evaluation(out, checkpoint):
    # Far more games: only player 0's tiles ask the network.
    return [
        "eval",
        *(
            "--model",
            checkpoint,
            "--random",
            "--games",
            str(10 * GAMES),
            "--workers",
            "2",
            "--dim",
            "5",
            "--threads",
            "1",
        ),
        "--no-progress",
    ]


FATAL = r"worker {w} stopped: FatalStop: Invalid board size: dim must be between 4 and 46340 .*, got 3"
KILLED = "worker 1 killed by signal 9 \\(SIGKILL\\)"
SERVER = "inference server died \\(signal 9\\)"


@pytest.mark.parametrize(
    "fault, command, lines",
    [
        ("worker-dies-mid-record", selfplay, [KILLED]),
        ("server-dies", selfplay, [SERVER]),
        ("server-dies", evaluation, [SERVER]),
        ("fsync-fails-once", selfplay, ["cannot write {out}/shard_00001.npz: No space left on device"]),
        (
            "module-stops",
            selfplay,
            [FATAL.format(w=w) for w in (0, 1)] + [f"worker {w} exited with code 1" for w in (0, 1)],
        ),
    ],
)
def test_a_fault_ends_the_run_with_one_line_and_an_honest_account(tmp_path, tiny_checkpoint, fault, command, lines):
    out = tmp_path / "data"
    parent = start_command(command(out, tiny_checkpoint), fault)
    try:
        stdout, stderr = parent.communicate(timeout=120)
    finally:
        if parent.poll() is None:
            parent.kill()
    assert parent.returncode == 1, stderr
    assert_no_process_left(parent.pid)
    # What the host says, beside the module's own diagnostics of its fatal stops.
    said = [e for e in stderr.splitlines() if not e.startswith("polycorn_self_play: fatal stop")]
    patterns = [p.format(out=re.escape(str(out))) for p in lines]
    assert len(said) == len(patterns) and all(any(re.fullmatch(p, e) for e in said) for p in patterns), stderr

    if fault == "module-stops":
        # Nothing was produced and nothing is left, so that the same command
        # may run again once corrected.
        assert not out.exists()
        assert "nothing kept" in stdout
        return
    if command is evaluation:
        assert re.fullmatch(r"player 0 mean payoff .*\(95 % confidence; \d+ games .*, \d+ lost, run failed\)\n", stdout)
        return

    summary = re.fullmatch(r"selfplay failed after (\d+) games \(0 abandoned, (\d+) lost\): .*\n", stdout)
    assert summary, stdout
    finished, lost = int(summary[1]), int(summary[2])
    manifest, arrays = read_dataset(out)
    # Every game the parent was told of is in the data set, numbered in order.
    assert manifest["games"] == finished > 0
    assert np.array_equal(np.unique(arrays["game"]), np.arange(finished))
    assert manifest["positions"] == len(arrays["game"]) == sum(s["positions"] for s in manifest["shards"])
    assert (manifest["complete"], manifest["requested_games"], manifest["failures"]) == (False, GAMES, said)
    assert (manifest["abandoned_games"], manifest["lost_games"]) == (0, lost)
    if fault == "worker-dies-mid-record":
        # Only the dying worker's game is missing: the other played the rest.
        assert (finished, lost) == (GAMES - 1, 1)
    else:
        assert lost >= 1 and finished + lost < GAMES  # the run stopped at once
    assert sorted(p.name for p in out.iterdir()) == sorted(["manifest.json"] + [s["file"] for s in manifest["shards"]])


def test_a_killed_parent_leaves_the_games_of_the_last_flush_interval_at_most(tmp_path, tiny_checkpoint):
    out = tmp_path / "data"
    # 64 games per shard: only the time limit writes a shard here.
    games = 100_000
    parent = start_command(
        selfplay(out, tiny_checkpoint, "--games-per-shard", "64", "--flush-seconds", "0.3", games=games)
    )
    try:
        wait_for(lambda: (out / "manifest.json").exists(), 90, "no shard was written in time")
        parent.send_signal(signal.SIGKILL)
        parent.wait(timeout=30)
    finally:
        if parent.poll() is None:
            parent.kill()
    assert parent.returncode == -signal.SIGKILL
    assert_no_process_left(parent.pid)
    manifest, arrays = read_dataset(out)
    assert manifest["complete"] is False and manifest["requested_games"] == games
    assert 1 <= manifest["games"] < 64
    assert np.array_equal(np.unique(arrays["game"]), np.arange(manifest["games"]))
