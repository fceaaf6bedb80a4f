import math
import re

import numpy as np
import pytest

from polycorn_train.cli.commands import main
from polycorn_train.common.config import GameConfig
from polycorn_train.common.stats import mean_confidence, t975
from polycorn_train.local.evaluation import EvalOutcome, run_eval
from polycorn_train.local.session import HostSettings, RunOutcome

# Player 0's payoff is 1/k for k players sharing the best score, or 0.
PAYOFFS = {0.0, 1.0, 0.5, 0.25, float(np.float32(1 / 3))}


@pytest.mark.parametrize(
    "values, mean, half",
    [
        ([1.0, 0.0], 0.5, 12.706 * math.sqrt(0.5 / 2)),
        ([0.25] * 5, 0.25, 0.0),
        ([1.0, 0.0, 0.5, 0.5], 0.5, 3.182 * math.sqrt((0.25 + 0.25) / 3 / 4)),
        ([0.0, 1.0] * 50, 0.5, t975(99) * math.sqrt(100 * 0.25 / 99 / 100)),
        ([1.0], 1.0, math.inf),
    ],
)
def test_mean_and_95_percent_interval(values, mean, half):
    got_mean, got_half = mean_confidence(values)
    assert got_mean == pytest.approx(mean)
    assert got_half == pytest.approx(half)


def test_t_quantiles_join_the_normal_quantile():
    assert t975(30) == 2.042
    assert t975(31) == pytest.approx(2.0395, abs=5e-4)
    assert t975(120) == pytest.approx(1.9799, abs=5e-4)
    assert t975(10**6) == pytest.approx(1.95996, abs=1e-4)
    assert all(t975(df) > t975(df + 1) for df in range(1, 200))


def test_no_game_gives_no_mean():
    mean, half = mean_confidence([])
    assert math.isnan(mean) and half == math.inf
    outcome = EvalOutcome(run=RunOutcome(abandoned=2), opponent="random players", dim=7)
    assert (
        outcome.summary()
        == "player 0 mean payoff: no game finished (0 games against random players on 7 x 7, 2 abandoned)"
    )


def parse(summary):
    found = re.fullmatch(
        r"(player 0|candidate) mean payoff (\S+) ± (\S+) \(95 % confidence; (\d+) games against (.+) on (\d+) x \d+"
        r"(, in every seat in turn \(by seat: (.+)\))?\)",
        summary,
    )
    assert found, summary
    every_seat = found[1] == "candidate"
    assert every_seat == (found[7] is not None)
    return float(found[2]), float(found[3]), int(found[4]), found[5], int(found[6])


@pytest.mark.parametrize("random_opponents", [True, False])
def test_evaluation_games_report_the_candidates_payoffs(tiny_checkpoint, random_opponents, host_path):
    settings, _ = host_path
    per_game = settings.get("per_game", False)
    outcome = run_eval(
        tiny_checkpoint,
        games=4 if per_game else 8,
        baseline=None,
        random_opponents=random_opponents,
        config=GameConfig(dim=8),
        host=HostSettings(workers=2, threads=1, **settings),
        progress=False,
    )
    games = len(outcome.payoffs)
    assert outcome.run.ok and outcome.run.games == games == (4 if per_game else 8)
    assert set(outcome.payoffs) <= PAYOFFS
    mean, half, parsed_games, opponent, dim = parse(outcome.summary())
    want_mean, want_half = mean_confidence(outcome.payoffs)
    assert (mean, half) == (round(want_mean, 4), round(want_half, 4))
    assert parsed_games == games
    if random_opponents:
        assert (opponent, dim) == ("random players", 8)
        assert outcome.seats == [0] * games
    else:
        # Per game the candidate is player 0 on the 20 x 20 board; the engine
        # seats it in every seat in turn on any board, each seat equally often.
        assert (opponent, dim) == ("baseline default", 20 if per_game else 8)
        assert sorted(outcome.seats) == ([0] * 4 if per_game else [0, 0, 1, 1, 2, 2, 3, 3])


def test_eval_command_prints_the_summary(tiny_checkpoint, capsys):
    code = main(
        [
            "eval",
            "--model",
            tiny_checkpoint,
            "--random",
            "--games",
            "3",
            "--dim",
            "7",
            "--workers",
            "1",
            "--threads",
            "1",
            "--no-progress",
        ]
    )
    assert code == 0
    mean, half, games, opponent, dim = parse(capsys.readouterr().out.strip())
    assert games == 3 and opponent == "random players" and dim == 7 and 0 <= mean <= 1


def test_eval_command_refuses_a_missing_checkpoint(tmp_path, capsys):
    assert main(["eval", "--model", str(tmp_path / "none.pt"), "--games", "1"]) == 1
    assert "no network checkpoint" in capsys.readouterr().err
