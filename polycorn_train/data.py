"""Training data: self-play records turned into arrays, written as
compressed NumPy shards with a JSON manifest.

A record is what the module puts on the result queue: the history (one
(player, tile) pair per tile laid), the policies (per history entry, the
search's (tile, visit fraction) pairs at that position) and the payoff (four
floats by player). Position i of a game is the board before history entry i:

- ``planes``: the network input of that position as the module encodes it,
  seen from the player to move p = history[i][0]: channel k (k < 4) marks the
  squares of player (p + k) mod 4 laid by history[:i], channel 4 the tiles the
  game accepts from p there, which are the tiles of policies[i]; bool, in the
  layout of ``rep`` (1: (5, dim, dim); 2: (dim, dim, 5));
- ``policy``: the visit fractions spread over the dim * dim tiles, float32;
- ``value``: the payoff rotated to the player to move, value[k] =
  payoff[(p + k) mod 4], the order of the network's value output; float32;
- ``player``, ``tile``: history[i]; ``game``: the game's number in the data
  set, in the order the games were received.

Every shard ``shard_NNNNN.npz`` holds these arrays for whole games. The
manifest ``manifest.json`` lists the shards with their numbers of games and
positions, the totals, the settings of the run and the module's version; it
is rewritten after every shard and says ``"complete": true`` once the run has
ended normally. Shards and manifest are written to a temporary file and
renamed, so a reader never sees a partial file.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np

from .config import input_shape

FORMAT = "polycorn-selfplay/1"
MANIFEST = "manifest.json"
ARRAYS = ("planes", "policy", "value", "player", "tile", "game")


class DatasetExists(Exception):
    pass


def module_version() -> str:
    try:
        from importlib.metadata import version

        return version("polycorn_self_play")
    except Exception:
        return "unknown"


def record_arrays(history, policies, payoff, dim: int, rep: int) -> dict:
    """The arrays of every position of one game (without ``game``)."""
    n = len(history)
    if len(policies) != n:
        raise ValueError(f"record with {n} history entries but {len(policies)} policy entries")
    if len(payoff) != 4:
        raise ValueError(f"payoff of {len(payoff)} entries, expected 4")
    size = dim * dim
    hist = np.asarray(history, dtype=np.int64).reshape(n, 2)
    players, tiles = hist[:, 0], hist[:, 1]
    if n and (players.min() < 0 or players.max() > 3):
        raise ValueError("history names a player outside 0..3")
    if n and (tiles.min() < 0 or tiles.max() >= size):
        raise ValueError(f"history names a tile outside the {dim} x {dim} board")
    if len(np.unique(tiles)) != n:
        raise ValueError("history lays a tile twice")

    # When and by whom every cell was laid; cells never laid stay at n.
    laid_at = np.full(size, n, dtype=np.int64)
    laid_at[tiles] = np.arange(n)
    owner = np.zeros(size, dtype=np.int64)
    owner[tiles] = players
    occupied = laid_at[None, :] < np.arange(n)[:, None]
    relative = (owner[None, :] - players[:, None]) % 4
    planes = np.zeros((n, 5, size), dtype=bool)
    for k in range(4):
        planes[:, k, :] = occupied & (relative == k)

    policy = np.zeros((n, size), dtype=np.float32)
    rows = [i for i, entry in enumerate(policies) for _ in entry]
    cells = [tile for entry in policies for tile, _ in entry]
    fractions = [fraction for entry in policies for _, fraction in entry]
    if cells and (min(cells) < 0 or max(cells) >= size):
        raise ValueError(f"policy names a tile outside the {dim} x {dim} board")
    planes[rows, 4, cells] = True
    policy[rows, cells] = fractions

    planes = planes.reshape(n, 5, dim, dim)
    if rep == 2:
        planes = np.ascontiguousarray(planes.transpose(0, 2, 3, 1))
    assert planes.shape[1:] == input_shape(rep, dim)
    value = np.asarray(payoff, dtype=np.float32)[(players[:, None] + np.arange(4)) % 4]
    return {
        "planes": planes,
        "policy": policy,
        "value": value,
        "player": players.astype(np.int8),
        "tile": tiles.astype(np.int32),
    }


def _write_atomically(path: Path, write) -> None:
    tmp = path.with_name(f".{path.name}.tmp")
    try:
        with open(tmp, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()


class ShardWriter:
    """Collects records and writes them ``games_per_shard`` games at a time."""

    def __init__(self, out_dir, settings: dict, games_per_shard: int = 64):
        if games_per_shard < 1:
            raise ValueError("games_per_shard must be at least 1")
        self.dir = Path(out_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        if (self.dir / MANIFEST).exists():
            raise DatasetExists(f"{self.dir} already holds a data set ({MANIFEST})")
        self.dim = settings["dim"]
        self.rep = settings["rep"]
        self.games_per_shard = games_per_shard
        self.manifest = {
            "format": FORMAT,
            "module_version": module_version(),
            "settings": settings,
            "games": 0,
            "positions": 0,
            "abandoned_games": 0,
            "complete": False,
            "shards": [],
        }
        self._buffer: list = []

    @property
    def games(self) -> int:
        return self.manifest["games"] + len(self._buffer)

    @property
    def positions(self) -> int:
        return self.manifest["positions"] + sum(len(a["tile"]) for a in self._buffer)

    def add(self, history, policies, payoff) -> int:
        """Converts one record; returns its number of positions."""
        arrays = record_arrays(history, policies, payoff, self.dim, self.rep)
        arrays["game"] = np.full(len(arrays["tile"]), self.games, dtype=np.int32)
        self._buffer.append(arrays)
        if len(self._buffer) >= self.games_per_shard:
            self.flush()
        return len(arrays["tile"])

    def flush(self) -> None:
        """Writes the buffered games as one shard, then the manifest."""
        if not self._buffer:
            return
        arrays = {name: np.concatenate([a[name] for a in self._buffer]) for name in ARRAYS}
        name = f"shard_{len(self.manifest['shards']):05d}.npz"
        _write_atomically(self.dir / name, lambda f: np.savez_compressed(f, **arrays))
        entry = {"file": name, "games": len(self._buffer), "positions": len(arrays["tile"])}
        self.manifest["shards"].append(entry)
        self.manifest["games"] += entry["games"]
        self.manifest["positions"] += entry["positions"]
        self._buffer = []
        self._write_manifest()

    def note_abandoned(self, count: int = 1) -> None:
        self.manifest["abandoned_games"] += count

    def close(self, complete: bool = True) -> None:
        self.flush()
        self.manifest["complete"] = complete
        self._write_manifest()

    def _write_manifest(self) -> None:
        text = json.dumps(self.manifest, indent=2) + "\n"
        _write_atomically(self.dir / MANIFEST, lambda f: f.write(text.encode()))


def read_manifest(data_dir) -> dict:
    with open(Path(data_dir) / MANIFEST) as f:
        manifest = json.load(f)
    if manifest.get("format") != FORMAT:
        raise ValueError(f"{data_dir}: not a polycorn self-play data set")
    return manifest


def read_shard(path) -> dict:
    with np.load(path, allow_pickle=False) as shard:
        return {name: shard[name] for name in shard.files}


def read_dataset(data_dir) -> tuple[dict, dict]:
    """(manifest, arrays of all shards concatenated in manifest order)."""
    manifest = read_manifest(data_dir)
    shards = [read_shard(Path(data_dir) / s["file"]) for s in manifest["shards"]]
    if not shards:
        dim, rep = manifest["settings"]["dim"], manifest["settings"]["rep"]
        empty = record_arrays([], [], [0.0] * 4, dim, rep)
        empty["game"] = np.zeros(0, dtype=np.int32)
        return manifest, empty
    return manifest, {name: np.concatenate([s[name] for s in shards]) for name in ARRAYS}
