"""Games whose every tile the test chooses, played by the module itself.

With no exploration noise and no sampling, a reply that gives one tile a
prior of almost 1 makes the search spend its visits on that tile and the
module play it; the games are then as deterministic as the choices. The
other tiles keep a tiny prior above 0, so that they stay the root's
children and the records name every legal tile, as in real self-play. Three
simulations per tile: the game's first root has no visits yet, so its first
simulation picks a child in the unspecified map order, and the two after it
give the chosen tile the most visits.
"""

import io
import random
import sys

import numpy as np
import polycorn_self_play as module
from fake_host import ResultQueue

from polycorn_train.common.config import GameConfig


class LineHost:
    """Plays one line of tiles: asked about the line's position with n
    squares laid, it makes ``choose(n, legal tiles)`` the tile with almost
    all the prior and keeps the module's encoding of that position (planes
    first). Positions off the line, which the search looks at too, get a
    reply that favours their first legal tile."""

    def __init__(self, dim, rep, choose):
        self.dim, self.rep, self.choose = dim, rep, choose
        self.line = []
        self.planes = {}
        self.refused = []

    def put(self, request):
        planes = np.array(request[1], dtype=bool)
        if self.rep == 2:
            planes = planes.transpose(2, 0, 1)
        occupied = np.flatnonzero(planes[:4].any(axis=0).reshape(-1))
        n = len(occupied)
        legal = np.flatnonzero(planes[4].reshape(-1))
        if n <= len(self.line) and set(occupied) == set(self.line[:n]):
            self.planes[n] = planes
            if n == len(self.line):
                tile = self.choose(n, legal)
                if tile not in legal:
                    self.refused.append(n)
                    tile = legal[0]
                self.line.append(int(tile))
            tile = self.line[n]
        else:
            tile = legal[0] if len(legal) else 0
        policy = [-50.0] * (self.dim * self.dim)
        policy[tile] = 0.0
        self._reply = (policy, [0.0] * 4)

    def recv(self):
        return self._reply


def play_line(dim, rep, choose):
    """(record, host) of one training game along the chosen tiles."""
    config = GameConfig(dim=dim, rep=rep, sims_per_move=3, sample_moves=0, exploration_fraction=0.0)
    host, results = LineHost(dim, rep, choose), ResultQueue()
    saved, sys.stdout = sys.stdout, io.StringIO()
    try:
        status = module.play_training_game(0, config, results, host, host)
    finally:
        sys.stdout = saved
    assert status == 0
    [(_, record)] = results.items
    return record, host


def follow(tiles):
    """A chooser that plays ``tiles`` in order (and nothing legal past their end)."""
    return lambda n, legal: tiles[n] if n < len(tiles) else -1


def random_line(seed):
    """A chooser that picks each position's tile at random among the legal ones."""
    rng = random.Random(seed)
    return lambda n, legal: int(rng.choice(legal))
