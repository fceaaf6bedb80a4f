"""The self-play driver: the training record, the board printed per tile, the
move choice, and how failures of the host end the game."""

import math

import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, make_config, ranked_reply, uniform_reply

SYMBOLS = ["⬜", "🟥", "🟦", "🟨", "🟩"]
PAYOFFS = {1.0, 0.5, float(__import__("numpy").float32(1 / 3)), 0.25, 0.0}


def play(config, host, results=None):
    results = ResultQueue() if results is None else results
    status = psp.play_training_game(11, config, results, host.queue, host.pipe)
    return status, results.items


def test_training_record_and_boards(stdout):
    dim = 6
    status, items = play(make_config(dim=dim, sims_per_move=5), Host(reply=uniform_reply(dim)))
    assert status == 0
    (record,) = items
    assert type(record) is tuple and record[0] == 11 and type(record[1]) is tuple
    history, policies, payoff = record[1]
    assert type(history) is list and type(policies) is list and type(payoff) is list
    assert len(history) == len(policies) > 0
    for (player, tile), policy in zip(history, policies):
        assert type(player) is int and type(tile) is int and 0 <= tile < dim * dim
        assert all(type(t) is int and type(f) is float for t, f in policy)
        assert tile in {t for t, _ in policy}
        assert math.isclose(sum(f for _, f in policy), 1.0, rel_tol=1e-5)
    # Turns go round in seat order, one run of tiles per piece.
    runs = [player for i, (player, _) in enumerate(history) if i == 0 or history[i - 1][0] != player]
    assert runs[0] == 0 and all(b != a for a, b in zip(runs, runs[1:]))
    assert all(type(x) is float and x in PAYOFFS for x in payoff) and math.isclose(sum(payoff), 1.0, rel_tol=1e-6)

    # One picture per tile, each in one write, showing the squares laid so far.
    assert len(stdout.writes) == len(history)
    owner = {}
    for (player, tile), picture in zip(history, stdout.writes):
        owner[tile] = player
        expected = "".join(
            "".join(SYMBOLS[owner[r * dim + c] + 1] if r * dim + c in owner else SYMBOLS[0] for c in range(dim)) + "\n"
            for r in range(dim)
        )
        assert picture == expected + "\n"


def last_most_visited(policy):
    best = max(f for _, f in policy)
    return [t for t, f in policy if f == best][-1]


@pytest.mark.parametrize("sample_moves", [0, 1])
def test_without_sampling_the_last_most_visited_child_is_played(sample_moves, stdout):
    status, items = play(make_config(dim=6, sims_per_move=6, sample_moves=sample_moves), Host(reply=uniform_reply(6)))
    ((_, (history, policies, _)),) = items
    assert [tile for _, tile in history] == [last_most_visited(p) for p in policies]


def test_opening_moves_are_sampled_by_visits(stdout):
    # Moves 1 to 29 are drawn in proportion to the visits, from move 30 on the
    # last most visited child is played. Over several games the number of
    # opening moves that hit the most visited child must match its probability.
    # On 9 x 9 a game has more than 40 tiles all but never (on 8 x 8 about one
    # game in a hundred is shorter).
    hits, expected, variance, opening = 0, 0.0, 0.0, 0
    for _ in range(4):
        status, items = play(make_config(dim=9, sims_per_move=8, sample_moves=30), Host(reply=uniform_reply(9)))
        ((_, (history, policies, _)),) = items
        assert len(history) > 40
        for i, ((_, tile), policy) in enumerate(zip(history, policies)):
            fractions = dict(policy)
            if i + 1 >= 30:
                assert tile == last_most_visited(policy)
                continue
            opening += 1
            assert fractions[tile] > 0
            p = fractions[last_most_visited(policy)]
            hits += tile == last_most_visited(policy)
            expected += p
            variance += p * (1 - p)
    assert opening == 4 * 29 and expected < opening - 10 * math.sqrt(variance)
    assert abs(hits - expected) <= 4.5 * math.sqrt(variance) + 1


RESULT_PUT_FAILURES = {
    "put raises": ResultQueue(error=RuntimeError("result queue closed")),
    "no queue": None,
}


@pytest.mark.parametrize("results", RESULT_PUT_FAILURES.values(), ids=RESULT_PUT_FAILURES.keys())
def test_a_record_that_does_not_arrive_is_status_1(results, stdout):
    host = Host(reply=ranked_reply(6))
    assert psp.play_training_game(1, make_config(), results, host.queue, host.pipe) == 1
    assert len(stdout.writes) > 10  # the game itself was played to its end


def bad_reply_at(n, dim=6):
    """A network whose reply number n has a policy that is a str."""
    good = uniform_reply(dim)
    calls = []

    def network(request):
        calls.append(1)
        return ("x" * dim * dim, good[1]) if len(calls) == n else good

    return network


FAILURES = {
    "put": lambda n: Host(reply=uniform_reply(6), fail_put={n: RuntimeError("queue full")}, log=[]),
    "recv": lambda n: Host(reply=uniform_reply(6), fail_recv={n: EOFError()}, log=[]),
    "reply": lambda n: Host(network=bad_reply_at(n), log=[]),
}


@pytest.mark.parametrize("n", [1, 2, 30], ids=["root", "first leaf", "later move"])
@pytest.mark.parametrize("where", FAILURES.values(), ids=FAILURES.keys())
def test_failed_evaluation_abandons_the_game(where, n, stdout):
    host = where(n)
    stdout.log = host.log
    results = ResultQueue()
    status, items = play(make_config(sims_per_move=4), host, results)
    assert status == 1 and items == [] and host.count == n
    # Nothing is printed once the failing request was made.
    last_put = host.log.index(("put", n))
    assert all(event[0] != "write" for event in host.log[last_put:])
    assert (n == 30) == bool(stdout.writes)


class FloatInterrupt:
    def __float__(self):
        raise KeyboardInterrupt


class ExitingReply:
    def __getitem__(self, key):
        raise SystemExit(3)


INTERRUPTS = {
    "put": lambda e: Host(reply=uniform_reply(20), fail_put={2: e}),
    "recv": lambda e: Host(reply=uniform_reply(20), fail_recv={2: e}),
    "reading an element": lambda e: Host(network=lambda r: ([0.0] * 399 + [FloatInterrupt()], [0.0] * 4)),
    "reading an item": lambda e: Host(reply=ExitingReply()),
}


@pytest.mark.parametrize("name", ["play_training_game", "play_test_against_random", "play_test_game"])
@pytest.mark.parametrize("where", INTERRUPTS.values(), ids=INTERRUPTS.keys())
def test_interrupts_propagate_unchanged(where, name, stdout):
    interrupt = KeyboardInterrupt("stop now")
    host = where(interrupt)
    results = ResultQueue()
    config = make_config(dim=20, sims_per_move=2)
    args = (
        [5, config, results, host.queue, host.queue, host.pipe]
        if name == "play_test_game"
        else [5, config, results, host.queue, host.pipe]
    )
    with pytest.raises(BaseException) as info:
        getattr(psp, name)(*args)
    if isinstance(info.value, SystemExit):
        assert info.value.code == 3
    elif type(info.value) is KeyboardInterrupt and info.value.args == ():
        pass  # raised by the element's own __float__
    else:
        assert info.value is interrupt
    assert results.items == [] and host.count <= 2
    assert not any(w.startswith("Error running MCTS") for w in stdout.writes)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(0)])
def test_interrupt_from_the_result_put_propagates(interrupt, stdout):
    host = Host(reply=ranked_reply(6))
    with pytest.raises(BaseException) as info:
        psp.play_training_game(1, make_config(), ResultQueue(error=interrupt), host.queue, host.pipe)
    assert info.value is interrupt
