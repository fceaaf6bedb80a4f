"""Drivers and checks shared by the tests of SelfPlayEngine: a fake network
that answers every batch row from its bytes alone, a loop that plays an
engine to its end, and a replay of a finished game through a match engine,
whose rules take only legal tiles."""

import math

import numpy as np
import polycorn_self_play as psp
from fake_host import make_config

PAYOFFS = {1.0, 0.5, float(np.float32(1 / 3)), 0.25, 0.0}


class RowNetwork:
    """Policy and value logits in [-2, 2) from a fixed random projection of
    each row, in integers: a row's answer does not depend on the rows beside
    it, nor on the size of the batch."""

    def __init__(self, dim, seed=0):
        rng = np.random.default_rng(seed)
        cells = dim * dim
        self.policy_weights = rng.integers(0, 1000, size=(5 * cells, cells), dtype=np.int64)
        self.value_weights = rng.integers(0, 1000, size=(5 * cells, 4), dtype=np.int64)

    def __call__(self, planes, networks):
        rows = planes.reshape(len(planes), -1).astype(np.int64)
        # Rows of another network are answered differently.
        shift = networks.astype(np.int64)[:, None] * 7
        policy = ((rows @ self.policy_weights + shift) % 1000).astype(np.float32) / 250 - 2
        values = ((rows @ self.value_weights + shift) % 1000).astype(np.float32) / 250 - 2
        return policy, values


def play(engine, network, on_batch=None):
    """Answers every batch until the engine is done; the finished games by number."""
    while True:
        planes, networks = engine.next_batch()
        rows, owners = np.asarray(planes), np.asarray(networks)
        if len(rows) == 0:
            break
        if on_batch is not None:
            on_batch(rows.copy(), owners.copy())
        engine.submit(*network(rows, owners))
    games = dict(engine.take_finished())
    assert engine.done and engine.in_flight == 0
    return games


def legal_tiles(row, rep):
    """The tiles channel 4 of a batch row marks."""
    plane = row[4] if rep == 1 else row[..., 4]
    return set(np.flatnonzero(plane).tolist())


def replay(history, dim, rep=1):
    """Plays history again in a match engine that is made to choose each of
    its tiles (0 for the tile, -inf for every other): a tile that is not legal
    leaves no finite logit, which the engine refuses. Returns the rows of the
    positions, one per tile, and the payoff."""
    engine = psp.SelfPlayEngine(make_config(dim=dim, rep=rep), 1, 1, kind="match")
    rows = []
    for _, tile in history:
        planes, _ = engine.next_batch()
        (row,) = np.asarray(planes)
        rows.append(row.copy())
        policy = np.full((1, dim * dim), -np.inf, dtype=np.float32)
        policy[0, tile] = 0.0
        engine.submit(policy, np.zeros((1, 4), dtype=np.float32))
    assert len(np.asarray(engine.next_batch()[0])) == 0, "the game goes on after the history"
    ((_, (played, payoff)),) = engine.take_finished()
    assert played == history
    return rows, payoff


def check_payoff(payoff):
    assert type(payoff) is list and len(payoff) == 4
    assert all(type(x) is float and x in PAYOFFS for x in payoff) and math.isclose(sum(payoff), 1.0, rel_tol=1e-6)


def check_history(history, dim):
    assert type(history) is list and len(history) > 0
    assert all(type(p) is tuple and len(p) == 2 for p in history)
    assert all(type(player) is int and type(tile) is int and 0 <= tile < dim * dim for player, tile in history)
    # Turns go round in seat order, one run of tiles per piece.
    runs = [player for i, (player, _) in enumerate(history) if i == 0 or history[i - 1][0] != player]
    assert runs[0] == 0 and all(b != a for a, b in zip(runs, runs[1:]))


def check_training_record(record, dim, rep=1, every_legal_tile=True):
    """What play_training_game's records promise, and that the game replays:
    every tile legal, every policy a distribution over legal tiles of its
    position (over all of them unless the answers gave some a prior of 0),
    the payoff the game's."""
    history, policies, payoff = record
    check_history(history, dim)
    check_payoff(payoff)
    assert type(policies) is list and len(policies) == len(history)
    rows, replayed_payoff = replay(history, dim, rep)
    for (_, tile), policy, row in zip(history, policies, rows):
        assert type(policy) is list
        assert all(type(t) is int and type(f) is float for t, f in policy)
        tiles = [t for t, _ in policy]
        assert tile in tiles and len(set(tiles)) == len(tiles)
        assert set(tiles) == legal_tiles(row, rep) if every_legal_tile else set(tiles) <= legal_tiles(row, rep)
        assert math.isclose(sum(f for _, f in policy), 1.0, rel_tol=1e-5)
    assert replayed_payoff == payoff


def check_match_record(record, dim, rep=1):
    history, payoff = record
    check_history(history, dim)
    check_payoff(payoff)
    assert replay(history, dim, rep)[1] == payoff
