import pytest
import torch

from polycorn_train.net.network import (
    Architecture,
    CheckpointError,
    PolicyValueNet,
    default_network,
    load_checkpoint,
    load_network,
    save_checkpoint,
)


def random_positions(batch, dim, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.rand(batch, 5, dim, dim, generator=g) < 0.2).to(torch.uint8)


@pytest.mark.parametrize("dim", [7, 10, 20])
def test_both_layouts_give_the_same_outputs_of_the_right_shape(dim, tiny):
    planes = random_positions(3, dim)
    net1 = default_network(rep=1, arch=tiny).eval()
    net2 = default_network(rep=2, arch=tiny).eval()
    with torch.inference_mode():
        policy1, value1 = net1(planes)
        policy2, value2 = net2(planes.permute(0, 2, 3, 1).contiguous())
    assert policy1.shape == (3, dim * dim) and value1.shape == (3, 4)
    torch.testing.assert_close(policy1, policy2)
    torch.testing.assert_close(value1, value2)


def test_policy_logit_t_belongs_to_the_cell_of_tile_t():
    # A cell-local change of the input moves the logits around that cell,
    # not elsewhere: the flattening is row * dim + column.
    dim = 9
    net = default_network(arch=Architecture(channels=4, blocks=0, value_hidden=4)).eval()
    empty = torch.zeros(1, 5, dim, dim, dtype=torch.uint8)
    marked = empty.clone()
    marked[0, 4, 2, 6] = 1
    with torch.inference_mode():
        changed = (net(marked)[0] - net(empty)[0]).abs()[0] > 1e-7
    cells = {int(t) for t in changed.nonzero().flatten()}
    assert 2 * dim + 6 in cells
    assert all(abs(t // dim - 2) <= 1 and abs(t % dim - 6) <= 1 for t in cells)


def test_default_network_is_fixed_and_leaves_the_callers_random_state_alone():
    torch.manual_seed(123)
    before = torch.rand(1)
    torch.manual_seed(123)
    a = default_network()
    after = torch.rand(1)
    b = default_network()
    assert torch.equal(before, after)
    for (name, x), (_, y) in zip(a.state_dict().items(), b.state_dict().items()):
        assert torch.equal(x, y), name


def test_checkpoint_round_trip_keeps_architecture_and_outputs(tmp_path, tiny):
    with torch.random.fork_rng():
        torch.manual_seed(7)
        net = PolicyValueNet(tiny).eval()
    path = tmp_path / "net.pt"
    save_checkpoint(net, path)
    loaded = load_network(str(path), rep=1).eval()
    assert loaded.arch == tiny
    planes = random_positions(2, 8)
    with torch.inference_mode():
        for x, y in zip(net(planes), loaded(planes)):
            assert torch.equal(x, y)
    assert list(tmp_path.iterdir()) == [path]  # no temporary file left behind


def test_a_checkpoint_of_the_early_two_channel_heads_still_loads_and_plays_alike(tmp_path):
    # Written before the heads could widen: three architecture entries only.
    early = PolicyValueNet(Architecture(channels=8, blocks=1, value_hidden=16, head_channels=2, aux=0)).eval()
    path = tmp_path / "early.pt"
    torch.save({"format": 1, "architecture": {"channels": 8, "blocks": 1, "value_hidden": 16},
                "state_dict": early.state_dict()}, path)  # fmt: skip
    loaded = load_network(str(path), rep=1).eval()
    assert (loaded.arch.head_channels, loaded.arch.aux) == (2, 0)
    planes = random_positions(2, 7)
    with torch.inference_mode():
        for x, y in zip(early(planes), loaded(planes)):
            assert torch.equal(x, y)


def test_the_auxiliary_heads_predict_owners_and_squares_beside_the_same_play_outputs(tiny):
    net = default_network(arch=tiny).eval()
    planes = random_positions(3, 7)
    with torch.inference_mode():
        policy, value, owner, squares = net.forward_aux(planes)
        for x, y in zip(net(planes), (policy, value)):
            assert torch.equal(x, y)
    assert owner.shape == (3, 5, 49) and squares.shape == (3, 4)


def test_loading_something_else_than_a_checkpoint_fails(tmp_path):
    path = tmp_path / "weights.pt"
    torch.save({"w": torch.zeros(2)}, path)
    with pytest.raises(ValueError, match="not a polycorn network checkpoint"):
        load_checkpoint(path)


def test_bad_rep_is_refused(tiny):
    with pytest.raises(ValueError, match="1 or 2"):
        PolicyValueNet(tiny, rep=3)


def write_empty(path, tiny):
    path.write_bytes(b"")


def write_garbage(path, tiny):
    path.write_bytes(bytes(range(256)) * 4)


def write_cut_short(path, tiny):
    save_checkpoint(default_network(arch=tiny), path)
    path.write_bytes(path.read_bytes()[:1000])


def write_other_objects(path, tiny):
    import pickle

    path.write_bytes(pickle.dumps({"format": 1, "net": {1, 2}}))


def write_misfit(path, tiny):
    # The default architecture claimed for the weights of the tiny one.
    blob = {"format": 1, "architecture": vars(Architecture()), "state_dict": default_network(arch=tiny).state_dict()}
    torch.save(blob, path)


def write_bad_architecture(path, tiny):
    blob = {"format": 1, "architecture": {"channels": 0, "blocks": 1, "value_hidden": 4}, "state_dict": {}}
    torch.save(blob, path)


BAD_CHECKPOINTS = {
    "empty": (write_empty, "the file is empty"),
    "garbage": (write_garbage, "not a file of tensors (other bytes, or other Python objects)"),
    "cut short": (write_cut_short, "not a torch checkpoint file (damaged, cut short, or another kind of file)"),
    "other objects": (write_other_objects, "not a file of tensors (other bytes, or other Python objects)"),
    "misfit weights": (
        write_misfit,
        "its weights do not fit its architecture (32 channels, 3 blocks, value_hidden 64): "
        "24 missing, 21 of the wrong shape, e.g. 'trunk.1.conv1.weight'",
    ),
    "bad architecture": (write_bad_architecture, "its architecture has channels = 0, not a whole number of at least 1"),
    "missing": (None, "No such file or directory"),
}


@pytest.mark.parametrize("role", ["model", "baseline"])
@pytest.mark.parametrize("write, reason", BAD_CHECKPOINTS.values(), ids=BAD_CHECKPOINTS.keys())
def test_a_bad_checkpoint_is_named_with_its_role_and_fault_in_one_line(tmp_path, tiny, role, write, reason):
    path = tmp_path / "net.pt"
    if write:
        write(path, tiny)
    with pytest.raises(CheckpointError) as info:
        load_network(str(path), rep=1, role=role)
    assert str(info.value) == f"{role} checkpoint {path}: {reason}"
