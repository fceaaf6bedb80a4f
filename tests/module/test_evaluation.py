"""Inference requests and replies: the encoding sent in both layouts, the
reply forms read, and what a malformed reply does to each function."""

import math

import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, channel, make_config, nan_reply, ranked_reply, uniform_reply


def cells(plane):
    return {r * len(plane) + c for r, row in enumerate(plane) for c, on in enumerate(row) if on}


def check_shape(request, dim, rep):
    assert type(request) is tuple and len(request) == 2 and type(request[0]) is int
    outer, middle, inner = (5, dim, dim) if rep == 1 else (dim, dim, 5)
    planes = request[1]
    assert type(planes) is list and len(planes) == outer
    for a in planes:
        assert type(a) is list and len(a) == middle
        for b in a:
            assert type(b) is list and len(b) == inner and all(type(x) is bool for x in b)


@pytest.mark.parametrize("rep", [1, 2])
def test_requests_encode_every_position_of_a_game(rep, stdout):
    # Without simulations every move costs exactly the root's request, so
    # request i shows the position before history entry i; uniform logits give
    # every legal tile a child, so policy entry i lists the legal tiles.
    dim = 7
    host = Host(reply=uniform_reply(dim))
    results = ResultQueue()
    config = make_config(dim=dim, rep=rep, sims_per_move=0)
    assert psp.play_training_game(-5, config, results, host.queue, host.pipe) == 0
    ((record_id, (history, policies, payoff)),) = results.items
    assert record_id == -5 and len(host.requests) == len(history) == len(policies)
    owner = {}
    for request, (player, tile), policy in zip(host.requests, history, policies):
        check_shape(request, dim, rep)
        assert request[0] == -5
        for k in range(4):
            assert cells(channel(request, k, rep)) == {t for t, p in owner.items() if p == (player + k) % 4}
        legal = cells(channel(request, 4, rep))
        assert legal == {t for t, _ in policy}
        # No visits anywhere: every fraction is 0/0, and the last child is played.
        assert all(math.isnan(fraction) for _, fraction in policy)
        assert tile == policy[-1][0]
        owner[tile] = player
    assert len(stdout.writes) == len(history)


@pytest.mark.parametrize("rep", [1, 2])
def test_first_request_on_a_full_board(rep):
    host = Host(fail_recv={1: RuntimeError("no network")})
    assert psp.play_test_against_random(2, make_config(dim=20, rep=rep), None, host.queue, host.pipe) == 1
    (request,) = host.requests
    check_shape(request, 20, rep)
    assert all(not cells(channel(request, k, rep)) for k in range(4))
    assert cells(channel(request, 4, rep)) == {r * 20 + c for r in range(5) for c in range(5) if r + c <= 4}


def test_chain_of_single_children(stdout):
    # Logits 200 apart leave one child per node (the lowest legal tile; the
    # others underflow to 0). The tree is then one line that the search
    # extends ahead of the game: each position is asked about once, kept roots
    # are not asked again, and the finished position is never sent.
    dim = 6
    host = Host(reply=ranked_reply(dim))
    results = ResultQueue()
    assert psp.play_training_game(1, make_config(dim=dim, sims_per_move=3), results, host.queue, host.pipe) == 0
    ((_, (history, policies, payoff)),) = results.items
    assert len(host.requests) == len(history)
    for request, (_, tile), policy in zip(host.requests, history, policies):
        assert tile == min(cells(channel(request, 4, 1)))
        assert policy == [(tile, 1.0)]


def numpy_reply(dim):
    np = pytest.importorskip("numpy")
    return (np.zeros(dim * dim, dtype=np.float32), np.zeros(4, dtype=np.float64))


class Real:
    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


ACCEPTED_REPLIES = {
    "tuple of lists": lambda d: ([0.0] * d * d, [0.0] * 4),
    "list of tuples": lambda d: [tuple([1.0] * d * d), (1.0, 2.0, 3.0, 4.0)],
    "dict with int keys": lambda d: {0: [0.0] * d * d, 1: [0.0] * 4},
    "further items": lambda d: ([0.0] * d * d, [0.0] * 4, "ignored"),
    "ints and floatables": lambda d: (list(range(d * d)), [Real(0.5), 1, True, 2.5]),
    "range": lambda d: (range(d * d), range(4)),
    "numpy arrays": numpy_reply,
    "huge logits": lambda d: ([1e30] * d * d, [-1e30, 0, 0, 1e30]),
}


@pytest.mark.parametrize("make_reply", ACCEPTED_REPLIES.values(), ids=ACCEPTED_REPLIES.keys())
def test_reply_forms_that_are_read(make_reply, stdout):
    dim = 5
    reply = make_reply(dim)
    host = Host(reply=reply)
    results = ResultQueue()
    assert psp.play_training_game(8, make_config(dim=dim, sims_per_move=2), results, host.queue, host.pipe) == 0
    assert len(results.items) == 1


MALFORMED_REPLIES = {
    "a str": lambda d: "policy",
    "None": lambda d: None,
    "one item": lambda d: ([0.0] * d * d,),
    "policy a str": lambda d: ("0" * d * d, [0.0] * 4),
    "values a number": lambda d: ([0.0] * d * d, 5),
    "policy a set": lambda d: (set(range(d * d)), [0.0] * 4),
    "element a str": lambda d: ([0.0] * (d * d - 1) + ["x"], [0.0] * 4),
    "element an object": lambda d: ([0.0] * d * d, [0.0, object(), 0.0, 0.0]),
    "dict without key 0": lambda d: {1: [0.0] * 4},
}


def run_function(name, host, results):
    config = make_config(dim=5)
    if name == "play_test_game":
        return psp.play_test_game(3, config, results, host.queue, host.queue, host.pipe)
    return getattr(psp, name)(3, config, results, host.queue, host.pipe)


@pytest.mark.parametrize("name", ["play_training_game", "play_test_against_random", "play_test_game"])
@pytest.mark.parametrize("make_reply", MALFORMED_REPLIES.values(), ids=MALFORMED_REPLIES.keys())
def test_malformed_reply_abandons_the_game(name, make_reply, stdout):
    host = Host(network=lambda request: make_reply(len(request[1][0])))
    results = ResultQueue()
    if name == "play_test_game":
        with pytest.raises(Exception) as info:
            run_function(name, host, results)
        assert type(info.value) is Exception and info.value.args == ('"Error running MCTS"',)
    else:
        assert run_function(name, host, results) == 1
    assert host.count == 1 and results.items == []
    if name == "play_training_game":
        assert stdout.writes == []
    else:
        (line,) = stdout.writes
        assert line.startswith('Error running MCTS: "Error evaluating root node: ') and line.endswith('"\n')
        assert line.count("\n") == 1


@pytest.mark.parametrize("name", ["play_test_against_random", "play_test_game"])
def test_match_without_any_positive_prior_is_abandoned(name, stdout):
    host = Host(network=lambda request: nan_reply(len(request[1][0])))
    results = ResultQueue()
    if name == "play_test_game":
        with pytest.raises(Exception, match="Error running MCTS"):
            run_function(name, host, results)
    else:
        assert run_function(name, host, results) == 1
    assert host.count == 1 and results.items == []
    assert stdout.writes == ['Error running MCTS: "No legal tile received a prior above 0"\n']


def test_self_play_without_any_positive_prior_stops(stdout):
    # The root stays childless, so every simulation asks about it again, and
    # no move can be recorded.
    host = Host(reply=nan_reply(6))
    with pytest.raises(BaseException) as info:
        psp.play_training_game(1, make_config(sims_per_move=5), None, host.queue, host.pipe)
    assert info.value.args == ("assertion failed: visit_dist.len() > 0",)
    assert host.count == 1 + 5 and stdout.writes == []
