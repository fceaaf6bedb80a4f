"""What a run leaves behind when one of its processes dies or its disk
fails: the exit status, the lines naming the fault, an honest manifest, no
process left over, and every finished game that a worker sent kept.

A fault that leaves the run nothing to do (the server gone, the disk
failing) ends the command with its one error line; a worker that dies or
stops is reported, and the others play on to the summary."""

import re
import signal

import numpy as np
import pytest
from host_processes import assert_no_process_left, kill_when, run_command, start_command

from polycorn_train.data.dataset import read_dataset

GAMES = 16
HOST = ("--workers", "2", "--dim", "5", "--threads", "1", "--no-progress")


def selfplay(out, checkpoint, *extra, games=GAMES):
    return [
        *("selfplay", "--games", str(games), "--sims", "2", "--out", str(out), "--model", checkpoint, *HOST),
        *("--games-per-shard", "2", *extra),
    ]


def evaluation(out, checkpoint, *extra):
    # Far more games: only player 0's tiles ask the network.
    return ["eval", "--model", checkpoint, "--random", "--games", str(10 * GAMES), *HOST, *extra]


PER_GAME = ("--per-game",)
ENGINE = ()
# Two games in flight per worker: enough batches before the server's death,
# and games finished by then.
ENGINE_SERVER = ("--inference", "server", "--parallel", "2")


FATAL = r"worker {w} stopped: FatalStop: Invalid board size: dim must be between 4 and 46340 .*, got 3"
ENGINE_REFUSED = r"worker {w} stopped: ValueError: config.dim must be between 4 and 46340, not 3"
KILLED = r"worker 1 killed by signal 9 \(SIGKILL\)"
SERVER = r"polycorn: error: inference server died \(signal 9\)"
DISK = r"polycorn: error: writing the data set in {out}: No space left on device \(shard_00001.npz\)"


def stopped(pattern):
    return [pattern.format(w=w) for w in (0, 1)] + [f"worker {w} exited with code 1" for w in (0, 1)]


@pytest.mark.parametrize(
    "fault, command, path, lines",
    [
        ("worker-dies-mid-record", selfplay, PER_GAME, [KILLED]),
        ("worker-dies-mid-record", selfplay, ENGINE, [KILLED]),
        ("server-dies", selfplay, PER_GAME, [SERVER]),
        ("server-dies", selfplay, ENGINE_SERVER, [SERVER]),
        ("server-dies", evaluation, PER_GAME, [SERVER]),
        ("server-dies", evaluation, ENGINE_SERVER, [SERVER]),
        ("fsync-fails-once", selfplay, PER_GAME, [DISK]),
        ("fsync-fails-once", selfplay, ENGINE, [DISK]),
        ("module-stops", selfplay, PER_GAME, stopped(FATAL)),
        ("module-stops", selfplay, ENGINE, stopped(ENGINE_REFUSED)),
    ],
)
def test_a_fault_ends_the_run_with_its_lines_and_an_honest_account(
    tmp_path, tiny_checkpoint, fault, command, path, lines
):
    out, sent_log = tmp_path / "data", tmp_path / "sent"
    code, stdout, stderr = run_command(command(out, tiny_checkpoint, *path), fault, sent_log)
    assert code == 1, stderr
    # What the host says, beside the module's own diagnostics of its fatal stops.
    said = re.sub(r'polycorn_self_play: fatal stop: "[^"\n]*"\n', "", stderr).splitlines()
    patterns = [p.format(out=re.escape(str(out))) for p in lines]
    assert len(said) == len(patterns) and all(any(re.fullmatch(p, e) for e in said) for p in patterns), stderr
    run_ends = said[0].startswith("polycorn: error: ")
    assert (stdout == "") == run_ends  # the summary comes only after a run that played on
    if command is evaluation:
        return

    sent = sent_log.read_text().splitlines() if sent_log.exists() else []
    if fault == "module-stops":
        # Nothing was produced and nothing is left, so that the same command
        # may run again once corrected.
        assert sent == [] and not out.exists()
        assert "nothing kept" in stdout
        return
    manifest, arrays = read_dataset(out)
    # Every game a worker sent whole is in the data set, under its own number.
    assert manifest["games"] == len(sent) > 0
    assert np.unique(arrays["game"]).tolist() == sorted(int(line.split()[1]) for line in sent)
    assert manifest["positions"] == len(arrays["game"]) == sum(s["positions"] for s in manifest["shards"])
    failures = [e.removeprefix("polycorn: error: ") for e in said]
    assert (manifest["complete"], manifest["requested_games"], manifest["failures"]) == (False, GAMES, failures)
    assert manifest["abandoned_games"] == 0
    if fault != "fsync-fails-once":
        # A write error can stop the run between two games, with none in hand.
        assert manifest["lost_games"] >= 1
    assert manifest["games"] + manifest["lost_games"] <= GAMES
    if fault == "worker-dies-mid-record":
        # Only the dying worker's games in hand are missing: its one game
        # per game, its chunk (half the games) on the engine; the other
        # played the rest.
        missing = 1 if path == PER_GAME else GAMES // 2
        assert (manifest["games"], manifest["lost_games"]) == (GAMES - missing, missing)
        assert re.fullmatch(
            f"selfplay failed after {GAMES - missing} games \\(0 abandoned, {missing} lost\\): .*\n", stdout
        )
    assert sorted(p.name for p in out.iterdir()) == sorted(["manifest.json"] + [s["file"] for s in manifest["shards"]])


def test_an_engine_worker_killed_at_its_spawn_is_reported_and_the_others_play_on(tmp_path):
    # The default network: its graph is more than a pipe holds.
    code, stdout, stderr = run_command(selfplay(tmp_path / "data", "default", *ENGINE), "worker-killed-at-spawn")
    assert code == 1, stderr
    assert stderr.splitlines() == ["worker 0 killed by signal 9 (SIGKILL)"], stderr
    assert re.fullmatch(r"selfplay failed after \d+ games \(0 abandoned, \d+ lost\): .*\n", stdout), stdout


@pytest.mark.parametrize("path", [PER_GAME, ("--parallel", "1", "--sims", "16")], ids=["per-game", "engine"])
def test_a_killed_parent_loses_the_games_of_one_flush_interval_at_most(tmp_path, tiny_checkpoint, path):
    out = tmp_path / "data"
    games = 100_000
    # 64 games per shard: only the time limit writes a shard here (the
    # engine, far faster, with one game in flight and more simulations).
    parent = start_command(
        selfplay(out, tiny_checkpoint, "--games-per-shard", "64", "--flush-seconds", "0.3", *path, games=games)
    )
    kill_when(parent, lambda: (out / "manifest.json").exists(), "no shard was written in time")
    assert parent.returncode == -signal.SIGKILL
    assert_no_process_left(parent.pid)
    manifest, arrays = read_dataset(out)
    assert manifest["complete"] is False and manifest["requested_games"] == games
    assert 1 <= manifest["games"] < 64
    numbers = np.unique(arrays["game"])  # each game once, under its own number
    assert len(numbers) == manifest["games"] and 0 <= numbers.min() and numbers.max() < games
