"""Networks that cannot play stop the command in one line naming the
checkpoint: one that does not load before any game starts."""

import pytest

HOST = ["--workers", "2", "--threads", "1", "--no-progress"]


def selfplay(checkpoint, out):
    return ["selfplay", "--games", "2", "--dim", "7", "--sims", "2", "--model", checkpoint, "--out", out] + HOST


def match(checkpoint, out):
    return ["eval", "--games", "2", "--model", "default", "--baseline", checkpoint] + HOST


@pytest.mark.parametrize("command, role", [(selfplay, "model"), (match, "baseline")])
def test_a_checkpoint_that_does_not_load_stops_the_command_before_any_game(tmp_path, refused, command, role):
    checkpoint = tmp_path / "empty.pt"
    checkpoint.write_bytes(b"")
    out = tmp_path / "data"
    code, line = refused(command(checkpoint, out))
    assert code == 1
    assert line == f"polycorn: error: {role} checkpoint {checkpoint}: the file is empty"
    assert not out.exists()
