"""Training the policy-value network on the positions of self-play data sets.

Losses, per position:

- policy: the cross-entropy of the network's policy against the search's
  visit fractions, with the softmax taken over the legal tiles only (channel
  4 of the input). The module turns the policy logits into priors the same
  way, so the logits of other tiles never matter in play; the masked loss is
  the cross-entropy of exactly the distribution the search uses, and spends
  nothing on tiles the target is zero on anyway.
- value: the cross-entropy of the softmax of the four value logits against
  the payoff shares rotated to the player to move (they sum to 1, and the
  module reads the value logits through a softmax too).
- with the network's auxiliary heads, two more targets that the finished
  game gives every one of its positions: the final owner of every cell (a
  cross-entropy per cell, averaged over the board) and the squares each
  player laid by the end (a squared error, scaled to about one). They are
  many more numbers per position than one payoff, and they train the trunk
  to see what the value has to sum up; play never reads them.

The optimizer is AdamW (a small decoupled weight decay). The learning rate
follows the schedule of ``TrainSettings.lr_at``, a function of the step
counted over the network's whole training. Every sample is
turned a random number of quarter turns (``augment``). The batch of step s
is drawn from a generator seeded with (seed, s) alone, so a run continued
from its checkpoint repeats, bit for bit, the run that never stopped.
"""

from __future__ import annotations

import os
import sys
import time
from contextlib import nullcontext
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

from ..data.augment import rotate_cells, rotate_positions
from ..data.stream import TrainingDataError, Window, load_window, open_datasets
from ..net.checkpoint import TrainingState, load_start, save_training_checkpoint

# The validation loss is measured on at most this many held-out positions,
# the newest, so that a report costs the same whatever the window.
VALIDATION_POSITIONS = 4096
EVAL_BATCH = 512
# Weights of the auxiliary losses beside the policy and value losses.
OWNER_WEIGHT = 0.5
SQUARES_WEIGHT = 0.5


@dataclass(frozen=True)
class TrainSettings:
    steps: int = 1000
    batch_size: int = 256
    lr: float = 1e-3
    weight_decay: float = 1e-2
    window: int = 100_000
    device: str = "cpu"
    report_every: int = 100
    seed: int = 0
    threads: int | None = None  # torch threads; None leaves torch's setting alone
    # The learning rate rises linearly over the first ``warmup`` steps of the
    # network's training and from step ``decay_after`` on falls as the
    # inverse square root of the step (0: neither).
    warmup: int = 0
    decay_after: int = 0
    aux_targets: bool = True  # train the auxiliary heads, when the network has them
    # The share of the value target taken from the soft win of the final
    # squares (see ``soft_win``) instead of the payoff (0: the payoff alone).
    score_target: float = 0.0

    def lr_at(self, step: int) -> float:
        """The learning rate of step ``step`` (counted from 0 over the whole
        training, earlier runs included)."""
        lr = self.lr
        if self.warmup:
            lr *= min(1.0, (step + 1) / self.warmup)
        if self.decay_after and step > self.decay_after:
            lr *= (self.decay_after / step) ** 0.5
        return lr

    def __post_init__(self):
        if self.steps < 0:
            raise ValueError(f"steps must not be negative, not {self.steps}")
        if self.warmup < 0 or self.decay_after < 0:
            raise ValueError("warmup and decay_after must not be negative")
        for name in ("batch_size", "window", "report_every", "threads"):
            if getattr(self, name) is not None and getattr(self, name) < 1:
                raise ValueError(f"{name} must be at least 1, not {getattr(self, name)}")
        if not 0 < self.lr < float("inf"):  # NaN fails too
            raise ValueError(f"the learning rate must be a finite number above 0, not {self.lr}")
        if not 0 <= self.score_target <= 1:  # NaN fails too
            raise ValueError(f"the score target's share must be between 0 and 1, not {self.score_target}")
        if not 0 <= self.weight_decay < float("inf"):
            raise ValueError(f"the weight decay must be a finite number of at least 0, not {self.weight_decay}")


@dataclass(frozen=True)
class Losses:
    policy: float
    value: float

    def __str__(self) -> str:
        return f"policy {self.policy:.4f} value {self.value:.4f}"


@dataclass(frozen=True)
class Report:
    step: int  # steps taken in all, the checkpoint's included
    done: int  # steps taken by this run
    steps: int  # steps this run takes
    train: Losses  # mean over the steps since the last report
    validation: Losses | None  # on the held-out positions; None without any
    seconds: float

    def line(self) -> str:
        held_out = f", validation {self.validation}" if self.validation else ""
        rate = self.done / self.seconds if self.seconds > 0 else float("inf")
        return f"train step {self.done}/{self.steps} ({self.step} in all): {self.train}{held_out}; {rate:.1f} steps/s"


@dataclass
class TrainResult:
    out: str
    steps: int
    total_steps: int
    positions: int
    held_out: int
    datasets: int
    seconds: float
    reports: list = field(default_factory=list)
    interrupted: bool = False
    asked: int = 0  # the steps asked for; ``steps`` were taken

    @property
    def train(self) -> Losses | None:
        return self.reports[-1].train if self.reports else None

    @property
    def validation(self) -> Losses | None:
        return self.reports[-1].validation if self.reports else None

    def summary(self) -> str:
        losses = f": {self.train}" if self.train else ""
        if self.validation:
            losses += f", validation {self.validation}"
        state = f"interrupted after {self.steps} of {self.asked}" if self.interrupted else f"finished {self.steps}"
        written = f"checkpoint {self.out}" if self.steps or not self.interrupted else f"nothing written to {self.out}"
        return (
            f"train {state} steps ({self.total_steps} in all) on {self.positions} positions "
            f"({self.held_out} held out) of {self.datasets} data set{'s' if self.datasets != 1 else ''}"
            f"{losses}; {self.seconds:.1f} s; {written}"
        )


def legal_mask(planes: torch.Tensor, rep: int) -> torch.Tensor:
    """(batch, dim * dim) booleans: the tiles of the legal-tiles channel."""
    legal = planes[:, 4] if rep == 1 else planes[..., 4]
    return legal.flatten(1).bool()


def squares_scale(dim: int) -> float:
    """About the squares a player lays in a whole game: a quarter of the
    board, at most all 89 of its pieces."""
    return min(89.0, dim * dim / 4)


def score_temperature(dim: int) -> float:
    """The squares by which a lead counts e times more in ``soft_win``: an
    eighth of a player's squares in a whole game (1.5 at 7 x 7, 11 at 20 x 20)."""
    return squares_scale(dim) / 8


def soft_win(squares: np.ndarray, dim: int) -> np.ndarray:
    """The payoff made smooth: a softmax of the final squares, so that a
    win by one square counts about twice the runner-up and a clear lead
    almost as a win (the payoff is its limit at a temperature of 0). Unlike
    the payoff, which a square or two decide, it tells the value how far
    each player was from winning."""
    scaled = squares / score_temperature(dim)
    e = np.exp(scaled - scaled.max(axis=1, keepdims=True))
    return (e / e.sum(axis=1, keepdims=True)).astype(np.float32)


def with_score_target(window: Window, share: float) -> Window:
    """The window with its value targets blended: ``share`` of the soft win
    of the final squares, the rest the payoff."""
    if not share or window.squares is None:
        return window
    value = (1 - share) * window.value + share * soft_win(window.squares, window.dim)
    return replace(window, value=value.astype(np.float32))


def losses(net, planes: torch.Tensor, policy: torch.Tensor, value: torch.Tensor, owner=None, squares=None) -> tuple:
    """(policy loss, value loss, auxiliary loss), each the mean over the
    batch; the auxiliary loss is 0 without the heads or the targets."""
    if owner is None:
        (policy_logits, value_logits), owner_logits = net(planes), None
    else:
        policy_logits, value_logits, owner_logits, squares_out = net.forward_aux(planes)
    legal = legal_mask(planes, net.rep)
    # Every position has a legal tile, so no row is masked whole.
    log_prior = F.log_softmax(policy_logits.masked_fill(~legal, float("-inf")), dim=1)
    policy_loss = -torch.where(legal, policy * log_prior, torch.zeros_like(log_prior)).sum(dim=1).mean()
    value_loss = -(value * F.log_softmax(value_logits, dim=1)).sum(dim=1).mean()
    aux = torch.zeros((), device=value_loss.device)
    if owner_logits is not None:
        dim = round(policy.shape[1] ** 0.5)
        aux = OWNER_WEIGHT * F.cross_entropy(owner_logits, owner.long())
        aux = aux + SQUARES_WEIGHT * F.mse_loss(squares_out, squares / squares_scale(dim))
    return policy_loss, value_loss, aux


def make_optimizer(net, settings: TrainSettings):
    return torch.optim.AdamW(net.parameters(), lr=settings.lr, weight_decay=settings.weight_decay)


def train_step(net, optimizer, batch) -> Losses:
    """One step of the optimizer on one batch (planes, policy, value)."""
    net.train()
    optimizer.zero_grad(set_to_none=True)
    policy_loss, value_loss, aux_loss = losses(net, *batch)
    (policy_loss + value_loss + aux_loss).backward()
    optimizer.step()
    return Losses(policy_loss.item(), value_loss.item())


def sample_batch(window: Window, rows: np.ndarray, step: int, settings: TrainSettings, device) -> tuple:
    """The batch of step ``step``: positions drawn from ``rows``, each turned a
    random number of quarter turns."""
    rng = np.random.default_rng([settings.seed, step])
    chosen = rows[rng.integers(len(rows), size=settings.batch_size)]
    turns = rng.integers(4, size=settings.batch_size)
    planes, policy = rotate_positions(window.planes[chosen], window.policy[chosen], turns, window.rep)
    arrays = [planes, policy, np.ascontiguousarray(window.value[chosen])]
    if settings.aux_targets and window.owner is not None and window.squares is not None:
        arrays += [rotate_cells(window.owner[chosen], turns), np.ascontiguousarray(window.squares[chosen])]
    return tuple(torch.from_numpy(a).to(device) for a in arrays)


def validation_losses(net, window: Window, device) -> Losses | None:
    rows = window.validation_rows()[-VALIDATION_POSITIONS:]
    if not len(rows):
        return None
    net.eval()
    totals = np.zeros(2)
    with torch.inference_mode():
        for start in range(0, len(rows), EVAL_BATCH):
            part = rows[start : start + EVAL_BATCH]
            batch = (torch.from_numpy(a[part]).to(device) for a in (window.planes, window.policy, window.value))
            totals += [float(x) * len(part) for x in losses(net, *batch)[:2]]
    return Losses(*(totals / len(rows)))


def choose_device(requested: str) -> torch.device:
    if requested.startswith("cuda") and not torch.cuda.is_available():
        print("polycorn train: CUDA is not available, training on the CPU", file=sys.stderr)
        return torch.device("cpu")
    return torch.device(requested)


def _check_out(out) -> None:
    path = Path(out)
    if path.is_dir():
        raise ValueError(f"{out} is a directory, not a checkpoint file")
    if path.parent != Path() and not path.parent.is_dir():
        raise FileNotFoundError(f"no directory {path.parent} for the checkpoint {out}")


def train(
    data_dirs, out, init: str | None = "default", settings: TrainSettings = TrainSettings(), report=None, guard=None
):
    """Trains the network ``init`` (a checkpoint, or "default") for
    ``settings.steps`` steps on the window of the data sets (oldest first)
    and writes the result to the checkpoint ``out``. Calls ``report`` with a
    ``Report`` at every multiple of ``settings.report_every`` steps in all
    and after the last step.
    Returns a ``TrainResult``. Bad input raises before anything is written.
    With ``guard`` (an InterruptGuard), every step runs whole, and a Ctrl-C
    or SIGTERM once training has begun ends it after the step in progress:
    the steps taken are written to ``out`` as if they were all that was
    asked for, and the result says ``interrupted`` (a run from that
    checkpoint goes on with the same batches)."""
    _check_out(out)
    datasets = open_datasets(data_dirs)
    dim, rep = datasets[0].dim, datasets[0].rep
    net, state = load_start(init, rep)
    if state.dim is not None and (state.dim, state.rep) != (dim, rep):
        raise TrainingDataError(
            f"{datasets[0].path}: board side {dim} and layout {rep}, but the network {init} was trained "
            f"on side {state.dim} and layout {state.rep}"
        )
    window = with_score_target(load_window(datasets, settings.window), settings.score_target)
    rows = window.training_rows()
    if not len(rows):
        raise TrainingDataError(f"no positions to train on: all {window.positions} in the window are held out")

    device = choose_device(settings.device)
    if settings.threads is not None:
        torch.set_num_threads(settings.threads)
    net.to(device)
    optimizer = make_optimizer(net, settings)
    if state.optimizer is not None:
        optimizer.load_state_dict(state.optimizer)
        for group in optimizer.param_groups:
            group["lr"], group["weight_decay"] = settings.lr, settings.weight_decay

    start = time.monotonic()
    result = TrainResult(
        out=os.fspath(out),
        steps=settings.steps,
        total_steps=state.step + settings.steps,
        positions=window.positions,
        held_out=int(window.held_out.sum()),
        datasets=len(datasets),
        seconds=0.0,
        asked=settings.steps,
    )
    whole = guard.critical if guard is not None else nullcontext
    sums, since, taken = np.zeros(2), 0, 0
    try:
        for done in range(1, settings.steps + 1):
            with whole():  # a step is taken whole or not at all
                step = state.step + done - 1
                for group in optimizer.param_groups:
                    group["lr"] = settings.lr_at(step)
                step_losses = train_step(net, optimizer, sample_batch(window, rows, step, settings, device))
                taken = done
                sums += (step_losses.policy, step_losses.value)
                since += 1
                # On the same steps however the run was split, so that resumed runs report alike.
                if (step + 1) % settings.report_every == 0 or done == settings.steps:
                    entry = Report(
                        step=step + 1,
                        done=done,
                        steps=settings.steps,
                        train=Losses(*(sums / since)),
                        validation=validation_losses(net, window, device),
                        seconds=time.monotonic() - start,
                    )
                    result.reports.append(entry)
                    if report is not None:
                        report(entry)
                    sums, since = np.zeros(2), 0
    except KeyboardInterrupt:
        if guard is None:
            raise
        result.interrupted = True
    result.steps = taken
    result.total_steps = state.step + taken
    if taken or not result.interrupted:  # an interrupt before the first step leaves ``out`` as it was
        try:
            with whole():  # the checkpoint is written whole, or not at all
                trained = TrainingState(result.total_steps, None, dim, rep)
                save_training_checkpoint(net.cpu(), optimizer, trained, out)
        except KeyboardInterrupt:  # came while it was written: it is whole
            result.interrupted = True
    result.seconds = time.monotonic() - start
    return result
