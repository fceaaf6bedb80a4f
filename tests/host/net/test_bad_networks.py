"""Networks that cannot play stop the command in one line naming the
checkpoint: one that does not load before any game starts, one whose
outputs are not finite at its first evaluation."""

import math

import pytest
import torch

from polycorn_train.net.network import default_network, save_checkpoint

HOST = ["--workers", "2", "--threads", "1", "--no-progress"]


def selfplay(checkpoint, out, path):
    return ["selfplay", "--games", "2", "--dim", "7", "--sims", "2", "--model", checkpoint, "--out", out] + HOST + path


def match(checkpoint, out, path):
    return ["eval", "--games", "2", "--model", "default", "--baseline", checkpoint] + HOST + path


@pytest.fixture(scope="module")
def diverged(tmp_path_factory, tiny):
    """A checkpoint whose value logits are all NaN."""
    net = default_network(arch=tiny)
    with torch.no_grad():
        net.value_fc[-1].bias.fill_(math.nan)
    path = tmp_path_factory.mktemp("nets") / "diverged.pt"
    save_checkpoint(net, path)
    return str(path)


@pytest.mark.parametrize("command, role", [(selfplay, "model"), (match, "baseline")])
def test_a_checkpoint_that_does_not_load_stops_the_command_before_any_game(tmp_path, refused, command, role, host_path):
    checkpoint = tmp_path / "empty.pt"
    checkpoint.write_bytes(b"")
    out = tmp_path / "data"
    code, line = refused(command(checkpoint, out, host_path[1]))
    assert code == 1
    assert line == f"polycorn: error: {role} checkpoint {checkpoint}: the file is empty"
    assert not out.exists()


@pytest.mark.parametrize("command, role, dim", [(selfplay, "model", 7), (match, "baseline", 20)])
def test_a_network_with_non_finite_outputs_stops_the_run_in_one_line(
    tmp_path, refused, diverged, command, role, dim, host_path
):
    code, line = refused(command(diverged, tmp_path / "data", host_path[1]))
    assert code == 1
    assert line == (
        f"polycorn: error: network {diverged} (the {role}) produced a non-finite output (NaN in the value logits) "
        f"on a {dim} x {dim} board: its weights have probably diverged, and no search can use it"
    )
