import platform
import sys

import numpy as np
import pytest
import torch

from polycorn_train.common.config import input_shape
from polycorn_train.net.inference import (
    EAGER,
    FREEZE,
    ONNX,
    ONNX_TOLERANCE,
    BatchNetwork,
    NonFiniteOutput,
    keep_freed_memory,
    settle_path,
)
from polycorn_train.net.network import PolicyValueNet, default_network


def eager_logits(net, planes):
    with torch.no_grad():
        policy, value = net(torch.from_numpy(planes))
    return policy.numpy(), value.numpy()


@pytest.fixture(scope="module")
def nets(tiny):
    return {rep: default_network(rep, arch=tiny).eval() for rep in (1, 2)}


@pytest.mark.parametrize("path", [ONNX, FREEZE, EAGER])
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


def random_planes(n, dim, rep, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.random((n, *input_shape(rep, dim))) < 0.25).astype(np.uint8)


@pytest.mark.parametrize("rep", [1, 2])
def test_onnx_logits_are_the_frozen_paths_and_a_handed_graph_serves_every_layout(nets, rep):
    onnx = BatchNetwork(nets[rep], rep, path=ONNX, example_dim=7)
    frozen = BatchNetwork(nets[rep], rep, path=FREEZE, example_dim=7)
    other = 3 - rep  # the graph takes planes first whatever the layout of the positions
    loaded = BatchNetwork(nets[other], other, path=ONNX, example_dim=7, graph=onnx.graph)
    assert onnx.path == loaded.path == ONNX and onnx.fallback is loaded.fallback is None
    assert loaded.graph is onnx.graph
    for n, dim in ((1, 7), (33, 12), (4, 5)):
        planes = random_planes(n, dim, rep)
        want = frozen.evaluate(planes, dim)
        moved = np.ascontiguousarray(planes.transpose(0, 2, 3, 1) if rep == 1 else planes.transpose(0, 3, 1, 2))
        for got in (onnx.evaluate(planes, dim), loaded.evaluate(moved, dim)):
            for g, w in zip(got, want):
                assert g.shape == w.shape and g.dtype == np.float32 and g.flags.c_contiguous
                assert np.abs(g - w).max() <= ONNX_TOLERANCE


def test_onnx_without_onnxruntime_falls_back_to_freeze_in_one_line(nets, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)  # import fails as where it is not installed
    note = "onnx is not available (onnxruntime is not installed); using freeze"
    network = BatchNetwork(nets[1], 1, path=ONNX, example_dim=5)
    assert (network.path, network.fallback, network.graph) == (FREEZE, note, None)
    assert settle_path([nets[1]], 1, 5, ONNX) == (FREEZE, (), note)
    planes = random_planes(3, 5, 1)
    np.testing.assert_allclose(network.evaluate(planes, 5)[0], eager_logits(nets[1], planes)[0], rtol=1e-4, atol=1e-5)


@pytest.fixture(scope="module")
def other_graph(tiny):
    """The graph of a network with other weights: what a stale or wrong
    export would hand over."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(5)
        net = PolicyValueNet(tiny)
    return BatchNetwork(net, 1, path=ONNX, example_dim=5).graph


def test_an_onnx_graph_whose_logits_differ_falls_back_to_freeze(nets, other_graph, monkeypatch):
    network = BatchNetwork(nets[1], 1, path=ONNX, example_dim=5, graph=other_graph)
    assert network.path == FREEZE
    assert network.fallback.startswith("onnx is not used (its outputs differ from the network's by up to ")
    assert network.fallback.endswith(", more than 1e-05); using freeze")
    # Exported here, the graph is held against the frozen path.
    monkeypatch.setattr("polycorn_train.net.inference.export_graph", lambda core, example: other_graph)
    path, graphs, note = settle_path([nets[1], nets[1]], 1, 5, ONNX)
    assert (path, graphs) == (FREEZE, ()) and "differ from the frozen path's" in note


def test_settled_onnx_hands_one_checked_graph_per_network(nets):
    torch.set_num_threads(2)
    try:
        path, graphs, note = settle_path([nets[1], nets[1]], 1, 6, ONNX)
        assert torch.get_num_threads() == 2  # the check ran on one thread and gave the rest back
    finally:
        torch.set_num_threads(1)
    assert path == ONNX and note is None and len(graphs) == 2 and all(isinstance(g, bytes) for g in graphs)
    assert settle_path([nets[1]], 1, 6, ONNX, device="cuda")[:2] == (FREEZE, ())
    assert settle_path([nets[1]], 1, 6, FREEZE) == (FREEZE, (), None)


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
