"""The board's rotations as symmetries of the training positions.

A quarter turn clockwise, (row, column) -> (column, dim - 1 - row), carries
every start corner onto the next player's: top-left (player 0) onto top-right
(player 1), top-right onto bottom-right (player 2), bottom-right onto
bottom-left (player 3), bottom-left onto top-left. The rules know no other
direction, so turning a position a quarter turn clockwise and renaming every
player p as p + 1 gives a position that plays exactly like it. The encoding
names the players relative to the one to move, so the renaming leaves the
channels where they are and only the cells move; the value target, also
relative, stays as it is. (The turned position need not be one that a game
from the start reaches, since the top-left player always moves first, but it
plays on exactly like the original.) A mirror image is no symmetry: it carries player 0's
corner onto player 1's or player 3's while reversing the seat order.
"""

from __future__ import annotations

import numpy as np


def _spatial_axes(rep: int) -> tuple:
    # Axes of row and column in a batch: (N, 5, D, D) for rep 1, (N, D, D, 5) for rep 2.
    return (2, 3) if rep == 1 else (1, 2)


def rotate_positions(planes: np.ndarray, policy: np.ndarray, turns: np.ndarray, rep: int) -> tuple:
    """Sample i turned ``turns[i]`` quarter turns clockwise: its planes (the
    four players' squares and the legal-tiles channel alike) and its policy
    target over the dim * dim tiles. New arrays; the inputs are left alone."""
    n = len(planes)
    dim = planes.shape[_spatial_axes(rep)[0]]
    policy = policy.reshape(n, dim, dim)
    out_planes, out_policy = planes.copy(), policy.copy()
    axes = _spatial_axes(rep)
    for k in (1, 2, 3):
        chosen = np.flatnonzero(np.asarray(turns) % 4 == k)
        if len(chosen):
            # np.rot90 turns counter-clockwise for positive k.
            out_planes[chosen] = np.rot90(planes[chosen], -k, axes=axes)
            out_policy[chosen] = np.rot90(policy[chosen], -k, axes=(1, 2))
    return out_planes, out_policy.reshape(n, dim * dim)


def rotate_cells(cells: np.ndarray, turns: np.ndarray) -> np.ndarray:
    """Per-cell targets over the dim * dim tiles (P x D·D), sample i turned
    ``turns[i]`` quarter turns clockwise as ``rotate_positions`` turns the
    policy. A new array."""
    n = len(cells)
    dim = round(cells.shape[1] ** 0.5)
    square = cells.reshape(n, dim, dim)
    out = square.copy()
    for k in (1, 2, 3):
        chosen = np.flatnonzero(np.asarray(turns) % 4 == k)
        if len(chosen):
            out[chosen] = np.rot90(square[chosen], -k, axes=(1, 2))
    return out.reshape(n, dim * dim)
