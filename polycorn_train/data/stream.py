"""The training window: the newest positions of one or more data sets.

The data sets are taken in the order given, oldest first, and within a data
set the shards in the order of its manifest, so the window is the tail of
that sequence: the most recent ``positions`` positions. Only the shards that
reach into the window are read, newest first and one at a time, each straight
into arrays of the window's size, so memory stays bounded by the window (and
one shard), not by the data on disk.

Every game whose number in its data set is a multiple of ``HELD_OUT_EVERY``
is held out: its positions are never trained on and give the validation loss.

A position whose policy is all zero was searched only cheaply (the playout
cap): it stays in its shard, so that its game is whole, but is neither
trained on nor held out.

Besides the search's targets, the window holds what the end of each game
tells about every position of it (shards hold whole games, so it is read
from the shard before the window cuts it): the final owner of every cell and
the squares each player laid, both relative to the player to move.
"""

from __future__ import annotations

import json
import zipfile
import zlib
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..common.config import input_shape
from .dataset import ARRAYS, FORMAT, MANIFEST

# 10 % of the games, chosen by game number so that a game stays on one side
# whatever the window and however often training resumes; enough held-out
# positions that the validation loss tells a real change from noise.
HELD_OUT_EVERY = 10


class TrainingDataError(ValueError):
    """A data directory that cannot be trained on."""


@dataclass(frozen=True)
class DataSet:
    path: Path
    dim: int
    rep: int
    shards: list  # manifest entries: {"file", "games", "positions"}
    cheap_searches: bool = False  # made with the playout cap: some positions have no policy target

    @property
    def positions(self) -> int:
        return sum(s["positions"] for s in self.shards)


@dataclass
class Window:
    """The window's positions (oldest first) and which of them are held out."""

    planes: np.ndarray
    policy: np.ndarray
    value: np.ndarray
    held_out: np.ndarray
    dim: int
    rep: int
    # Final owner of each cell, P x D·D int8: 0 no one, 1 + k the k-th player
    # after the player to move (0: that player itself), as the value order.
    owner: np.ndarray | None = None
    # Squares each player laid by the end, P x 4 float32, in the value order.
    squares: np.ndarray | None = None
    # Which positions have a policy target (None: all of them).
    targeted: np.ndarray | None = None

    @property
    def positions(self) -> int:
        return len(self.value)

    def _with_target(self, rows: np.ndarray) -> np.ndarray:
        return rows if self.targeted is None else rows & self.targeted

    def training_rows(self) -> np.ndarray:
        return np.flatnonzero(self._with_target(~self.held_out))

    def validation_rows(self) -> np.ndarray:
        return np.flatnonzero(self._with_target(self.held_out))


def _entry_ok(entry) -> bool:
    return (
        isinstance(entry, dict)
        and isinstance(entry.get("file"), str)
        and Path(entry["file"]).name == entry["file"]
        and isinstance(entry.get("positions"), int)
        and entry["positions"] >= 0
    )


def open_dataset(data_dir) -> DataSet:
    path = Path(data_dir)
    manifest_path = path / MANIFEST
    if not path.is_dir():
        raise TrainingDataError(f"{path}: no such data directory")
    if not manifest_path.is_file():
        raise TrainingDataError(f"{path}: not a data set (no {MANIFEST})")
    try:
        manifest = json.loads(manifest_path.read_text())
    except (OSError, ValueError) as exc:
        raise TrainingDataError(f"{manifest_path}: unreadable manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise TrainingDataError(f"{path}: not a polycorn self-play data set")
    settings = manifest.get("settings")
    shards = manifest.get("shards")
    if (
        not isinstance(settings, dict)
        or not isinstance(settings.get("dim"), int)
        or settings["dim"] < 1
        or settings.get("rep") not in (1, 2)
        or not isinstance(shards, list)
        or not all(_entry_ok(s) for s in shards)
    ):
        raise TrainingDataError(f"{manifest_path}: malformed manifest")
    share = settings.get("full_search_share", 1.0)
    cheap = isinstance(share, (int, float)) and share < 1
    return DataSet(path, settings["dim"], settings["rep"], shards, cheap)


def open_datasets(data_dirs) -> list:
    """The data sets, checked to exist and to share one board side and layout."""
    datasets = [open_dataset(d) for d in data_dirs]
    if not datasets:
        raise TrainingDataError("no data set given")
    first = datasets[0]
    for other in datasets[1:]:
        if (other.dim, other.rep) != (first.dim, first.rep):
            raise TrainingDataError(
                f"{other.path}: board side {other.dim} and layout {other.rep}, but {first.path} has "
                f"side {first.dim} and layout {first.rep}"
            )
    return datasets


def training_positions(dataset: DataSet) -> int:
    """The positions of the data set that training reads: those of the games
    that are not held out with a policy target (only the shards' game
    numbers are read, and their policies where the playout cap left some
    positions without one)."""
    total = 0
    for entry in dataset.shards:
        if entry["positions"]:
            try:
                with np.load(dataset.path / entry["file"], allow_pickle=False) as shard:
                    read = shard["game"] % HELD_OUT_EVERY != 0
                    if dataset.cheap_searches:
                        read &= shard["policy"].any(axis=1)
                    total += int(read.sum())
            except (OSError, ValueError, EOFError, KeyError, zipfile.BadZipFile, zlib.error) as exc:
                raise TrainingDataError(f"{dataset.path / entry['file']}: corrupt shard ({exc})") from None
    return total


def read_checked_shard(path: Path, positions: int, dim: int, rep: int) -> dict:
    """The arrays of one shard, refused unless they are what its manifest
    entry and its data set's settings promise."""
    try:
        with np.load(path, allow_pickle=False) as shard:
            arrays = {name: shard[name] for name in ARRAYS}
    except (OSError, ValueError, EOFError, KeyError, zipfile.BadZipFile, zlib.error) as exc:
        raise TrainingDataError(f"{path}: corrupt shard ({exc})") from None
    expected = {
        "planes": (np.bool_, (positions, *input_shape(rep, dim))),
        "policy": (np.float32, (positions, dim * dim)),
        "value": (np.float32, (positions, 4)),
        "player": (np.int8, (positions,)),
        "tile": (np.int32, (positions,)),
        "game": (np.int32, (positions,)),
    }
    for name, (dtype, shape) in expected.items():
        array = arrays[name]
        if array.dtype != dtype or array.shape != shape:
            raise TrainingDataError(
                f"{path}: corrupt shard ({name} is {array.dtype} {array.shape}, expected {np.dtype(dtype)} {shape})"
            )
    if positions and not (
        0 <= arrays["player"].min() <= arrays["player"].max() <= 3
        and 0 <= arrays["tile"].min() <= arrays["tile"].max() < dim * dim
    ):
        raise TrainingDataError(f"{path}: corrupt shard (a player or a tile off the board)")
    if not (np.isfinite(arrays["policy"]).all() and np.isfinite(arrays["value"]).all()):
        raise TrainingDataError(f"{path}: corrupt shard (targets that are not finite)")
    legal = (arrays["planes"][:, 4] if rep == 1 else arrays["planes"][..., 4]).reshape(positions, -1)
    if not legal.any(axis=1).all():
        raise TrainingDataError(f"{path}: corrupt shard (a position without a legal tile)")
    if (arrays["policy"][~legal] != 0).any():
        raise TrainingDataError(f"{path}: corrupt shard (policy on tiles that are not legal)")
    return arrays


def game_outcomes(player: np.ndarray, tile: np.ndarray, game: np.ndarray, dim: int) -> tuple:
    """(owner, squares) of every row of a shard, from the tiles of its whole
    games: see ``Window``."""
    owner = np.zeros((len(player), dim * dim), dtype=np.int8)
    squares = np.zeros((len(player), 4), dtype=np.float32)
    for number in np.unique(game):
        rows = np.flatnonzero(game == number)
        final = np.full(dim * dim, -1, dtype=np.int16)
        final[tile[rows]] = player[rows]
        counts = np.bincount(player[rows], minlength=4).astype(np.float32)
        mover = player[rows].astype(np.int16)[:, None]
        owner[rows] = np.where(final < 0, 0, (final[None, :] - mover) % 4 + 1)
        squares[rows] = counts[(mover + np.arange(4)) % 4]
    return owner, squares


def load_window(datasets: list, positions: int) -> Window:
    """The most recent ``positions`` positions of the data sets (as
    ``open_datasets`` returns them, oldest first)."""
    if positions < 1:
        raise ValueError(f"the window must hold at least 1 position, not {positions}")
    dim, rep = datasets[0].dim, datasets[0].rep
    # Shards from the newest back, until the window is full.
    chosen, total = [], 0
    for dataset in reversed(datasets):
        for entry in reversed(dataset.shards):
            if total >= positions:
                break
            if entry["positions"]:
                chosen.append((dataset, entry))
                total += entry["positions"]
    size = min(total, positions)
    if size == 0:
        raise TrainingDataError("no positions in " + ", ".join(str(d.path) for d in datasets))

    planes = np.zeros((size, *input_shape(rep, dim)), dtype=bool)
    policy = np.zeros((size, dim * dim), dtype=np.float32)
    value = np.zeros((size, 4), dtype=np.float32)
    held_out = np.zeros(size, dtype=bool)
    owner = np.zeros((size, dim * dim), dtype=np.int8)
    squares = np.zeros((size, 4), dtype=np.float32)
    end = size
    for dataset, entry in chosen:
        arrays = read_checked_shard(dataset.path / entry["file"], entry["positions"], dim, rep)
        take = min(entry["positions"], end)
        rows = slice(end - take, end)
        planes[rows] = arrays["planes"][-take:]
        policy[rows] = arrays["policy"][-take:]
        value[rows] = arrays["value"][-take:]
        held_out[rows] = arrays["game"][-take:] % HELD_OUT_EVERY == 0
        shard_owner, shard_squares = game_outcomes(arrays["player"], arrays["tile"], arrays["game"], dim)
        owner[rows], squares[rows] = shard_owner[-take:], shard_squares[-take:]
        end -= take
        del arrays
    targeted = np.asarray(policy.any(axis=1)) if any(d.cheap_searches for d, _ in chosen) else None
    return Window(planes, policy, value, held_out, dim, rep, owner, squares, targeted)
