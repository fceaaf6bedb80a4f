"""Training checkpoints: a network checkpoint (architecture and weights, as
``network.load_checkpoint`` reads it) that also carries what training needs
to go on exactly where it stopped: the optimizer's state, the number of
steps taken, and the board side and layout of the data it was trained on.

Everything in it is a tensor, a number, a string or a container of those, so
it loads with ``torch.load(weights_only=True)`` like any other checkpoint.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import torch

from .network import PolicyValueNet, default_network, load_checkpoint, save_checkpoint

TRAINING_KEY = "training"


@dataclass
class TrainingState:
    step: int = 0
    optimizer: dict | None = None
    dim: int | None = None  # None: a network that was never trained here
    rep: int | None = None


def _state_of(blob, path) -> TrainingState:
    entry = blob.get(TRAINING_KEY) if isinstance(blob, dict) else None
    if entry is None:
        return TrainingState()
    if not (
        isinstance(entry, dict)
        and isinstance(entry.get("step"), int)
        and entry["step"] >= 0
        and isinstance(entry.get("optimizer"), dict)
        and isinstance(entry.get("dim"), int)
        and entry.get("rep") in (1, 2)
    ):
        raise ValueError(f"{path}: malformed training state in the checkpoint")
    return TrainingState(entry["step"], entry["optimizer"], entry["dim"], entry["rep"])


def load_start(init: str | None, rep: int) -> tuple:
    """(network, training state) to start from: the default network with no
    history for None or "default", else the checkpoint at ``init``, with its
    training state when it has one."""
    if init is None or init == "default":
        return default_network(rep), TrainingState()
    net = load_checkpoint(init, rep, role="init")
    blob = torch.load(os.fspath(init), map_location="cpu", weights_only=True)
    return net, _state_of(blob, init)


def save_training_checkpoint(net: PolicyValueNet, optimizer, state: TrainingState, path) -> None:
    """The network with ``state`` (its optimizer taken from ``optimizer``),
    written whole: a temporary file renamed into place."""
    training = {"step": state.step, "optimizer": optimizer.state_dict(), "dim": state.dim, "rep": state.rep}
    save_checkpoint(net, path, extra={TRAINING_KEY: training})
