import numpy as np
import pytest
from forced_games import play_line, random_line

from polycorn_train.cli import commands as cli
from polycorn_train.cli.viewer import read_game
from polycorn_train.common.config import GameConfig
from polycorn_train.data.dataset import ShardWriter

# Pieces of each size in a player's set: 1 monomino, 1 domino, 2 trominoes, 5 tetrominoes, 12 pentominoes.
PIECES_OF_SIZE = {1: 1, 2: 1, 3: 2, 4: 5, 5: 12}


def longest_run(players):
    longest = run = 1
    for a, b in zip(players, players[1:]):
        run = run + 1 if a == b else 1
        longest = max(longest, run)
    return longest


@pytest.fixture(scope="module")
def games(tmp_path_factory):
    """Six games of random legal tiles on 6 x 6 in two shards, the same every
    run; the last is the first game in which one player lays more than five
    squares in a row (so two pieces) while the others are done."""
    records = [play_line(6, 1, random_line(seed))[0] for seed in range(5)]
    for seed in range(5, 200):
        record = play_line(6, 1, random_line(seed))[0]
        if longest_run([p for p, _ in record[0]]) > 5:
            records.append(record)
            break
    assert len(records) == 6
    out = tmp_path_factory.mktemp("games")
    writer = ShardWriter(out, GameConfig(dim=6).as_dict(), games_per_shard=3)
    for record in records:
        writer.add(*record)
    writer.close()
    return str(out)


def edge_connected(cells, dim):
    cells = set(cells)
    seen, todo = set(), [next(iter(cells))]
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        row, col = divmod(t, dim)
        todo += [
            n
            for n, ok in ((t - 1, col > 0), (t + 1, col < dim - 1), (t - dim, row > 0), (t + dim, row < dim - 1))
            if ok and n in cells
        ]
    return seen == cells


def test_pieces_found_again_are_whole_pieces_of_the_set_and_payoff_goes_by_player(games):
    data = games
    same_player_boundaries = 0
    for game in range(6):
        record = read_game(data, game)
        starts = np.r_[True, record.pieces[1:] != record.pieces[:-1]]
        changes = np.r_[True, record.players[1:] != record.players[:-1]]
        assert starts[changes].all()
        same_player_boundaries += int((starts & ~changes).sum())
        for p in range(4):
            sizes = []
            for number in np.unique(record.pieces[record.players == p]):
                rows = record.pieces == number
                assert (record.players[rows] == p).all()
                cells = record.tiles[rows]
                assert edge_connected(cells, record.dim), (game, number)
                sizes.append(len(cells))
            assert all(sizes.count(k) <= PIECES_OF_SIZE.get(k, 0) for k in set(sizes)), (game, p, sizes)
        # Nobody lays all 21 pieces on 6 x 6, so the most squares win.
        squares = np.bincount(record.players, minlength=4)
        assert set(np.flatnonzero(record.payoff > 0)) == set(np.flatnonzero(squares == squares.max()))
        assert record.payoff.sum() == pytest.approx(1.0)
    # Some player laid two pieces in a row while the others were done: not just a change of player.
    assert same_player_boundaries > 0


@pytest.mark.parametrize("out", ["picture.png", None])
def test_cli_show_writes_a_png(out, tmp_path, monkeypatch, games, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["show", games, "--game", "4"] + (["--out", out] if out else [])
    assert cli.main(argv) == 0
    written = out or "game_00004.png"
    [line] = capsys.readouterr().out.splitlines()
    assert line.endswith(f"to {written}")
    data = (tmp_path / written).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert width >= 400 and height >= 400
    assert sorted(p.name for p in tmp_path.iterdir()) == [written]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--game", "6"], "holds games 0 to 5, not game 6"),
        (["--game", "-1"], "no game -1"),
    ],
)
def test_cli_show_refuses_a_game_the_data_set_does_not_hold(argv, message, tmp_path, monkeypatch, games, capsys):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["show", games, *argv]) == 1
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith("polycorn: error: ") and message in line
    assert list(tmp_path.iterdir()) == []
