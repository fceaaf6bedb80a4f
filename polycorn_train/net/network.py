"""The policy-value network: a small residual convolutional net.

Input: the five boolean channels of a position, seen from the player to move,
in the layout chosen by ``rep`` (1: planes first, ``5 x dim x dim``; 2: cells
first, ``dim x dim x 5``), batched along a leading axis. Output: ``dim * dim``
policy logits (tile = row * dim + column) and four value logits, element k
belonging to the k-th player after the player to move in seat order.

The policy and value heads each read the trunk through ``head_channels``
channels: with only two (the first networks' heads) the policy head had too
little room to tell the legal tiles apart and mostly gave them all its bias.
With ``aux`` the network also predicts, for training only, the final owner of
every cell and the squares each player has laid by the end of the game
(``forward_aux``); play reads policy and value alone.

The net is fully convolutional up to a global pooling in the value head, so one
set of weights plays on any board size.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import asdict, dataclass, fields
from typing import cast

import torch
import torch.nn.functional as F
from torch import nn

from ..common.config import IN_CHANNELS, VALUE_OUTPUTS, check_rep

CHECKPOINT_FORMAT = 1
# The embedded default network is this architecture, freshly initialised from
# this seed: every run without a checkpoint plays the same network.
DEFAULT_SEED = 20240607


@dataclass(frozen=True)
class Architecture:
    channels: int = 32
    blocks: int = 3
    value_hidden: int = 64
    head_channels: int = 32
    aux: int = 1  # 1: the auxiliary heads of the finished game's owners and squares


# Checkpoints written before the heads could widen name only these three; they
# are the heads of two channels without auxiliary heads.
EARLY_FIELDS = ("channels", "blocks", "value_hidden")
EARLY_HEADS = {"head_channels": 2, "aux": 0}
# Classes of the ownership target: no one, then the player to move and the
# next three in seat order.
OWNER_CLASSES = 5


DEFAULT_ARCHITECTURE = Architecture()


class ResidualBlock(nn.Module):
    def __init__(self, channels: int):
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)

    def forward(self, x):
        y = F.relu(self.bn1(self.conv1(x)))
        y = self.bn2(self.conv2(y))
        return F.relu(x + y)


class PolicyValueNet(nn.Module):
    def __init__(self, arch: Architecture = DEFAULT_ARCHITECTURE, rep: int = 1):
        super().__init__()
        check_rep(rep)
        self.arch = arch
        self.rep = rep
        c = arch.channels
        self.stem = nn.Sequential(nn.Conv2d(IN_CHANNELS, c, 3, padding=1, bias=False), nn.BatchNorm2d(c), nn.ReLU())
        self.trunk = nn.Sequential(*[ResidualBlock(c) for _ in range(arch.blocks)])
        h = arch.head_channels
        self.policy_head = nn.Sequential(
            nn.Conv2d(c, h, 1, bias=False), nn.BatchNorm2d(h), nn.ReLU(), nn.Conv2d(h, 1, 1)
        )
        self.value_conv = nn.Sequential(nn.Conv2d(c, h, 1, bias=False), nn.BatchNorm2d(h), nn.ReLU())
        self.value_fc = nn.Sequential(
            nn.Linear(2 * h, arch.value_hidden), nn.ReLU(), nn.Linear(arch.value_hidden, VALUE_OUTPUTS)
        )
        if arch.aux:
            self.owner_head = nn.Conv2d(c, OWNER_CLASSES, 1)
            self.squares_fc = nn.Linear(2 * h, VALUE_OUTPUTS)

    def _features(self, planes: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        if self.rep == 2:
            planes = planes.permute(0, 3, 1, 2)
        x = planes.to(cast(nn.Conv2d, self.stem[0]).weight.dtype)
        x = self.trunk(self.stem(x))
        v = self.value_conv(x)
        # Mean and max over the board of each value plane: size independent.
        pooled = torch.cat([v.mean(dim=(2, 3)), v.amax(dim=(2, 3))], dim=1)
        return x, pooled

    def forward(self, planes: torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        """planes: (batch, 5, dim, dim) for rep 1 or (batch, dim, dim, 5) for
        rep 2, any dtype. Returns (policy logits (batch, dim*dim), value logits
        (batch, 4))."""
        x, pooled = self._features(planes)
        return self.policy_head(x).flatten(1), self.value_fc(pooled)

    def forward_aux(self, planes: torch.Tensor):
        """``forward``'s two outputs, then (with ``aux``, else None twice) the
        ownership logits (batch, 5, dim*dim) and the predicted squares laid
        by the end (batch, 4), both relative to the player to move."""
        x, pooled = self._features(planes)
        policy, value = self.policy_head(x).flatten(1), self.value_fc(pooled)
        if not self.arch.aux:
            return policy, value, None, None
        return policy, value, self.owner_head(x).flatten(2), self.squares_fc(pooled)


def default_network(rep: int = 1, arch: Architecture = DEFAULT_ARCHITECTURE) -> PolicyValueNet:
    """A fresh network initialised from the fixed seed, without touching the
    caller's random state."""
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(DEFAULT_SEED)
        return PolicyValueNet(arch, rep)


def save_checkpoint(net: PolicyValueNet, path: str | os.PathLike, extra: dict | None = None) -> None:
    """Writes the architecture and the weights, and the entries of ``extra``
    beside them (loadable with ``weights_only``: tensors, numbers, strings,
    lists, tuples and dicts); the file appears complete or not at all."""
    blob = {
        **(extra or {}),
        "format": CHECKPOINT_FORMAT,
        "architecture": asdict(net.arch),
        "state_dict": net.state_dict(),
    }
    path = os.fspath(path)
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        torch.save(blob, tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


class CheckpointError(ValueError):
    """A checkpoint that cannot be played; the text names the file, its role
    and what is wrong with it."""


def _read(path: str):
    import pickle

    if os.path.isfile(path) and os.path.getsize(path) == 0:
        raise ValueError("the file is empty")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # torch's remarks on pickle protocols
            return torch.load(path, map_location="cpu", weights_only=True)
    except OSError as exc:
        raise ValueError(exc.strerror or str(exc)) from None
    except EOFError:
        raise ValueError("the file ends too early (cut short?)") from None
    except pickle.UnpicklingError:
        # torch's own text here advises loading without weights_only, which
        # would run whatever code the file holds: not repeated.
        raise ValueError("not a file of tensors (other bytes, or other Python objects)") from None
    except Exception:
        raise ValueError("not a torch checkpoint file (damaged, cut short, or another kind of file)") from None


def _architecture(entry) -> Architecture:
    names = [f.name for f in fields(Architecture)]
    if isinstance(entry, dict) and sorted(entry) == sorted(EARLY_FIELDS):
        entry = {**entry, **EARLY_HEADS}
    if not isinstance(entry, dict) or sorted(entry) != sorted(names):
        raise ValueError(f"its architecture entry is not one of {', '.join(names)}")
    for name in names:
        value = entry[name]
        least = 0 if name in ("blocks", "aux") else 1
        if isinstance(value, bool) or not isinstance(value, int) or value < least:
            raise ValueError(f"its architecture has {name} = {value!r}, not a whole number of at least {least}")
    if entry["aux"] > 1:
        raise ValueError(f"its architecture has aux = {entry['aux']!r}, not 0 or 1")
    return Architecture(**entry)


def _check_weights(state, arch: Architecture, rep: int) -> None:
    """Compares the weights with those of the architecture (built without
    memory), so that a misfit is told in one sentence."""
    with torch.device("meta"):
        expected = {name: tuple(t.shape) for name, t in PolicyValueNet(arch, rep).state_dict().items()}
    if not isinstance(state, dict):
        raise ValueError("its state_dict entry is not a dictionary of tensors")
    missing = [name for name in expected if name not in state]
    unexpected = [name for name in state if name not in expected]
    misfit = [
        name
        for name in expected
        if name in state and not (isinstance(state[name], torch.Tensor) and tuple(state[name].shape) == expected[name])
    ]
    if missing or unexpected or misfit:
        counts = [
            f"{len(names)} {what}"
            for names, what in ((missing, "missing"), (unexpected, "unexpected"), (misfit, "of the wrong shape"))
            if names
        ]
        first = (missing or unexpected or misfit)[0]
        raise ValueError(
            f"its weights do not fit its architecture ({arch.channels} channels, {arch.blocks} blocks, "
            f"value_hidden {arch.value_hidden}): {', '.join(counts)}, e.g. {first!r}"
        )


def load_checkpoint(path: str | os.PathLike, rep: int = 1, role: str = "network") -> PolicyValueNet:
    """The network saved at ``path``. Anything else raises CheckpointError
    naming the file, its ``role`` (model, baseline) and the fault."""
    path = os.fspath(path)
    try:
        blob = _read(path)
        if not isinstance(blob, dict) or blob.get("format") != CHECKPOINT_FORMAT:
            raise ValueError(f"not a polycorn network checkpoint (no format {CHECKPOINT_FORMAT} entry)")
        arch = _architecture(blob.get("architecture"))
        _check_weights(blob.get("state_dict"), arch, rep)
        net = PolicyValueNet(arch, rep)
        net.load_state_dict(blob["state_dict"])
    except ValueError as exc:
        raise CheckpointError(f"{role} checkpoint {path}: {exc}") from None
    return net


def load_network(model: str | None, rep: int = 1, role: str = "network") -> PolicyValueNet:
    """The checkpoint at ``model``, or the default network for None or
    "default"."""
    if model is None or model == "default":
        return default_network(rep)
    return load_checkpoint(model, rep, role)
