import platform

import numpy as np
import pytest
import torch

from polycorn_train.common.config import input_shape
from polycorn_train.net.inference import EAGER, FREEZE, BatchNetwork, NonFiniteOutput, keep_freed_memory
from polycorn_train.net.network import default_network


def eager_logits(net, planes):
    with torch.no_grad():
        policy, value = net(torch.from_numpy(planes))
    return policy.numpy(), value.numpy()


@pytest.fixture(scope="module")
def nets(tiny):
    return {rep: default_network(rep, arch=tiny).eval() for rep in (1, 2)}


@pytest.mark.parametrize("path", [FREEZE, EAGER])
@pytest.mark.parametrize("rep", [1, 2])
def test_batches_give_the_networks_own_logits(nets, path, rep):
    net = nets[rep]
    network = BatchNetwork(net, rep, path=path, example_dim=7)
    assert network.path == path and network.fallback is None
    rng = np.random.default_rng(1)
    # Batch and board sizes other than the example's: one frozen model serves all.
    for n, dim in ((1, 7), (6, 5), (3, 9)):
        planes = (rng.random((n, *input_shape(rep, dim))) < 0.3).astype(np.uint8)
        want_policy, want_value = eager_logits(net, planes)
        for buffer in (memoryview(planes), planes.tobytes()):
            policy, value = network.evaluate(buffer, dim)
            assert policy.shape == (n, dim * dim) and value.shape == (n, 4)
            assert policy.dtype == value.dtype == np.float32
            assert policy.flags.c_contiguous and value.flags.c_contiguous
            np.testing.assert_allclose(policy, want_policy, rtol=1e-4, atol=1e-5)
            np.testing.assert_allclose(value, want_value, rtol=1e-4, atol=1e-5)


def test_a_buffer_of_no_whole_number_of_positions_is_refused(nets):
    network = BatchNetwork(nets[1], 1, path=EAGER, example_dim=5)
    with pytest.raises(ValueError, match="no whole number"):
        network.evaluate(bytes(5 * 5 * 5 + 1), 5)
    policy, value = network.evaluate(b"", 5)
    assert policy.shape == (0, 25) and value.shape == (0, 4)


@pytest.mark.parametrize(
    "path, broken, fallen_to",
    [
        ("compile", {"compile"}, FREEZE),
        (FREEZE, {"trace"}, EAGER),
        ("compile", {"compile", "trace"}, EAGER),
    ],
)
def test_a_path_that_cannot_be_set_up_falls_back(nets, monkeypatch, path, broken, fallen_to):
    def refuse(*args, **kwargs):
        raise RuntimeError("not here")

    if "compile" in broken:
        monkeypatch.setattr(torch, "compile", refuse)
    if "trace" in broken:
        monkeypatch.setattr(torch.jit, "trace", refuse)
    network = BatchNetwork(nets[1], 1, path=path, example_dim=5)
    assert network.path == fallen_to
    assert "not here" in network.fallback
    planes = np.ones((2, 5, 5, 5), np.uint8)
    np.testing.assert_allclose(network.evaluate(planes, 5)[0], eager_logits(nets[1], planes)[0], rtol=1e-4, atol=1e-5)


def test_unknown_path_is_refused(nets):
    with pytest.raises(ValueError, match="inference path"):
        BatchNetwork(nets[1], 1, path="fast")


def test_allocator_settings_take_on_glibc():
    assert keep_freed_memory() == (platform.system() == "Linux" and platform.libc_ver()[0] == "glibc")


@pytest.mark.parametrize(
    "layer, fill, fault",
    [("policy_head", np.nan, "NaN in the policy logits"), ("value_fc", np.inf, "infinity in the value logits")],
)
def test_a_non_finite_output_is_refused_naming_the_network(tiny, layer, fill, fault):
    net = default_network(arch=tiny)
    getattr(net, layer)[-1].bias.data.fill_(fill)
    network = BatchNetwork(net, 1, path=EAGER, example_dim=5, name="network n.pt (the baseline)")
    with pytest.raises(
        NonFiniteOutput, match=rf"^network n.pt \(the baseline\) produced a non-finite output \({fault}\)"
    ):
        network.evaluate(np.ones((2, 5, 5, 5), np.uint8), 5)
