import numpy as np
import pytest
from forced_games import follow, play_line, random_line

from polycorn_train.data.augment import rotate_positions
from polycorn_train.data.dataset import record_arrays

DIM = 7


def quarter_turn(tile):
    """Clockwise: (row, column) -> (column, dim - 1 - row)."""
    row, col = divmod(tile, DIM)
    return col * DIM + (DIM - 1 - row)


def find_rotatable_game():
    """A random game G whose first round is four pieces of five squares, laid
    by players 0, 1, 2, 3, and after which player 3 has no move left, and the
    game G' that is G turned a quarter turn clockwise with every player p
    renamed p + 1.

    A game always starts with player 0, so G' cannot follow G tile for tile:
    turned and renamed, G's player 3 becomes player 0 and has to move first.
    G' lays that player's first piece first and then the first pieces of
    players 1, 2, 3 (G's 0, 1, 2) in G's order; as it has no move after that
    piece (the shape of G is chosen for this), from the 20th tile on G' plays
    exactly G's tiles turned, by G's players renamed. Position n >= 20 of G'
    (n squares laid) is then position n of G turned: the same squares on
    turned cells, the player p + 1 to move where p moved, with the same
    pieces left and the same squares laid in the turn. Games where player 3
    still finds a move in G' (it is checked with fewer squares on the board
    than in G) are skipped."""
    corners = [0, DIM - 1, DIM * DIM - 1, (DIM - 1) * DIM]
    assert [quarter_turn(c) for c in corners] == corners[1:] + corners[:1]
    for seed in range(200):
        history, policies, payoff = play_line(DIM, 1, random_line(seed))[0]
        players = [p for p, _ in history]
        if players[:20] != [0] * 5 + [1] * 5 + [2] * 5 + [3] * 5 or 3 in players[20:]:
            continue
        turned = [((p + 1) % 4, quarter_turn(t)) for p, t in history]
        expected = turned[15:20] + turned[:15] + turned[20:]
        record, host = play_line(DIM, 1, follow([t for _, t in expected]))
        if not host.refused and [tuple(h) for h in record[0]] == expected:
            return (history, policies, payoff), expected
    pytest.fail("no game of the shape the test needs among 200 random games")


@pytest.fixture(scope="module")
def rotatable_game():
    return find_rotatable_game()


@pytest.mark.parametrize("rep", [1, 2])
def test_a_quarter_turn_is_the_module_own_encoding_of_the_turned_game(rep, rotatable_game):
    (history, policies, payoff), expected = rotatable_game
    tiles = [t for _, t in history]
    turned_tiles = [t for _, t in expected]
    # Both games replayed in the layout under test, encodings as the module sends them.
    g_record, g_host = play_line(DIM, rep, follow(tiles))
    t_record, t_host = play_line(DIM, rep, follow(turned_tiles))
    assert not g_host.refused and not t_host.refused
    g = record_arrays(*g_record, DIM, rep)
    t = record_arrays(*t_record, DIM, rep)
    compared = range(20, len(history))
    assert len(compared) >= 10

    sent_g = np.stack([g_host.planes[n] for n in compared])
    sent_t = np.stack([t_host.planes[n] for n in compared])
    layout = (lambda a: a) if rep == 1 else (lambda a: a.transpose(0, 2, 3, 1))
    turned_planes, turned_policy = rotate_positions(layout(sent_g), g["policy"][20:], np.ones(len(compared), int), rep)
    np.testing.assert_array_equal(turned_planes, layout(sent_t))
    np.testing.assert_array_equal(turned_policy, t["policy"][20:])
    # The value targets are relative to the player to move and need no change.
    np.testing.assert_array_equal(g["value"][20:], t["value"][20:])
    # A batch of mixed turns: k quarter turns are k single ones, and four are none.
    turns = np.arange(len(compared)) % 4
    planes, policy = rotate_positions(layout(sent_g), g["policy"][20:], turns, rep)
    step_planes, step_policy = layout(sent_g), g["policy"][20:]
    for k in range(5):
        rows = turns == k % 4
        np.testing.assert_array_equal(planes[rows], step_planes[rows])
        np.testing.assert_array_equal(policy[rows], step_policy[rows])
        step_planes, step_policy = rotate_positions(step_planes, step_policy, np.ones(len(compared), int), rep)
