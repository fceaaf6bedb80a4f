"""Search statistics on small positions with scripted networks, and the
rules of the root noise."""

import math

import numpy as np
import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, channel, make_config, ranked_reply, uniform_reply

f32 = np.float32


def model_counts(children, sims, first_visit, c_base, c_init, q=0.25):
    """Visit counts of `children` equal children after `sims` selections at a
    node whose visit count is `first_visit` at the first of them, when every
    evaluation is worth q to everyone: only the counts tell children apart, so
    the sorted counts do not depend on how ties fall."""
    prior = f32(1) / f32(children)
    counts = [0] * children
    for i in range(sims):
        n_parent = f32(first_visit + i)
        log = f32(math.log(float((f32(c_base) + n_parent + f32(1)) / f32(c_base))))
        c = f32(math.sqrt(n_parent)) * (f32(c_init) + log)
        scores = sorted(
            ((prior * (c / (f32(n) + f32(1))) + (f32(q) if n else f32(0)), j) for j, n in enumerate(counts)),
            reverse=True,
        )
        best, runner_up = scores[0][0], next((s for s, j in scores if s != scores[0][0]), None)
        # The model stands in for float32 arithmetic; keep clear of near-ties.
        assert runner_up is None or best - runner_up > 1e-5
        counts[scores[0][1]] += 1
    return sorted(counts)


def visit_counts(policy, total):
    counts = [round(fraction * total) for _, fraction in policy]
    assert all(abs(fraction * total - count) < 1e-3 for (_, fraction), count in zip(policy, counts))
    return counts


def test_root_statistics_of_the_first_two_moves(stdout):
    # Uniform priors, values of 0.25 for every player, no noise mixed in.
    sims, c_base, c_init = 20, 19652.0, 1.25
    host = Host(reply=uniform_reply(8))
    results = ResultQueue()
    config = make_config(
        dim=8, sims_per_move=sims, sample_moves=0, exploration_fraction=0.0, c_base=c_base, c_init=c_init
    )
    assert psp.play_training_game(1, config, results, host.queue, host.pipe) == 0
    ((_, (history, policies, _)),) = results.items

    # First move: the root's own visit count grows with every simulation, so
    # the exploration term pulls visits away from the first child tried.
    first = visit_counts(policies[0], sims)
    assert sum(first) == sims
    expected = model_counts(len(first), sims, 0, c_base, c_init)
    assert sorted(first) == expected
    assert sum(1 for n in expected if n) > 1

    # Second move: the played child (the most visited) is the root, with the
    # k visits it had; k - 1 of them went on to its children, whose counts now
    # include those and the new simulations.
    k = max(first)
    assert dict((t, n) for (t, _), n in zip(policies[0], first))[history[0][1]] == k
    total = k - 1 + sims
    second = visit_counts(policies[1], total)
    assert sum(second) == total
    assert sorted(second) == model_counts(len(second), total, 1, c_base, c_init)


@pytest.mark.parametrize("alpha", [0.0, -1.0, math.nan])
def test_noise_needs_a_positive_concentration(alpha, stdout):
    host = Host(reply=uniform_reply(6))
    with pytest.raises(BaseException) as info:
        psp.play_training_game(1, make_config(dirichlet_alpha=alpha, sims_per_move=0), None, host.queue, host.pipe)
    assert info.value.args == ("Noise should be generated ok",)
    assert host.count == 1 and stdout.writes == []


def test_no_noise_is_drawn_for_a_single_child(stdout):
    host = Host(reply=ranked_reply(6))
    results = ResultQueue()
    assert psp.play_training_game(1, make_config(dirichlet_alpha=0.0), results, host.queue, host.pipe) == 0
    assert len(results.items) == 1


def test_every_score_nan_falls_back_to_tile_0(stdout):
    # c_init NaN makes every score NaN: the first root still has tile 0 (its
    # corner), the node below it does not.
    host = Host(reply=uniform_reply(6))
    with pytest.raises(BaseException) as info:
        psp.play_training_game(1, make_config(c_init=math.nan, sims_per_move=3), None, host.queue, host.pipe)
    assert info.value.args == ("Child should exist for this action",)
    assert host.count == 2


def largest_share_at_first_tile(values, dim=8, sims=24):
    """For players 1 to 3, the mean of the largest visit fraction at their
    first tile, with uniform policy logits and the given value logits."""
    host = Host(reply=([0.0] * (dim * dim), values))
    results = ResultQueue()
    config = make_config(dim=dim, sims_per_move=sims, sample_moves=0, exploration_fraction=0.0)
    assert psp.play_training_game(1, config, results, host.queue, host.pipe) == 0
    ((_, (history, policies, _)),) = results.items
    first = {}
    for (player, _), policy in zip(history, policies):
        first.setdefault(player, max(fraction for _, fraction in policy))
    return sum(first[p] for p in (1, 2, 3)) / 3


def test_values_are_turned_to_the_player_they_belong_to(stdout):
    # Value element 0 belongs to the player to move. When the network says the
    # player to move wins, each player's own line keeps a mean near 1 and draws
    # the visits; when it says the player to move loses, every line is worth
    # nothing and the visits spread. Values credited to the wrong seats turn
    # these around for players 1 to 3.
    for _ in range(3):
        assert largest_share_at_first_tile([30.0, 0.0, 0.0, 0.0]) > 0.25
        assert largest_share_at_first_tile([-30.0, 0.0, 0.0, 0.0]) < 0.25


def owner_of_cell_4_wins(dim):
    """A network whose values say that whoever owns cell 4 wins (and are even
    while nobody does). Its logits leave only the lowest legal tile a prior
    until player 0 has four squares, which walks player 0 along cells 0 to 3;
    they are uniform while player 0 has four or five, so that the tree below
    the tiles that complete its first piece stays broad and shallow, and
    falling again afterwards, which keeps the rest of the game short."""

    def network(request):
        planes = [channel(request, k, 1) for k in range(5)]
        values = [20.0 if planes[k][0][4] else 0.0 for k in range(4)]
        # Player 0 owns cell 0 once it has laid a square.
        first = [k for k in range(4) if planes[k][0][0]]
        squares = sum(map(sum, planes[first[0]])) if first else 0
        if squares in (4, 5):
            return [0.0] * (dim * dim), values
        return [-200.0 * t for t in range(dim * dim)], values

    return network


@pytest.mark.parametrize("sims", [16, 64, 256])
def test_the_mover_lays_the_completing_tile_that_wins_for_it(sims, stdout):
    # Laying cell 4 completes player 0's piece and hands the turn on: the
    # tile's worth is player 0's, not the next player's.
    dim = 7
    host = Host(network=owner_of_cell_4_wins(dim), keep="last")
    results = ResultQueue()
    config = make_config(dim=dim, sims_per_move=sims, sample_moves=0, exploration_fraction=0.0)
    assert psp.play_training_game(1, config, results, host.queue, host.pipe) == 0
    ((_, (history, _, _)),) = results.items
    assert history[:5] == [(0, 0), (0, 1), (0, 2), (0, 3), (0, 4)]
