import os
import shutil

import numpy as np
import pytest
import torch

from polycorn_train.cli import commands as cli
from polycorn_train.data.augment import rotate_cells, rotate_positions
from polycorn_train.data.dataset import read_dataset
from polycorn_train.data.stream import HELD_OUT_EVERY, load_window, open_datasets
from polycorn_train.net.checkpoint import TRAINING_KEY, load_start
from polycorn_train.net.network import load_checkpoint
from polycorn_train.train.training import (
    TrainSettings,
    losses,
    make_optimizer,
    sample_batch,
    score_temperature,
    soft_win,
    train,
    train_step,
    with_score_target,
)

FAST = dict(batch_size=16, report_every=2)


class FixedOutputs:
    """Stands in for the network: the same logits for every position."""

    def __init__(self, policy, value, rep=1):
        self.policy, self.value, self.rep = policy, value, rep

    def __call__(self, planes):
        n = len(planes)
        return self.policy.expand(n, -1), self.value.expand(n, -1)


def one_position(dim, legal_tiles, target):
    planes = torch.zeros(1, 5, dim, dim, dtype=torch.bool)
    policy = torch.zeros(1, dim * dim)
    for tile, fraction in zip(legal_tiles, target):
        planes[0, 4, tile // dim, tile % dim] = True
        policy[0, tile] = fraction
    return planes, policy


@pytest.mark.parametrize("rep", [1, 2])
def test_policy_loss_is_the_cross_entropy_over_the_legal_tiles_only(rep):
    dim, legal, target = 3, [1, 4, 8], [0.5, 0.25, 0.25]
    planes, policy = one_position(dim, legal, target)
    if rep == 2:
        planes = planes.permute(0, 2, 3, 1)
    value_target = torch.tensor([[0.5, 0.5, 0.0, 0.0]])
    logits = torch.arange(9, dtype=torch.float32)[None] * 0.3
    value_logits = torch.tensor([[1.0, 0.0, -1.0, 2.0]])
    policy_loss, value_loss, aux = losses(FixedOutputs(logits, value_logits, rep), planes, policy, value_target)
    assert float(aux) == 0

    legal_logits = logits[0, legal]
    expected = -(torch.tensor(target) * torch.log_softmax(legal_logits, 0)).sum()
    torch.testing.assert_close(policy_loss, expected)
    torch.testing.assert_close(value_loss, -(value_target * torch.log_softmax(value_logits, 1)).sum())
    # Logits of tiles that are not legal do not matter, however large.
    elsewhere = logits.clone()
    elsewhere[0, [0, 2, 3, 5, 6, 7]] = 50.0
    torch.testing.assert_close(
        losses(FixedOutputs(elsewhere, value_logits, rep), planes, policy, value_target)[0], expected
    )


@pytest.mark.parametrize("rep", [1, 2])
def test_training_steps_lower_the_loss_on_a_fixed_batch(rep, dataset, tiny_checkpoint):
    window = load_window(open_datasets([dataset(6, rep)]), 10_000)
    net, _ = load_start(tiny_checkpoint, rep)
    settings = TrainSettings(batch_size=32, lr=3e-3)
    optimizer = make_optimizer(net, settings)
    batch = sample_batch(window, window.training_rows(), 0, settings, "cpu")

    def total():
        net.eval()
        with torch.no_grad():
            return sum(float(x) for x in losses(net, *batch))

    before = total()
    for _ in range(20):
        train_step(net, optimizer, batch)
    assert total() < before - 0.05


def test_window_is_the_newest_positions_and_reads_no_older_shard(tmp_path, dataset):
    older = shutil.copytree(dataset(6, games=6, games_per_shard=2), tmp_path / "older")
    newer = dataset(6, games=4, games_per_shard=2)
    _, old_arrays = read_dataset(older)
    _, new_arrays = read_dataset(newer)
    # The older set's first shard lies outside the window: spoil it to show it is never read.
    (older / "shard_00000.npz").write_bytes(b"not a shard")
    size = len(new_arrays["tile"]) + 5
    window = load_window(open_datasets([older, newer]), size)

    tail = {name: np.concatenate([old_arrays[name][-5:], new_arrays[name]]) for name in old_arrays}
    assert window.positions == size
    for name in ("planes", "policy", "value"):
        np.testing.assert_array_equal(getattr(window, name), tail[name])
    np.testing.assert_array_equal(window.held_out, tail["game"] % HELD_OUT_EVERY == 0)
    assert window.held_out.any() and not window.held_out.all()


def test_the_learning_rate_warms_up_then_falls_with_the_whole_trainings_step():
    settings = TrainSettings(lr=1e-3, warmup=10, decay_after=100)
    lrs = [settings.lr_at(step) for step in (0, 4, 9, 50, 100, 400)]
    assert lrs == pytest.approx([1e-4, 5e-4, 1e-3, 1e-3, 1e-3, 5e-4])
    assert TrainSettings(lr=1e-3).lr_at(10**6) == 1e-3


@pytest.mark.parametrize("rep", [1, 2])
def test_window_holds_each_positions_final_owners_and_squares_from_its_whole_game(dataset, rep):
    data = dataset(6, rep, games=4, games_per_shard=2)
    _, arrays = read_dataset(data)
    # Cut through a game: the outcomes still come from the whole game.
    window = load_window(open_datasets([data]), len(arrays["tile"]) - 3)
    tail = {name: a[3:] for name, a in arrays.items()}
    planes = tail["planes"] if rep == 1 else np.moveaxis(tail["planes"], -1, 1)
    squares_by_game = {
        g: np.bincount(arrays["player"][arrays["game"] == g], minlength=4) for g in np.unique(arrays["game"])
    }
    for row in range(window.positions):
        mover, game = int(tail["player"][row]), int(tail["game"][row])
        owner = window.owner[row]
        # Every square on the board now is its owner's at the end too.
        for k in range(4):
            assert (owner[planes[row, k].reshape(-1)] == k + 1).all()
        last = row == window.positions - 1 or tail["game"][row + 1] != game
        if last:  # the final board: the squares before the last tile, and that tile
            board = np.zeros(36, dtype=np.int8)
            for k in range(4):
                board[planes[row, k].reshape(-1)] = k + 1
            board[tail["tile"][row]] = 1
            np.testing.assert_array_equal(owner, board)
        expected = [squares_by_game[game][(mover + k) % 4] for k in range(4)]
        np.testing.assert_array_equal(window.squares[row], expected)


def test_the_soft_win_ranks_the_final_squares_and_tends_to_the_payoff():
    squares = np.array([[12, 10, 9, 8], [9, 9, 5, 5], [10, 10, 10, 10], [40, 0, 0, 0]], dtype=np.float32)
    shares = soft_win(squares, 7)
    np.testing.assert_allclose(shares.sum(axis=1), 1, rtol=1e-6)
    assert (np.diff(shares[0]) < 0).all()  # more squares, a larger share
    np.testing.assert_allclose(shares[1], [shares[1, 0]] * 2 + [shares[1, 2]] * 2)  # equals alike
    np.testing.assert_allclose(shares[2], 0.25)
    np.testing.assert_allclose(shares[3], [1, 0, 0, 0], atol=1e-6)  # a clear lead: the winner's payoff
    # A lead of one square counts e ** (1 / T) times as much.
    assert shares[0, 0] / shares[0, 1] == pytest.approx(np.exp(2 / score_temperature(7)))


def test_the_score_target_blends_the_value_targets_of_training_and_validation(dataset):
    window = load_window(open_datasets([dataset(6, games=4)]), 10**6)
    assert with_score_target(window, 0.0) is window
    blended = with_score_target(window, 0.25)
    expected = 0.75 * window.value + 0.25 * soft_win(window.squares, window.dim)
    np.testing.assert_allclose(blended.value, expected, rtol=1e-6)
    np.testing.assert_allclose(blended.value.sum(axis=1), 1, rtol=1e-5)
    assert blended.planes is window.planes and blended.dim == window.dim
    for share in (-0.1, 1.5, float("nan")):
        with pytest.raises(ValueError, match="score target's share must be between 0 and 1"):
            TrainSettings(score_target=share)


def test_per_cell_targets_turn_with_the_policy(dataset):
    window = load_window(open_datasets([dataset(6)]), 10_000)
    turns = np.arange(window.positions) % 4
    _, policy = rotate_positions(window.planes, window.policy, turns, 1)
    np.testing.assert_array_equal(rotate_cells(window.policy, turns), policy)


def train_once(data, out, init, steps, **schedule):
    return train([data], out, init=str(init), settings=TrainSettings(steps=steps, **FAST, **schedule))


# The learning rate of a step depends on the step counted over the whole
# training, so a schedule continues across the split.
@pytest.mark.parametrize("schedule", [{}, {"warmup": 4, "decay_after": 2}])
def test_a_run_continued_from_its_checkpoint_is_the_run_that_never_stopped(
    tmp_path, dataset, tiny_checkpoint, schedule
):
    data = dataset(6)
    whole = train_once(data, tmp_path / "whole.pt", tiny_checkpoint, 6, **schedule)
    train_once(data, tmp_path / "half.pt", tiny_checkpoint, 3, **schedule)
    resumed = train_once(data, tmp_path / "resumed.pt", tmp_path / "half.pt", 3, **schedule)

    assert (whole.total_steps, resumed.total_steps, resumed.steps) == (6, 6, 3)
    assert resumed.train == whole.train and resumed.validation == whole.validation
    a = torch.load(tmp_path / "whole.pt", weights_only=True)
    b = torch.load(tmp_path / "resumed.pt", weights_only=True)
    assert a["state_dict"].keys() == b["state_dict"].keys()
    for name in a["state_dict"]:
        assert torch.equal(a["state_dict"][name], b["state_dict"][name]), name
    opt_a, opt_b = a[TRAINING_KEY]["optimizer"], b[TRAINING_KEY]["optimizer"]
    for index, state in opt_a["state"].items():
        for key, tensor in state.items():
            assert torch.equal(tensor, opt_b["state"][index][key]), (index, key)
    assert a[TRAINING_KEY]["step"] == 6 and (a[TRAINING_KEY]["dim"], a[TRAINING_KEY]["rep"]) == (6, 1)
    # What the inference server loads, and it plays as trained.
    assert load_checkpoint(tmp_path / "resumed.pt").arch == load_checkpoint(tiny_checkpoint).arch
    assert sorted(p.name for p in tmp_path.iterdir()) == ["half.pt", "resumed.pt", "whole.pt"]


def test_cli_train_reports_progress_and_one_summary_line(tmp_path, dataset, tiny_checkpoint, capsys):
    out = tmp_path / "net.pt"
    argv = ["train", "--data", dataset(6), dataset(6, games=2), "--out", str(out), "--init", tiny_checkpoint]
    assert cli.main(argv + ["--steps", "4", "--batch-size", "8", "--report-every", "2", "--threads", "1"]) == 0
    captured = capsys.readouterr()
    [summary] = captured.out.splitlines()
    assert summary.startswith("train finished 4 steps (4 in all) on ") and "of 2 data sets" in summary
    assert "validation policy" in summary and str(out) in summary
    progress = captured.err.splitlines()
    assert [line.split(":")[0] for line in progress] == ["train step 2/4 (2 in all)", "train step 4/4 (4 in all)"]
    assert all("policy" in line and "value" in line for line in progress)
    assert load_checkpoint(out).arch == load_checkpoint(tiny_checkpoint).arch


@pytest.mark.parametrize("interrupt_at, written", [(3, True), (0, False)], ids=["after 3 steps", "before a step"])
def test_cli_train_stopped_by_ctrl_c_keeps_the_steps_taken_and_says_so(
    tmp_path, dataset, tiny_checkpoint, capsys, monkeypatch, interrupt_at, written
):
    import signal

    import polycorn_train.train.training as training

    out = tmp_path / "net.pt"
    taken = []
    step = training.train_step

    def interrupted_step(*args):
        if len(taken) + 1 == interrupt_at:
            os.kill(os.getpid(), signal.SIGINT)  # in the middle of the third step: it still ends whole
        taken.append(step(*args))
        return taken[-1]

    def interrupted_window(*args):
        os.kill(os.getpid(), signal.SIGINT)
        return load_window(*args)

    monkeypatch.setattr(training, "train_step", interrupted_step)
    if not interrupt_at:
        monkeypatch.setattr(training, "load_window", interrupted_window)
    argv = ["train", "--data", dataset(6), "--out", str(out), "--init", tiny_checkpoint, "--steps", "50"]
    assert cli.main(argv + ["--batch-size", "8", "--report-every", "2", "--threads", "1"]) == 130
    [summary] = capsys.readouterr().out.splitlines()
    if written:
        assert summary.startswith("train interrupted after 3 of 50 steps (3 in all) on ")
        assert summary.endswith(f"; checkpoint {out}")
        assert load_start(str(out), 1)[1].step == len(taken) == 3
    else:
        assert summary == f"train interrupted before its first step: nothing written to {out}"
        assert not out.exists() and not taken


def snapshot(*dirs):
    """Every file under the directories with its bytes."""
    files = {}
    for d in dirs:
        for root, _, names in os.walk(d):
            for name in names:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    files[path] = f.read()
    return files


def corrupt(data, how):
    shard = os.path.join(data, "shard_00000.npz")
    if how == "garbage":
        with open(shard, "wb") as f:
            f.write(b"PK\x03\x04 not a zip archive")
    elif how == "truncated":
        with open(shard, "rb+") as f:
            f.truncate(os.path.getsize(shard) // 2)
    elif how == "wrong shape":
        with np.load(shard) as z:
            arrays = dict(z)
        arrays["policy"] = arrays["policy"][:, :-1]
        np.savez_compressed(shard, **arrays)
    else:
        with np.load(shard) as z:
            arrays = dict(z)
        if how == "no legal tile":
            arrays["planes"][3, 4] = False
        else:  # some policy on a tile that is not legal
            arrays["policy"][3, np.flatnonzero(~arrays["planes"][3, 4].reshape(-1))[0]] = 0.1
        np.savez_compressed(shard, **arrays)


@pytest.mark.parametrize(
    "case, message",
    [
        ("no manifest", "not a data set (no manifest.json)"),
        ("missing directory", "no such data directory"),
        ("sides differ", "board side 7 and layout 1, but"),
        ("layouts differ", "board side 6 and layout 2, but"),
        ("network trained on another side", "was trained on side 7 and layout 1"),
        ("init not a checkpoint", "init checkpoint"),
        ("garbage", "corrupt shard"),
        ("truncated", "corrupt shard"),
        ("wrong shape", "corrupt shard (policy is float32"),
        ("no legal tile", "corrupt shard (a position without a legal tile)"),
        ("policy off the legal tiles", "corrupt shard (policy on tiles that are not legal)"),
    ],
)
def test_bad_input_gives_one_line_and_changes_nothing(case, message, tmp_path, dataset, tiny_checkpoint, refused):
    data = str(shutil.copytree(dataset(6), tmp_path / "data"))
    out = tmp_path / "out" / "net.pt"
    out.parent.mkdir()
    init = tiny_checkpoint
    extra = []
    if case == "no manifest":
        os.unlink(os.path.join(data, "manifest.json"))
    elif case == "missing directory":
        extra = [str(tmp_path / "nowhere")]
    elif case == "sides differ":
        extra = [dataset(7, games=2)]
    elif case == "layouts differ":
        extra = [dataset(6, rep=2, games=2)]
    elif case == "network trained on another side":
        init = str(tmp_path / "seven.pt")
        train([dataset(7, games=2)], init, init=tiny_checkpoint, settings=TrainSettings(steps=1, batch_size=4))
    elif case == "init not a checkpoint":
        init = os.path.join(data, "manifest.json")
    else:
        corrupt(data, case)
    out.write_bytes(b"the previous checkpoint")
    before = snapshot(tmp_path)

    code, line = refused(["train", "--data", data, *extra, "--out", out, "--init", init, "--steps", 2, "--threads", 1])
    assert code == 1 and message in line
    assert snapshot(tmp_path) == before
