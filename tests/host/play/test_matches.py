import numpy as np
import pytest
import torch

from polycorn_train.common.config import GameConfig
from polycorn_train.net.network import Architecture, default_network
from polycorn_train.play.matches import MatchPlan, NetworkPlayer, play

GAMES = 16
PAYOFFS = {0.0, 0.25, float(np.float32(1 / 3)), 0.5, 1.0}


@pytest.fixture(scope="module")
def tiny_net():
    return default_network(arch=Architecture(channels=8, blocks=1, value_hidden=16))


def histories(results):
    return {tuple(map(tuple, history)) for _, _, history in results}


@pytest.mark.parametrize("search", [False, True])
def test_every_seat_gets_its_share_and_each_game_its_candidates_payoff(tiny_net, search):
    results = []
    play(
        GameConfig(dim=6, sims_per_move=2), (tiny_net, tiny_net), MatchPlan.rotating(GAMES), results.extend, 12, search
    )
    assert sorted(seat for seat, _, _ in results) == sorted(g % 4 for g in range(GAMES))
    assert {payoff for _, payoff, _ in results} <= PAYOFFS


class FixedLogits(torch.nn.Module):
    """A network whose policy logits are the same for every position."""

    def __init__(self, logits):
        super().__init__()
        self.logits = torch.tensor(logits, dtype=torch.float32)

    def forward(self, planes):
        n = planes.shape[0]
        return self.logits.expand(n, -1), torch.zeros(n, 4)


def test_opening_tiles_are_drawn_from_the_softmax_over_the_legal_tiles():
    dim, opening, rows = 4, 3, 4000
    logits = np.linspace(2.0, -1.0, dim * dim).astype(np.float32)
    legal = np.zeros(dim * dim, dtype=bool)
    legal[[0, 3, 5, 6, 9]] = True
    planes = np.zeros((rows, 5, dim, dim), dtype=np.uint8)
    planes[:, 4] = legal.reshape(dim, dim)
    planes[rows // 2 :, 0, 3, :] = 1  # 4 squares laid: past the opening
    owners = np.zeros(rows, dtype=np.uint8)
    policy, _ = NetworkPlayer([FixedLogits(logits)], dim, 1, opening, seed=1)(planes.tobytes(), owners.tobytes())

    np.testing.assert_array_equal(policy[rows // 2 :], np.broadcast_to(logits, (rows // 2, dim * dim)))
    chosen = np.where(legal, policy[: rows // 2], -np.inf).argmax(axis=1)
    drawn = np.bincount(chosen, minlength=dim * dim)[legal] / (rows // 2)
    softmax = np.exp(logits[legal]) / np.exp(logits[legal]).sum()
    np.testing.assert_allclose(drawn, softmax, atol=0.04)


def test_a_random_opening_makes_every_gate_game_its_own(tiny_net):
    results = []
    play(GameConfig(dim=6), (tiny_net, tiny_net), MatchPlan.rotating(GAMES), results.extend, opening_tiles=12)
    assert len(histories(results)) > GAMES // 2


def test_games_against_random_players_report_seat_0(tiny_net):
    results = []
    play(GameConfig(dim=6), (tiny_net,), MatchPlan.against_random(GAMES), results.extend)
    assert len(results) == GAMES and all(seat is None for seat, _, _ in results)
    assert {payoff for _, payoff, _ in results} <= PAYOFFS
    assert len(histories(results)) > 1
