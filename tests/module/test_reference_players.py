"""Reference players as seats of the engine's matches: 'random', 'greedy'
and 'lookahead' need no network and play from the game's seeded generator."""

import numpy as np
import polycorn_self_play as psp
import pytest
from engine_helpers import RowNetwork, check_match_record, play
from fake_host import make_config

REFERENCE = ("random", "greedy", "lookahead")


def match(dim, seatings, games=4, parallel=2, search=False, seed=7):
    config = make_config(dim=dim, sims_per_move=3)
    return psp.SelfPlayEngine(config, games, parallel, kind="match", seatings=seatings, search=search, seed=seed)


@pytest.mark.parametrize("dim", [6, 9, 20])
@pytest.mark.parametrize("search", [False, True])
def test_a_network_among_reference_players_in_every_seat(dim, search):
    seatings = [[0, "greedy", "lookahead", "random"], ["lookahead", 0, "random", "greedy"],
                ["random", "greedy", 0, "lookahead"], ["greedy", "random", "lookahead", 0]]  # fmt: skip
    rows = []
    engine = match(dim, seatings, search=search)
    assert engine.networks == 1
    games = play(engine, RowNetwork(dim), on_batch=lambda planes, networks: rows.append(networks))
    assert sorted(games) == [0, 1, 2, 3]
    assert not np.concatenate(rows).any()
    network_tiles = 0
    for number, record in games.items():
        check_match_record(record, dim)  # every tile legal, the payoff the game's
        network_seat = seatings[number].index(0)
        network_tiles += sum(player == network_seat for player, _ in record[0])
    if not search:
        assert engine.evaluations == network_tiles


@pytest.mark.parametrize("dim", [5, 7, 13])
def test_reference_players_alone_need_no_rows(dim):
    engine = match(dim, [["greedy", "lookahead", "random", "greedy"], list(REFERENCE) + ["lookahead"]], games=6)
    assert engine.networks == 0
    planes, networks = engine.next_batch()
    assert len(memoryview(networks)) == 0 and engine.done and engine.evaluations == 0
    games = dict(engine.take_finished())
    assert sorted(games) == list(range(6))
    for record in games.values():
        check_match_record(record, dim)


def test_seeded_reference_games_are_reproducible():
    seatings = [["greedy", 0, "lookahead", "random"], ["random", "lookahead", "greedy", "greedy"]]

    def games(parallel, seed):
        return play(match(8, seatings, games=6, parallel=parallel, seed=seed), RowNetwork(8))

    first = games(1, 11)
    assert games(1, 11) == first and games(4, 11) == first
    assert games(4, 12) != first


@pytest.mark.parametrize("seat", ["grredy", "Greedy", "", "network", "0"])
def test_unknown_seat_names_are_refused_in_one_line(seat):
    with pytest.raises(ValueError) as info:
        match(7, [[0, 0, 0, 0], [0, "greedy", seat, 1]])
    message = str(info.value)
    assert message.startswith("seatings[1][2] ") and repr(seat) in message and "\n" not in message
