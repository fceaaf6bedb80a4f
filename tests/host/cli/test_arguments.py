"""Bad command lines are refused before anything starts, in one line, and
nothing is written."""

import errno
import os
import re

import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, make_config, uniform_reply

from polycorn_train.common.config import MAX_DIM, MIN_DIM, GameConfig

OUT = "{out}"  # replaced by the test's output directory
SELFPLAY = ["selfplay", "--games", "1", "--workers", "1", "--out", OUT, "--no-progress"]
EVAL = ["eval", "--model", "default", "--games", "1", "--workers", "1", "--no-progress"]
TRAIN = ["train", "--data", "{out}", "--out", "{out}/net.pt", "--steps", "1"]

# (command line, exit code, what the error line says after "polycorn: error: ")
BAD_ARGUMENTS = {
    "board too small": (SELFPLAY + ["--dim", "3"], 2, "argument --dim: must be from 4 to 46340, not 3"),
    "board beyond the module": (SELFPLAY + ["--dim", "46341"], 2, "argument --dim: must be from 4 to 46340, not 46341"),
    "board side not whole": (SELFPLAY + ["--dim", "9.5"], 2, "argument --dim: must be a whole number, not '9.5'"),
    "impractical board": (
        SELFPLAY + ["--dim", "1000"],
        2,
        "argument --dim: 1000 is above 40, the largest practical board side: the network's work per evaluation "
        "grows with the board's area (2500 times that on 20 x 20) while a game still lays at most 356 tiles; "
        "add --allow-large-board to play it anyway",
    ),
    "impractical board against random players": (
        EVAL + ["--random", "--dim", "41"],
        2,
        "argument --dim: 41 is above 40",
    ),
    "infinite noise concentration": (
        SELFPLAY + ["--dirichlet-alpha", "inf"],
        2,
        "argument --dirichlet-alpha: must be a finite number above 0, not inf",
    ),
    "no noise concentration": (
        SELFPLAY + ["--dirichlet-alpha", "0"],
        2,
        "argument --dirichlet-alpha: must be a finite number above 0, not 0",
    ),
    "exploration share above 1": (
        SELFPLAY + ["--exploration-fraction", "2"],
        2,
        "argument --exploration-fraction: must be a number from 0 to 1, not 2",
    ),
    "negative exploration share": (
        SELFPLAY + ["--exploration-fraction", "-1"],
        2,
        "argument --exploration-fraction: must be a number from 0 to 1, not -1",
    ),
    "negative c_init": (
        SELFPLAY + ["--c-init", "-5"],
        2,
        "argument --c-init: must be a finite number of at least 0, not -5",
    ),
    "NaN c_init": (
        SELFPLAY + ["--c-init", "nan"],
        2,
        "argument --c-init: must be a finite number of at least 0, not nan",
    ),
    "negative c_base": (SELFPLAY + ["--c-base", "-1"], 2, "argument --c-base: must be a finite number above 0, not -1"),
    # Finite as a double, infinite as the module's 32-bit float.
    "c_base beyond a float": (
        SELFPLAY + ["--c-base", "1e39"],
        2,
        "argument --c-base: must be a finite number above 0, not 1e39",
    ),
    "no simulations": (SELFPLAY + ["--sims", "0"], 2, "argument --sims: must be at least 1 (and below 2^64), not 0"),
    "NaN batch wait": (
        SELFPLAY + ["--max-wait-ms", "nan"],
        2,
        "argument --max-wait-ms: must be a number of milliseconds from 0 to 1000, not nan",
    ),
    "endless batch wait": (
        EVAL + ["--max-wait-ms", "inf"],
        2,
        "argument --max-wait-ms: must be a number of milliseconds",
    ),
    "negative batch wait": (
        SELFPLAY + ["--max-wait-ms", "-1"],
        2,
        "argument --max-wait-ms: must be a number of milliseconds",
    ),
    "more threads than cores": (SELFPLAY + ["--threads", "100000"], 2, "argument --threads: must be at most the"),
    "no worker": (EVAL + ["--workers", "0"], 2, "argument --workers: must be at least 1, not 0"),
    "engine option per game": (
        SELFPLAY + ["--per-game", "--parallel", "8"],
        2,
        "argument --parallel: not allowed with --per-game (it sets up the engine)",
    ),
    "server option without a server": (
        EVAL + ["--max-wait-ms", "5"],
        2,
        "argument --max-wait-ms: engine workers that evaluate in-process have no server "
        "(use --inference server or --per-game)",
    ),
    "boards from the engine": (SELFPLAY + ["--show-boards"], 2, "argument --show-boards: the engine prints no boards"),
    "unknown inference": (SELFPLAY + ["--inference", "gpu"], 2, "argument --inference: invalid choice: 'gpu'"),
    "unknown forward path": (SELFPLAY + ["--forward", "fast"], 2, "argument --forward: invalid choice: 'fast'"),
    "forward path per game": (
        SELFPLAY + ["--per-game", "--forward", "onnx"],
        2,
        "argument --forward: not allowed with --per-game (it sets up the engine)",
    ),
    "no game in flight": (SELFPLAY + ["--parallel", "0"], 2, "argument --parallel: must be at least 1, not 0"),
    "negative seed": (EVAL + ["--seed", "-1"], 2, "argument --seed: must be a whole number of at least 0, not -1"),
    "empty output directory": (
        [a if a != OUT else "" for a in SELFPLAY],
        2,
        "argument --out: must name a directory, not an empty string",
    ),
    "output directory is a file": (
        [a if a != OUT else "{out}/file" for a in SELFPLAY],
        1,
        "--out {out}/file: not a directory",
    ),
    "no game count": (["selfplay", "--out", OUT], 2, "the following arguments are required: --games"),
    "two opponents": (
        EVAL + ["--random", "--baseline", "b.pt"],
        2,
        "argument --baseline: not allowed with argument --random",
    ),
    "missing model": (
        SELFPLAY + ["--model", "{out}/none.pt"],
        1,
        "model checkpoint {out}/none.pt: no network checkpoint there (no such file)",
    ),
    "baseline is a directory": (
        EVAL + ["--baseline", "{out}"],
        1,
        "baseline checkpoint {out}: no network checkpoint there (a directory)",
    ),
    **{
        f"learning rate {value}": (
            TRAIN + ["--lr", value],
            2,
            f"argument --lr: must be a finite number above 0, not {value}",
        )
        for value in ("inf", "nan", "0", "-1")
    },
    **{
        f"weight decay {value}": (
            TRAIN + ["--weight-decay", value],
            2,
            f"argument --weight-decay: must be a finite number of at least 0, not {value}",
        )
        for value in ("inf", "nan", "-0.5")
    },
    **{
        f"unknown device for {argv[0]}": (
            argv + ["--device", "bogus"],
            2,
            "argument --device: must be a torch device of this machine (cpu, cuda, ...), not 'bogus'",
        )
        for argv in (SELFPLAY, EVAL, TRAIN)
    },
    "device this machine lacks": (TRAIN + ["--device", "mps"], 2, "argument --device: must be a torch device"),
    "no full searches": (
        SELFPLAY + ["--full-search-share", "0"],
        2,
        "argument --full-search-share: must be a number above 0 and at most 1, not 0",
    ),
    "full-search share above 1": (
        SELFPLAY + ["--full-search-share", "1.5"],
        2,
        "argument --full-search-share: must be a number above 0 and at most 1, not 1.5",
    ),
    "no cheap simulations": (SELFPLAY + ["--cheap-sims", "0"], 2, "argument --cheap-sims: must be at least 1"),
    "a cheap search above the full one": (
        SELFPLAY + ["--sims", "16", "--cheap-sims", "17"],
        2,
        "argument --cheap-sims: must be at most --sims (16), not 17",
    ),
    "a cheap search above the loop's default": (
        ["loop", "--run", "{out}/run", "--dim", "7", "--cheap-sims", "33"],
        2,
        "argument --cheap-sims: must be at most --sims (32), not 33",
    ),
    "the cap one game per call": (
        SELFPLAY + ["--per-game", "--full-search-share", "0.5"],
        2,
        "argument --full-search-share: not allowed with --per-game (it sets up the engine)",
    ),
}


@pytest.mark.parametrize("argv, code, message", BAD_ARGUMENTS.values(), ids=BAD_ARGUMENTS.keys())
def test_a_bad_command_line_is_refused_in_one_line_and_writes_nothing(
    tmp_path, monkeypatch, refused, argv, code, message
):
    monkeypatch.chdir(tmp_path)  # an output directory that is not one would land here
    (tmp_path / "file").write_text("kept")
    before = sorted(os.walk(tmp_path))
    got_code, line = refused([a.format(out=tmp_path) for a in argv])
    assert got_code == code
    assert line.startswith("polycorn: error: " + message.format(out=tmp_path))
    assert sorted(os.walk(tmp_path)) == before and (tmp_path / "file").read_text() == "kept"


@pytest.mark.parametrize(
    "fault, message",
    [
        # A shard or the manifest that does not fit on the disk.
        ("fsync", "writing the data set in {out}: No space left on device"),
        # Pipes for the processes beyond the limit of open files.
        ("pipe", "too many open files: the limit of"),
    ],
)
def test_a_resource_that_fails_ends_the_run_in_one_line(tmp_path, monkeypatch, refused, fault, message):
    code = {"fsync": errno.ENOSPC, "pipe": errno.EMFILE}[fault]

    def fail(*args):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(os, fault, fail)
    out = tmp_path / "data"
    argv = ["selfplay", "--games", "2", "--workers", "1", "--out", out, "--no-progress", "--dim", "7", "--sims", "2"]
    got_code, line = refused(argv + ["--threads", "1", "--games-per-shard", "1"])
    assert got_code == 1
    assert line.startswith("polycorn: error: " + message.format(out=out))
    if fault == "pipe":
        assert not out.exists()  # the run never started


@pytest.mark.parametrize(
    "changes, error",
    [
        (dict(dim=MIN_DIM - 1), "dim must be from 4 to 46340, not 3"),
        (dict(dim=20.0), "dim must be a whole number, not 20.0"),
        (dict(rep=0), "rep must be 1 or 2, not 0"),
        (dict(sample_moves=-1), "sample_moves must be at least 0"),
        # 0 as the module's 32-bit float.
        (dict(c_base=1e-50), "c_base must be a finite number above 0, not 1e-50"),
        (dict(exploration_fraction=float("nan")), "exploration_fraction must be a number from 0 to 1, not nan"),
        (dict(dirichlet_alpha="0.3"), "dirichlet_alpha must be a finite number above 0, not '0.3'"),
        (dict(full_search_share=0.0), "full_search_share must be a number above 0 and at most 1, not 0.0"),
        (dict(cheap_sims=0), "cheap_sims must be at least 1"),
        (dict(sims_per_move=8, cheap_sims=9), "cheap_sims must be at most sims_per_move (8), not 9"),
        # The extremes the module still plays.
        (dict(c_base=3e38, c_init=0.0, exploration_fraction=1.0, dirichlet_alpha=1e-30, sample_moves=0), None),
        (dict(sims_per_move=8, full_search_share=1e-30, cheap_sims=8), None),
    ],
)
def test_game_config_takes_only_values_the_module_can_play(changes, error):
    if error is None:
        assert GameConfig(**changes).as_dict().items() >= changes.items()
    else:
        with pytest.raises(ValueError, match="^" + re.escape(error)):
            GameConfig(**changes)


def test_the_board_limits_are_the_modules():
    def plays(dim):
        host = Host(reply=uniform_reply(MIN_DIM))
        try:
            return psp.play_test_against_random(0, make_config(dim=dim), ResultQueue(), host.queue, host.pipe) == 0
        except BaseException as exc:
            assert "Invalid board size" in str(exc)
            return False

    assert plays(MIN_DIM)
    assert not plays(MIN_DIM - 1)
    assert not plays(MAX_DIM + 1)


def test_a_large_board_is_played_when_asked_for():
    from polycorn_train.cli.commands import parse_args

    args = parse_args(SELFPLAY[:6] + ["out", "--dim", "1000", "--allow-large-board"])
    assert (args.dim, args.allow_large_board) == (1000, True)


@pytest.mark.parametrize(
    "args, message",
    [
        (
            dict(command="selfplay", workers=3),
            "is too low for 3 workers (raise it with ulimit -n, or use fewer --workers)",
        ),
        # train and show start no worker processes.
        (dict(command="train"), "is too low (raise it with ulimit -n)"),
    ],
)
def test_too_many_open_files_is_described_for_every_command(args, message):
    import types

    from polycorn_train.cli.commands import describe_os_error

    text = describe_os_error(OSError(errno.EMFILE, os.strerror(errno.EMFILE)), types.SimpleNamespace(**args))
    assert text.startswith("too many open files: the limit of") and text.endswith(message)


def one_game_data_set(directory):
    from polycorn_train.data.dataset import ShardWriter

    writer = ShardWriter(directory, GameConfig(dim=7).as_dict(), requested_games=1)
    writer.add([(0, 0)], [[(0, 1.0)]], [1.0, 0.0, 0.0, 0.0])
    writer.close()


# (how the directory {out} is prepared, command line, what the error line says)
BAD_FILES = {
    "manifest is a list": (
        lambda out: (out / "manifest.json").write_text("[1, 2]"),
        ["selfplay", "--resume", OUT],
        "cannot resume {out}: {out}: not a polycorn self-play data set",
    ),
    "manifest without settings": (
        lambda out: (out / "manifest.json").write_text(
            '{"format": "polycorn-selfplay/1", "requested_games": 4, "games": 0, "shards": []}'
        ),
        ["selfplay", "--resume", OUT],
        "cannot resume {out}: its manifest holds no settings",
    ),
    "picture without a name": (one_game_data_set, ["show", OUT, "--out", ""], "--out '': no file name given"),
    "picture is a directory": (one_game_data_set, ["show", OUT, "--out", OUT], "--out {out}: a directory, not a file"),
    "picture in a missing directory": (
        one_game_data_set,
        ["show", OUT, "--out", "{out}/missing/game.png"],
        "--out {out}/missing/game.png: no directory {out}/missing",
    ),
}


@pytest.mark.parametrize("prepare, argv, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_a_bad_file_is_refused_in_one_line_naming_it(tmp_path, refused, prepare, argv, message):
    prepare(tmp_path)
    before = sorted(os.walk(tmp_path))
    code, line = refused([a.format(out=tmp_path) for a in argv])
    assert (code, line) == (1, "polycorn: error: " + message.format(out=tmp_path))
    assert sorted(os.walk(tmp_path)) == before


@pytest.mark.parametrize(
    "given, path", [([], "onnx"), *[(["--forward", p], p) for p in ("onnx", "freeze", "compile", "eager")]]
)
def test_the_forward_path_reaches_the_host_settings(given, path):
    from polycorn_train.cli.commands import _host, parse_args

    assert _host(parse_args(["selfplay", "--games", "1", "--out", "out", *given])).path == path


@pytest.mark.parametrize(
    "given, cap",
    [
        ([], (1.0, None)),
        (["--full-search-share", "0.25", "--cheap-sims", "4"], (0.25, 4)),
        # A share of 1 is no cap: one game per call plays it too.
        (["--per-game", "--full-search-share", "1"], (1.0, None)),
    ],
    ids=["off by default", "given", "a share of 1 per game"],
)
def test_the_playout_cap_reaches_the_game_settings(given, cap):
    from polycorn_train.cli.commands import parse_args
    from polycorn_train.data.resume import game_config

    config = game_config(parse_args(["selfplay", "--games", "1", "--out", "out", *given]))
    assert (config.full_search_share, config.cheap_sims) == cap
