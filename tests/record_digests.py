"""Digests of the records SelfPlayEngine leaves for fixed seeds and fixed
answers, one per case: the self-play games of play_training_game, the match
against random players of play_test_against_random, the candidate-against-
baseline match of play_test_game, and the searched matches. Two builds whose
digests agree played every one of these games tile for tile and wrote the
same policies, float for float.

scripts/record_digest.py compares two builds with them; module/test_record_digests.py
holds the digests of a build known to be right."""

import hashlib

import numpy as np
import polycorn_self_play as psp
from engine_helpers import RowNetwork, play
from fake_host import make_config

# name: (kind, dim, sims_per_move, games, parallel, search, seatings)
CASES = {
    "selfplay-7": ("selfplay", 7, 16, 6, 3, None, None),
    "selfplay-11": ("selfplay", 11, 40, 2, 2, None, None),
    "selfplay-20": ("selfplay", 20, 24, 1, 1, None, None),
    "random-greedy-9": ("random", 9, 4, 6, 4, False, None),
    "random-search-9": ("random", 9, 12, 4, 2, True, None),
    "match-greedy-20": ("match", 20, 4, 3, 3, False, [[0, 1, 1, 1]]),
    "match-search-9": ("match", 9, 10, 4, 2, True, [[0, 1, "greedy", 1], [1, "lookahead", 0, "random"]]),
}


class ExactRowNetwork(RowNetwork):
    """RowNetwork's answers without its slow integer matrix product: a row's
    sums gather the weight rows of its set bytes in float32, where every sum
    (at most 5 * dim * dim weights below 1000, dim <= 20 here) is exact.
    No BLAS, so no threads of its own on a shared machine."""

    def __init__(self, dim):
        super().__init__(dim)
        self.weights = np.concatenate([self.policy_weights, self.value_weights], axis=1).astype(np.float32)

    def __call__(self, planes, networks):
        rows = planes.reshape(len(planes), -1)
        sums = np.stack([self.weights[np.flatnonzero(row)].sum(axis=0) for row in rows])
        sums += networks.astype(np.float32)[:, None] * 7
        answers = np.fmod(sums, 1000).astype(np.float32) / 250 - 2
        cells = self.policy_weights.shape[1]
        return np.ascontiguousarray(answers[:, :cells]), np.ascontiguousarray(answers[:, cells:])


_networks = {}


def digest(name, seed, **options):
    """The sha256 of the finished games of case `name` with engine seed
    `seed`, the engine made with the further `options`."""
    kind, dim, sims, games, parallel, search, seatings = CASES[name]
    config = make_config(dim=dim, sims_per_move=sims, sample_moves=6)
    engine = psp.SelfPlayEngine(
        config, games, parallel, kind=kind, seatings=seatings, search=search, seed=seed, **options
    )
    network = _networks.get(dim) or _networks.setdefault(dim, ExactRowNetwork(dim))
    finished = play(engine, network)
    return hashlib.sha256(repr(sorted(finished.items())).encode()).hexdigest()


def case_digest(name, seeds, **options):
    """One digest of case `name` over the engine seeds 0 .. seeds - 1."""
    whole = hashlib.sha256()
    for seed in range(seeds):
        whole.update(digest(name, seed, **options).encode())
    return whole.hexdigest()
