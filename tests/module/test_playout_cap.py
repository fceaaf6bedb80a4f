"""SelfPlayEngine's playout cap: a full search, recorded as a policy target,
on a random share of the moves past the sampled opening, and a cheap one
that only chooses the tile on the others."""

import math

import polycorn_self_play as psp
import pytest
from engine_helpers import RowNetwork, check_history, check_payoff, legal_tiles, play, replay
from fake_host import make_config

SAMPLE_MOVES = 6


def capped_games(games=4, parallel=2, seed=5, share=0.3, cheap_sims=2, dim=7, rep=1):
    config = make_config(dim=dim, rep=rep, sims_per_move=8, sample_moves=SAMPLE_MOVES)
    engine = psp.SelfPlayEngine(config, games, parallel, seed=seed, full_search_share=share, cheap_sims=cheap_sims)
    return play(engine, RowNetwork(dim))


@pytest.mark.parametrize("rep", [1, 2])
def test_only_full_searches_leave_a_policy_target(rep):
    """Every move keeps its entry over the position's legal tiles, so the
    game stays whole; a full search's is a distribution, a cheap one's all
    zero. The sampled opening is searched in full."""
    targeted = cheap = 0
    for history, policies, payoff in capped_games(rep=rep).values():
        check_history(history, 7)
        check_payoff(payoff)
        assert len(policies) == len(history)
        rows, replayed_payoff = replay(history, 7, rep)
        assert replayed_payoff == payoff
        for move, ((_, tile), policy, row) in enumerate(zip(history, policies, rows), start=1):
            tiles = [t for t, _ in policy]
            assert tile in tiles and set(tiles) == legal_tiles(row, rep) and len(set(tiles)) == len(tiles)
            fractions = [f for _, f in policy]
            full = any(fractions)
            if full:
                assert math.isclose(sum(fractions), 1.0, rel_tol=1e-5)
            else:
                assert fractions == [0.0] * len(fractions)
            if move < SAMPLE_MOVES:
                assert full, f"opening move {move}"
            else:
                targeted += full
                cheap += not full
    # A share of 0.3 of some 130 moves past the opening.
    assert 0.15 < targeted / (targeted + cheap) < 0.45


def test_a_seeded_cap_plays_the_same_games_however_many_run_beside_them():
    first = capped_games(games=5, parallel=1)
    assert capped_games(games=5, parallel=5) == first
    assert capped_games(games=5, parallel=3, seed=6) != first


def test_the_cap_draws_from_the_games_own_generator():
    """The cheap searches choose other tiles than full ones would: the same
    seed with and without the cap plays other games, while a share of 1
    plays the games of no cap at all."""
    config = make_config(dim=7, sims_per_move=8, sample_moves=SAMPLE_MOVES)
    plain = play(psp.SelfPlayEngine(config, 3, 3, seed=5), RowNetwork(7))
    assert play(psp.SelfPlayEngine(config, 3, 3, seed=5, full_search_share=1.0, cheap_sims=1), RowNetwork(7)) == plain
    assert capped_games(games=3, parallel=3) != plain


NAN, INF = float("nan"), float("inf")

REFUSALS = {
    "share 0": (
        dict(full_search_share=0.0),
        ValueError,
        r"^full_search_share must be above 0 and at most 1 .*, not 0$",
    ),
    "share negative": (dict(full_search_share=-0.5), ValueError, r"^full_search_share .*, not -0\.5$"),
    "share above 1": (dict(full_search_share=1.5), ValueError, r"^full_search_share .*, not 1\.5$"),
    "share nan": (dict(full_search_share=NAN), ValueError, r"^full_search_share .*, not nan$"),
    "share inf": (dict(full_search_share=INF), ValueError, r"^full_search_share .*, not inf$"),
    "share beyond the floats": (dict(full_search_share=1e300), ValueError, r"^full_search_share .*, not inf$"),
    "share below the floats": (dict(full_search_share=1e-300), ValueError, r"^full_search_share .*, not 0$"),
    "share a str": (dict(full_search_share="0.5"), TypeError, None),
    "cheap_sims 0": (dict(cheap_sims=0), ValueError, r"^cheap_sims must be at least 1, not 0$"),
    "cheap_sims above sims_per_move": (
        dict(full_search_share=0.5, cheap_sims=9),
        ValueError,
        r"^cheap_sims must be from 1 to config\.sims_per_move \(8\), not 9$",
    ),
    "cheap_sims above sims_per_move, share 1": (dict(cheap_sims=9), ValueError, r"^cheap_sims must be from 1 "),
    "cheap_sims a float": (dict(cheap_sims=2.0), TypeError, None),
    "share for a match": (dict(kind="match", full_search_share=0.5), ValueError, r"for kind 'selfplay' only$"),
    "cheap_sims against random players": (dict(kind="random", cheap_sims=2), ValueError, r"for kind 'selfplay' only$"),
}


@pytest.mark.parametrize("change, error, message", REFUSALS.values(), ids=REFUSALS.keys())
def test_bad_cap_settings_are_refused_by_name(change, error, message):
    config = make_config(dim=7, sims_per_move=8)
    with pytest.raises(error, match=message):
        psp.SelfPlayEngine(config, 2, 2, **change)


def test_the_default_cheap_search_is_a_quarter_of_the_full_one():
    """Without cheap_sims, fewer evaluations than with cheap searches of the
    full size, and as many as cheap_sims = sims_per_move // 4."""
    config = make_config(dim=7, sims_per_move=16, sample_moves=2)

    def evaluations(**cap):
        engine = psp.SelfPlayEngine(config, 3, 3, seed=2, full_search_share=0.25, **cap)
        games = play(engine, RowNetwork(7))
        return engine.evaluations, games

    default = evaluations()
    assert evaluations(cheap_sims=4) == default
    assert evaluations(cheap_sims=16)[0] > default[0]
