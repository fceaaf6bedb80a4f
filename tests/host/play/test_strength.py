"""The strength measure: a network with its search against three reference
players (or three copies of a network), in every seat in turn."""

import json
import re

import pytest

from polycorn_train.cli.commands import main
from polycorn_train.common.config import GameConfig
from polycorn_train.common.stats import mean_confidence
from polycorn_train.net.network import Architecture, default_network
from polycorn_train.play.matches import MatchPlan, play_numbered
from polycorn_train.play.strength import summary_of

EVAL = ["eval", "--model", "default", "--games", "8", "--dim", "6", "--sims", "2", "--threads", "1", "--no-progress"]


@pytest.fixture(scope="module")
def tiny_net():
    return default_network(arch=Architecture(channels=8, blocks=1, value_hidden=16))


@pytest.mark.parametrize("opponent", ["greedy", "lookahead", "random"])
def test_the_network_answers_for_its_own_seat_only(tiny_net, opponent):
    """Without search the network is asked once per tile it lays: the rows
    it answers are the tiles of the candidate's seat in each game, and the
    three reference players need none."""
    results, rows = [], []
    plan = MatchPlan.rotating(8, opponent=opponent)
    play_numbered(GameConfig(dim=6), (tiny_net,), plan, results.extend, seed=3, on_batch=rows.append)
    assert sorted(number for number, *_ in results) == list(range(8))
    assert all(seat == number % 4 for number, seat, _, _ in results)
    own_tiles = sum(sum(1 for player, _ in history if player == seat) for _, seat, _, history in results)
    assert sum(rows) == own_tiles > 0


def test_a_reference_opponent_must_be_one_of_the_engines():
    with pytest.raises(ValueError, match="unknown reference player 'greedier'"):
        MatchPlan.rotating(4, opponent="greedier")


def test_the_summary_counts_every_seat():
    results = [(0, 1.0), (1, 0.0), (2, 0.5), (3, 0.0), (0, 0.5), (1, 0.25)]
    s = summary_of(results)
    mean, half = mean_confidence([p for _, p in results])
    assert (s["mean"], s["half_width"], s["games"]) == (pytest.approx(mean), pytest.approx(half), 6)
    assert s["seats"] == [0.75, 0.125, 0.5, 0.0] and s["seat_games"] == [2, 2, 1, 1]
    assert summary_of([])["seats"] == [None] * 4


def parse_block(text):
    head, mean, by_seat = text.strip().splitlines()
    found = re.fullmatch(
        r"mean payoff (\S+) ± (\S+) \(95 % confidence; 0.25 is an equal share; (\d+) of (\d+) games\)", mean
    )
    assert found, mean
    seats = re.findall(r"(\d): (\S+) \((\d+)\)", by_seat)
    return head, float(found[1]), float(found[2]), int(found[3]), [(float(m), int(n)) for _, m, n in seats]


@pytest.mark.parametrize("opponents", ["greedy", "default"])
def test_eval_against_opponents_prints_a_block_and_records_a_line(tmp_path, capsys, opponents):
    record = tmp_path / "strength.jsonl"
    argv = [*EVAL, "--opponents", opponents, "--seed", "5", "--record", str(record)]
    assert main(argv) == 0
    head, mean, half, games, seats = parse_block(capsys.readouterr().out)
    who = "three greedy players" if opponents == "greedy" else "three copies of the default network"
    assert head.startswith("the default network with its search (2 simulations per tile) against " + who)
    assert head.endswith("on 6 x 6, in every seat in turn")
    (line,) = record.read_text().splitlines()
    stored = json.loads(line)
    assert (stored["opponents"], stored["dim"], stored["sims"], stored["seed"]) == (opponents, 6, 2, 5)
    assert games == stored["games"] == 8 and [n for _, n in seats] == stored["seat_games"] == [2, 2, 2, 2]
    assert (mean, half) == (round(stored["mean"], 4), round(stored["half_width"], 4))
    assert stored["mean"] == pytest.approx(sum(stored["seats"]) / 4)

    # The same seed plays the same games: the second line repeats the first.
    assert main(argv) == 0
    capsys.readouterr()
    first, second = record.read_text().splitlines()
    assert first == second


BAD = {
    "unknown kind": (["--opponents", "greedier"], "argument --opponents: must be greedy, lookahead, random, default"),
    "directory": (
        ["--opponents", "{tmp}"],
        "argument --opponents: must be greedy, lookahead, random, default or a network checkpoint, not '{tmp}' (a directory)",
    ),
    "games not a multiple of 4": (
        ["--opponents", "greedy", "--games", "6"],
        "argument --games: must be a multiple of 4 with --opponents",
    ),
    "two kinds of opponent": (
        ["--opponents", "greedy", "--random"],
        "argument --random: not allowed with argument --opponents",
    ),
    "parallel": (["--opponents", "greedy", "--parallel", "2"], "argument --parallel: not allowed with --opponents"),
    "per game": (["--opponents", "greedy", "--per-game"], "argument --per-game: not allowed with --opponents"),
    "seed on a cluster": (
        ["--opponents", "greedy", "--seed", "1", "--ray", "auto"],
        "argument --seed: not allowed with --ray and --opponents",
    ),
    "record in no directory": (
        ["--opponents", "greedy", "--record", "{tmp}/none/strength.jsonl"],
        "argument --record: {tmp}/none/strength.jsonl cannot be appended to (no directory {tmp}/none)",
    ),
    "sims without opponents": (["--random"], "argument --sims: only with --opponents"),
    "no search": (["--opponents", "greedy", "--sims", "0"], "argument --sims:"),
}


@pytest.mark.parametrize("extra, message", BAD.values(), ids=BAD.keys())
def test_bad_strength_options_are_refused_in_one_line(tmp_path, refused, extra, message):
    argv = [*EVAL, *(a.format(tmp=tmp_path) for a in extra)]  # a repeated option: the last one counts
    code, line = refused(argv)
    assert code == 2 and line.startswith("polycorn: error: " + message.format(tmp=tmp_path)), line


def test_an_interrupted_measure_prints_what_it_finished(monkeypatch, capsys, tmp_path):
    import polycorn_train.play.strength as strength

    def interrupted(backend, config, networks, plan, on_games, *args):
        on_games([(0, 1.0), (1, 0.0)])
        raise KeyboardInterrupt

    monkeypatch.setattr(strength, "play_measure", interrupted)
    record = tmp_path / "strength.jsonl"
    assert main([*EVAL, "--opponents", "greedy", "--record", str(record)]) == 130
    _, mean, _, games, seats = parse_block(capsys.readouterr().out.replace(", interrupted", ""))
    assert (mean, games, seats) == (0.5, 2, [(1.0, 1), (0.0, 1)])
    stored = json.loads(record.read_text())
    assert stored["interrupted"] and stored["requested"] == 8 and stored["seats"] == [1.0, 0.0, None, None]
