"""The two evaluation matches: against random players, and a candidate
against a baseline."""

import polycorn_self_play as psp
import pytest
from fake_host import Host, ResultQueue, channel, make_config, ranked_reply

PAYOFFS = {1.0, 0.5, float(__import__("numpy").float32(1 / 3)), 0.25, 0.0}


def test_against_random_players():
    # The network always takes its lowest legal tile, so its first tile is
    # the corner, tile 0: every later request, being player 0's, shows it. On
    # this board side nobody can keep player 0 from a second piece, whose
    # requests show what the random players did.
    dim = 10
    games = []
    for _ in range(3):
        host = Host(reply=ranked_reply(dim))
        results = ResultQueue()
        assert psp.play_test_against_random(-3, make_config(dim=dim), results, host.queue, host.pipe) == 0
        ((game_id, payoff),) = results.items
        assert game_id == -3 and type(payoff) is float and payoff in PAYOFFS
        first, *later = host.requests
        assert len(first[1][0]) == dim and not any(any(map(any, channel(first, k, 1))) for k in range(4))
        assert len(later) > 5 and all(channel(r, 0, 1)[0][0] for r in later)
        games.append(host.requests)
    # The random players do not repeat themselves.
    assert games[0] != games[1] and games[1] != games[2]


def corner_owner(request, dim=20):
    """The absolute player to move, told by the start corner its own squares cover."""
    own = channel(request, 0, 1)
    corners = [(0, 0), (0, dim - 1), (dim - 1, dim - 1), (dim - 1, 0)]
    found = [p for p, (r, c) in enumerate(corners) if own[r][c]]
    return found[0] if found else None


def test_candidate_against_baseline_routes_requests_by_player(stdout):
    model = Host(reply=ranked_reply(20))
    baseline = Host(reply=ranked_reply(20))
    # Both networks answer on one pipe: the pipe of whichever host was asked last.
    log = []

    class SharedPipe:
        def recv(self):
            return (model if log[-1] == "model" else baseline).pipe.recv()

    class Tagged:
        def __init__(self, host, tag):
            self.host, self.tag = host, tag

        def put(self, request):
            log.append(self.tag)
            self.host.queue.put(request)

    payoff = psp.play_test_game(
        1, make_config(dim=7), None, Tagged(model, "model"), Tagged(baseline, "baseline"), SharedPipe()
    )
    assert type(payoff) is float and payoff in PAYOFFS
    assert all(len(r[1][0]) == 20 for r in model.requests + baseline.requests)
    assert {corner_owner(r) for r in model.requests[1:]} == {0}
    owners = [corner_owner(r) for r in baseline.requests]
    assert None not in owners[len(owners) // 2 :] and set(owners) - {None} == {1, 2, 3}
    assert stdout.writes[-2] == "Finished Game\n"
    assert stdout.writes[-1].count("\n") == 21 and stdout.writes[-1].endswith("\n\n")
    assert len(stdout.writes) == 2


def test_one_network_for_all_players(stdout):
    host = Host(reply=ranked_reply(20))
    payoff = psp.play_test_game(1, make_config(), ResultQueue(), host.queue, host.queue, host.pipe)
    assert payoff in PAYOFFS and {corner_owner(r) for r in host.requests} == {None, 0, 1, 2, 3}


def test_failing_baseline_abandons_the_match(stdout):
    model = Host(reply=ranked_reply(20))
    baseline = Host(reply=ranked_reply(20), fail_put={1: RuntimeError("baseline down")})
    with pytest.raises(Exception) as info:
        psp.play_test_game(1, make_config(), None, model.queue, baseline.queue, model.pipe)
    assert type(info.value) is Exception and info.value.args == ('"Error running MCTS"',)
    assert model.count > 0 and baseline.count == 1
    (line,) = stdout.writes
    assert line.startswith('Error running MCTS: "Error evaluating root node: RuntimeError(') and "baseline down" in line


@pytest.mark.parametrize("results", [ResultQueue(error=ValueError("full")), None], ids=["put raises", "no queue"])
def test_a_match_result_that_does_not_arrive_is_status_1(results):
    host = Host(reply=ranked_reply(6))
    assert psp.play_test_against_random(1, make_config(), results, host.queue, host.pipe) == 1
    assert host.count > 3


class Shouty(Exception):
    def __repr__(self):
        return "Shouty(\"a\\b\tc\rd\ne\0f\x01g\x7f é 🟥 ' \u200b)"


def test_error_line_shows_the_error_in_quoted_form(stdout):
    host = Host(fail_recv={1: Shouty()})
    assert psp.play_test_against_random(1, make_config(), None, host.queue, host.pipe) == 1
    (line,) = stdout.writes
    assert line.count("\n") == 1
    assert '"Error evaluating root node: Shouty(\\"a\\\\b\\tc\\rd\\ne\\0f\\u{1}g\\u{7f} é 🟥 \' \\u{200b})' in line
