"""A picture of one game of a data set: the final board in the players'
colours, every piece outlined and numbered in the order it was laid, and
each player's squares, pieces and payoff.

The records hold tiles, not pieces, so the pieces are found again from the
positions: a tile begins a new piece exactly when no legal tile of its
position touches a square of the player to move along an edge. At the start
of a turn the rules forbid every such tile; in the middle of a piece the
squares still to lay always include one beside a square already laid.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from ..data.dataset import read_game_numbers
from ..data.stream import TrainingDataError, open_dataset, read_checked_shard

# The colours of the module's board pictures, in seat order.
COLOURS = ("#d62728", "#1f5fbf", "#f0c419", "#2ca02c")
COLOUR_NAMES = ("red", "blue", "yellow", "green")
EMPTY = "#eeeeee"


@dataclass
class GameRecord:
    dim: int
    players: np.ndarray  # per tile laid, in order
    tiles: np.ndarray
    pieces: np.ndarray  # per tile laid: the number of its piece in the game, from 1
    payoff: np.ndarray  # by player


def piece_starts(planes: np.ndarray, rep: int) -> np.ndarray:
    """Per position of a game: whether its tile begins a new piece."""
    if rep == 2:
        planes = planes.transpose(0, 3, 1, 2)
    own, legal = planes[:, 0], planes[:, 4]
    beside = np.zeros_like(own)
    beside[:, 1:, :] |= own[:, :-1, :]
    beside[:, :-1, :] |= own[:, 1:, :]
    beside[:, :, 1:] |= own[:, :, :-1]
    beside[:, :, :-1] |= own[:, :, 1:]
    return ~(legal & beside).any(axis=(1, 2))


def _shard_numbers(dataset, entry) -> np.ndarray:
    """The game numbers of one shard's positions, reading only them (the
    whole shard, checked, when they cannot be read alone)."""
    path = dataset.path / entry["file"]
    try:
        return read_game_numbers(path)
    except Exception:
        return read_checked_shard(path, entry["positions"], dataset.dim, dataset.rep)["game"]


def read_game(data_dir, game: int) -> GameRecord:
    """Game number ``game`` of the data set (each game's own number, in
    whichever shard it arrived), reading only the shard holding it."""
    dataset = open_dataset(data_dir)
    stored = []
    for entry in dataset.shards:
        games = entry.get("games")
        if not isinstance(games, int) or games < 0:
            raise TrainingDataError(f"{dataset.path}: malformed manifest")
        numbers = _shard_numbers(dataset, entry)
        if game not in numbers:
            stored.extend(np.unique(numbers).tolist())
            continue
        arrays = read_checked_shard(dataset.path / entry["file"], entry["positions"], dataset.dim, dataset.rep)
        rows = np.flatnonzero(arrays["game"] == game)
        if not len(rows):
            raise TrainingDataError(f"{dataset.path / entry['file']}: corrupt shard (game {game} is missing)")
        player0 = int(arrays["player"][rows[0]])
        value = arrays["value"][rows[0]]
        return GameRecord(
            dim=dataset.dim,
            players=arrays["player"][rows].astype(int),
            tiles=arrays["tile"][rows].astype(int),
            pieces=np.cumsum(piece_starts(arrays["planes"][rows], dataset.rep)),
            # value[k] is the payoff of the k-th player from the one to move.
            payoff=value[(np.arange(4) - player0) % 4],
        )
    if not stored:
        raise ValueError(f"{dataset.path} holds no game")
    if sorted(stored) == list(range(len(stored))):
        raise ValueError(f"{dataset.path} holds games 0 to {len(stored) - 1}, not game {game}")
    raise ValueError(f"{dataset.path} holds {len(stored)} games, not game {game}")


def _check_picture_path(out: str) -> None:
    """Refuses a picture path that cannot be written, naming it as given
    (not the temporary file the picture is first written to)."""
    if not out:
        raise ValueError("--out '': no file name given")
    if os.path.isdir(out):
        raise ValueError(f"--out {out}: a directory, not a file")
    parent = os.path.dirname(out) or "."
    if not os.path.isdir(parent):
        raise ValueError(f"--out {out}: no directory {parent}")


def draw_game(record: GameRecord, out, title: str) -> None:
    """Writes the picture of ``record`` as a PNG at ``out`` (whole or not at all)."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.patches import Rectangle
    except ImportError:
        raise ValueError('drawing a game needs matplotlib: pip install "polycorn_self_play[plot]"') from None

    dim = record.dim
    owner = np.full(dim * dim, -1)
    piece = np.zeros(dim * dim, dtype=int)
    owner[record.tiles] = record.players
    piece[record.tiles] = record.pieces
    pieces_total = int(record.pieces[-1]) if len(record.pieces) else 0

    # Sizes in inches: the board, a title above it, the players' lines below.
    cell = max(0.28, min(0.5, 9.0 / dim))
    board = dim * cell
    width, height, legend = max(board, 5.2) + 0.6, board + 2.5, 1.9
    fig = Figure(figsize=(width, height), dpi=110)
    ax = fig.add_axes(((width - board) / 2 / width, legend / height, board / width, board / height))
    ax.set_xlim(0, dim)
    ax.set_ylim(dim, 0)  # row 0 at the top, as tiles count
    ax.set_aspect("equal")
    ax.axis("off")
    for t in range(dim * dim):
        row, col = divmod(t, dim)
        colour = COLOURS[owner[t]] if owner[t] >= 0 else EMPTY
        ax.add_patch(Rectangle((col, row), 1, 1, facecolor=colour, edgecolor="white", linewidth=0.6))
    # Outline every piece: a thick line wherever a neighbour is not of the same piece.
    grid = piece.reshape(dim, dim)
    for row in range(dim):
        for col in range(dim):
            if not grid[row, col]:
                continue
            for d_row, d_col, segment in (
                (-1, 0, ((col, col + 1), (row, row))),
                (1, 0, ((col, col + 1), (row + 1, row + 1))),
                (0, -1, ((col, col), (row, row + 1))),
                (0, 1, ((col + 1, col + 1), (row, row + 1))),
            ):
                r, c = row + d_row, col + d_col
                if not (0 <= r < dim and 0 <= c < dim) or grid[r, c] != grid[row, col]:
                    ax.plot(*segment, color="#222222", linewidth=1.6, solid_capstyle="round")
    # The piece's number on the square nearest its middle.
    font = max(5.0, min(10.0, 200.0 / dim))
    for number in range(1, pieces_total + 1):
        cells = np.flatnonzero(piece == number)
        rows, cols = np.divmod(cells, dim)
        nearest = np.argmin((rows - rows.mean()) ** 2 + (cols - cols.mean()) ** 2)
        ax.text(
            cols[nearest] + 0.5,
            rows[nearest] + 0.52,
            str(number),
            ha="center",
            va="center",
            fontsize=font,
            color="black" if owner[cells[0]] == 2 else "white",
            fontweight="bold",
        )

    fig.text(0.5, (height - 0.3) / height, title, ha="center", va="center", fontsize=11)
    left = (width - max(board, 5.2)) / 2
    for p in range(4):
        mine = record.players == p
        pieces = len(np.unique(record.pieces[mine]))
        line = (
            f"player {p} ({COLOUR_NAMES[p]}): {int(mine.sum())} squares in {pieces} "
            f"piece{'' if pieces == 1 else 's'}, payoff {record.payoff[p]:.2f}"
        )
        y = (legend - 0.35 - 0.33 * p) / height
        fig.text(left / width, y, "\u25a0", color=COLOURS[p], fontsize=14, va="center")
        fig.text((left + 0.3) / width, y, line, fontsize=9.5, va="center")
    fig.text(
        0.5, 0.2 / height, "numbers: the order in which the pieces were laid", ha="center", fontsize=8, color="#555555"
    )

    path = Path(out)
    tmp = path.with_name(f".{path.name}.tmp{os.getpid()}")
    try:
        fig.savefig(tmp, format="png")
        os.replace(tmp, path)
    except OSError as exc:
        raise ValueError(f"--out {out}: cannot write it: {exc.strerror or exc}") from None
    finally:
        if tmp.exists():
            tmp.unlink()


def show_game(data_dir, game: int = 0, out=None) -> str:
    """Draws game ``game`` of the data set at ``data_dir``; returns the path
    of the picture (``game_NNNNN.png`` in the current directory unless
    ``out`` is given)."""
    if game < 0:
        raise ValueError(f"no game {game}: games are numbered from 0")
    out = os.fspath(out) if out is not None else f"game_{game:05d}.png"
    _check_picture_path(out)
    record = read_game(data_dir, game)
    title = f"{data_dir}: game {game}, {record.dim} x {record.dim}, {len(record.tiles)} squares laid"
    draw_game(record, out, title)
    return out
