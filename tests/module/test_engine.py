"""SelfPlayEngine: the games it plays and the records they leave, the batch
buffers, the seed, and the answers it refuses."""

import math
import os

import numpy as np
import polycorn_self_play as psp
import pytest
from engine_helpers import RowNetwork, check_match_record, check_training_record, play
from fake_host import make_config


def test_constants_and_input_shape():
    assert (psp.CHANNELS, psp.VALUE_OUTPUTS, psp.MIN_DIM, psp.MAX_DIM, psp.MATCH_DIM) == (5, 4, 4, 46340, 20)
    assert psp.input_shape(9, 1) == (5, 9, 9) and psp.input_shape(9, 2) == (9, 9, 5)
    from polycorn_self_play import SelfPlayEngine, input_shape

    assert SelfPlayEngine is psp.SelfPlayEngine and input_shape is psp.input_shape
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        psp.nothing  # noqa: B018


@pytest.mark.parametrize("dim, rep", [(3, 1), (46341, 1), (-1, 1), (9, 0), (9, 3)])
def test_input_shape_refuses_what_the_module_does_not_play(dim, rep):
    with pytest.raises(ValueError):
        psp.input_shape(dim, rep)


@pytest.mark.parametrize("dim, rep, parallel", [(6, 1, 1), (7, 2, 3), (9, 1, 8)])
def test_selfplay_records_replay_legally(dim, rep, parallel):
    config = make_config(dim=dim, rep=rep, sims_per_move=6, sample_moves=10)
    engine = psp.SelfPlayEngine(config, 5, parallel, seed=dim)
    games = play(engine, RowNetwork(dim))
    assert sorted(games) == list(range(5))
    for record in games.values():
        check_training_record(record, dim, rep)
    assert (engine.games, engine.started, engine.finished, engine.dim, engine.rep) == (5, 5, 5, dim, rep)
    assert engine.evaluations > sum(len(record[0]) for record in games.values())


def test_batches_are_buffers_without_a_copy():
    dim, parallel = 7, 3
    engine = psp.SelfPlayEngine(make_config(dim=dim, rep=2), 4, parallel, seed=1)
    planes, networks = engine.next_batch()
    view = memoryview(planes)
    assert (view.format, view.itemsize, view.shape, view.c_contiguous) == ("B", 1, (parallel, dim, dim, 5), True)
    assert memoryview(networks).shape == (parallel,) and bytes(networks) == bytes(parallel)
    flat = np.frombuffer(planes, dtype=np.uint8)
    assert flat.size == parallel * dim * dim * 5 and set(np.unique(flat)) <= {0, 1}
    assert np.asarray(planes).__array_interface__["data"][0] == flat.__array_interface__["data"][0]
    # Asked again before the answers: the same batch.
    again = engine.next_batch()
    assert again[0] is planes and again[1] is networks
    assert engine.in_flight == parallel and engine.evaluations == 0
    engine.submit(np.zeros((parallel, dim * dim), np.float32), np.zeros((parallel, 4), np.float32))
    # Still held here, so the next batch is written elsewhere.
    following, _ = engine.next_batch()
    assert following is not planes and np.array_equal(np.frombuffer(planes, dtype=np.uint8), flat)
    assert engine.evaluations == parallel


@pytest.mark.parametrize("kind", ["selfplay", "random", "match"])
def test_same_seed_same_games_whatever_runs_beside_them(kind):
    dim = 6
    seatings = [[0, 1, 1, 1], [1, 1, 0, 1]] if kind == "match" else None

    def games(parallel, seed):
        config = make_config(dim=dim, sims_per_move=5)
        return play(psp.SelfPlayEngine(config, 6, parallel, kind=kind, seatings=seatings, seed=seed), RowNetwork(dim))

    first = games(1, 99)
    assert games(1, 99) == first
    assert games(4, 99) == first and games(6, 99) == first
    if kind != "match":  # a greedy match draws nothing at random
        assert games(4, 100) != first


@pytest.mark.parametrize(
    "kind, search, parallel, leaves, rows_per_game",
    [("selfplay", None, 1, 4, 4), ("selfplay", None, 3, 8, 8), ("random", True, 2, 3, 3), ("random", False, 2, 8, 1)],
)
def test_several_leaves_per_game_fill_batches_up_to_their_rows(kind, search, parallel, leaves, rows_per_game):
    """Each searching game hands out up to leaves_per_game rows per batch (a
    greedy choice one), and the games stay sound; a first search, with no
    tree kept, gives its root's children exactly sims_per_move visits."""
    dim, sims = 7, 12
    config = make_config(dim=dim, sims_per_move=sims, sample_moves=10)
    engine = psp.SelfPlayEngine(config, 4, parallel, kind=kind, search=search, seed=5, leaves_per_game=leaves)
    sizes = []
    games = play(engine, RowNetwork(dim), on_batch=lambda planes, networks: sizes.append(len(planes)))
    assert sorted(games) == list(range(4))
    assert max(sizes) <= parallel * rows_per_game
    assert (max(sizes) > parallel) == (rows_per_game > 1)
    for record in games.values():
        if kind == "selfplay":
            check_training_record(record, dim)
            visits = [fraction * sims for _, fraction in record[1][0]]
            assert all(math.isclose(v, round(v), abs_tol=1e-4) for v in visits)
            assert round(sum(visits)) == sims
        else:
            check_match_record(record, dim)


LEAVES_REFUSED = {
    "0": (0, ValueError),
    "negative": (-3, ValueError),
    "above the most": (65, ValueError),
    "beyond 64 bits": (2**70, ValueError),
    "a float": (4.0, TypeError),
    "a str": ("4", TypeError),
}


@pytest.mark.parametrize("leaves, error", LEAVES_REFUSED.values(), ids=LEAVES_REFUSED.keys())
def test_leaves_per_game_is_refused_outside_1_to_64(leaves, error):
    message = rf"^leaves_per_game must be between 1 and 64, not {leaves}$" if error is ValueError else None
    with pytest.raises(error, match=message):
        psp.SelfPlayEngine(make_config(), 2, 2, leaves_per_game=leaves)


@pytest.mark.parametrize("kind", ["selfplay", "random"])
def test_a_game_numbered_on_from_first_game_is_that_game_of_one_engine(kind):
    """Game g of an engine from first_game f draws as game f + g of one
    engine of the whole run: a run may be cut into engines anywhere."""
    config = make_config(dim=6, sims_per_move=5)
    whole = play(psp.SelfPlayEngine(config, 7, 3, kind=kind, seed=99), RowNetwork(6))
    tail = play(psp.SelfPlayEngine(config, 3, 2, kind=kind, seed=99, first_game=4), RowNetwork(6))
    assert tail == {g: whole[4 + g] for g in range(3)}
    assert whole[0] != whole[4]


@pytest.mark.parametrize("search", [False, True])
def test_network_against_random_players(search):
    dim = 7
    rows = []
    engine = psp.SelfPlayEngine(make_config(dim=dim, sims_per_move=4), 5, 2, kind="random", search=search, seed=3)
    games = play(engine, RowNetwork(dim), on_batch=lambda planes, networks: rows.append(networks))
    assert engine.networks == 1 and not np.concatenate(rows).any()
    for record in games.values():
        check_match_record(record, dim)
    network_tiles = sum(player == 0 for history, _ in games.values() for player, _ in history)
    if search:
        assert 0 < engine.evaluations <= network_tiles * 5
    else:
        assert engine.evaluations == network_tiles


@pytest.mark.parametrize("search", [False, True])
def test_match_seats_every_network_where_its_seating_says(search):
    dim = 6
    seatings = [[0, 1, 1, 1], [1, 0, 1, 1], [1, 1, 0, 1], [1, 1, 1, 0]]
    rows = []
    engine = psp.SelfPlayEngine(make_config(dim=dim, sims_per_move=3), 8, 3, "match", seatings, search, seed=5)
    assert engine.networks == 2
    games = play(engine, RowNetwork(dim), on_batch=lambda planes, networks: rows.append(networks))
    assert sorted(games) == list(range(8))
    tiles = np.zeros(2, dtype=np.int64)
    for number, record in games.items():
        check_match_record(record, dim)
        for player, _ in record[0]:
            tiles[seatings[number % 4][player]] += 1
    per_network = np.bincount(np.concatenate(rows), minlength=2)
    if search:
        assert (per_network > 0).all() and per_network.sum() == engine.evaluations
    else:
        assert per_network.tolist() == tiles.tolist()


def test_any_board_side_for_matches():
    engine = psp.SelfPlayEngine(make_config(dim=11), 1, 1, kind="match", seatings=[[2, 0, 1, 0]])
    games = play(engine, RowNetwork(11))
    assert engine.networks == 3
    check_match_record(games[0], 11)


GOOD = "good"
ANSWERS = {
    # name: (policy, values) from the good answers (n rows), or the error expected
    "float64 policy": (lambda p, v: (p.astype(np.float64), v), TypeError),
    "int32 values": (lambda p, v: (p, v.astype(np.int32)), TypeError),
    "lists": (lambda p, v: (p.tolist(), v.tolist()), TypeError),
    "None": (lambda p, v: (None, v), TypeError),
    "one row short": (lambda p, v: (p[:-1], v), ValueError),
    "values of 3": (lambda p, v: (p, v[:, :3]), ValueError),
    "transposed": (lambda p, v: (p, np.ascontiguousarray(v.T)), ValueError),
    "not contiguous": (lambda p, v: (np.repeat(p, 2, axis=1)[:, ::2], v), ValueError),
    "flat, one too many": (lambda p, v: (np.append(p.ravel(), np.float32(0)), v), ValueError),
    "3-d": (lambda p, v: (p.reshape(len(p), 1, -1), v), ValueError),
    "bytes of the wrong length": (lambda p, v: (p.tobytes()[:-2], v), ValueError),
    "NaN policy": (lambda p, v: (np.full_like(p, np.nan), v), ValueError),
    "+inf value": (lambda p, v: (p, np.where(np.arange(4) == 2, np.inf, v).astype(np.float32)), ValueError),
    "flat arrays": (lambda p, v: (p.ravel(), v.ravel()), GOOD),
    "bytes": (lambda p, v: (p.tobytes(), bytearray(v.tobytes())), GOOD),
    "memoryviews": (lambda p, v: (memoryview(p), memoryview(v).cast("B").cast("f")), GOOD),
}


@pytest.mark.parametrize("name", ANSWERS)
def test_answers_that_do_not_fit_change_nothing(name):
    make, expected = ANSWERS[name]
    dim = 6
    network = RowNetwork(dim)

    def engine():
        return psp.SelfPlayEngine(make_config(dim=dim, sims_per_move=3), 3, 2, seed=17)

    undisturbed = play(engine(), network)
    disturbed = engine()
    batches = 0

    def answer(planes, networks):
        nonlocal batches
        policy, values = network(planes, networks)
        batches += 1
        if batches % 7 == 3:
            bad = make(policy, values)
            if expected is GOOD:
                return bad
            with pytest.raises(expected):
                disturbed.submit(*bad)
            assert disturbed.evaluations == sum_rows[0]
        sum_rows[0] += len(planes)
        return policy, values

    sum_rows = [0]
    assert play(disturbed, answer) == undisturbed


def test_submit_without_a_pending_batch():
    engine = psp.SelfPlayEngine(make_config(dim=6), 1, 1, seed=2)
    answer = (np.zeros((1, 36), np.float32), np.zeros((1, 4), np.float32))
    with pytest.raises(ValueError, match="no batch is pending"):
        engine.submit(*answer)
    engine.next_batch()
    engine.submit(*answer)
    with pytest.raises(ValueError, match="no batch is pending"):
        engine.submit(*answer)


def test_no_games():
    engine = psp.SelfPlayEngine(make_config(), 0, 4)
    planes, networks = engine.next_batch()
    assert memoryview(planes).shape == (0, 5, 6, 6) and len(memoryview(networks)) == 0
    assert engine.done and engine.take_finished() == []


class NoDim:
    rep = 1


CONSTRUCTION_ERRORS = {
    "unknown kind": (dict(kind="chess"), ValueError),
    "kind not a str": (dict(kind=1), TypeError),
    "negative games": (dict(games=-1), ValueError),
    "games a float": (dict(games=2.0), TypeError),
    "no room for a game": (dict(parallel=0), ValueError),
    "seatings for self-play": (dict(seatings=[[0, 0, 0, 0]]), ValueError),
    "seating of three": (dict(kind="match", seatings=[[0, 0, 0]]), ValueError),
    "no seating": (dict(kind="match", seatings=[]), ValueError),
    "network 256": (dict(kind="match", seatings=[[0, 256, 0, 0]]), ValueError),
    "seatings a str": (dict(kind="match", seatings="0000"), TypeError),
    "seed a str": (dict(seed="1"), TypeError),
    "negative first game": (dict(first_game=-1), ValueError),
    "first game a float": (dict(first_game=1.0), TypeError),
    "board too small": (dict(config=make_config(dim=3)), ValueError),
    "rep 3": (dict(config=make_config(rep=3)), ValueError),
}


@pytest.mark.parametrize("change, error", CONSTRUCTION_ERRORS.values(), ids=CONSTRUCTION_ERRORS.keys())
def test_construction_errors(change, error):
    arguments = dict(config=make_config(), games=2, parallel=2) | change
    with pytest.raises(error):
        psp.SelfPlayEngine(**arguments)


NAN, INF = float("nan"), float("inf")

# Settings the games would only fail on (or fill with NaN) at their first
# batches, refused when the engine is made; 1e308 and 1e-300 are an infinity
# and 0 as the 32-bit floats the engine keeps.
UNPLAYABLE_SETTINGS = {
    "no simulations": ("sims_per_move", 0),
    "c_base nan": ("c_base", NAN),
    "c_base beyond the floats": ("c_base", 1e308),
    "c_base 0": ("c_base", 0.0),
    "c_base negative": ("c_base", -1.0),
    "c_base below the normal floats": ("c_base", 1e-40),
    "c_init nan": ("c_init", NAN),
    "c_init -inf": ("c_init", -INF),
    "dirichlet_alpha 0": ("dirichlet_alpha", 0.0),
    "dirichlet_alpha negative": ("dirichlet_alpha", -0.5),
    "dirichlet_alpha below the floats": ("dirichlet_alpha", 1e-300),
    "dirichlet_alpha nan": ("dirichlet_alpha", NAN),
    "exploration_fraction nan": ("exploration_fraction", NAN),
    "exploration_fraction inf": ("exploration_fraction", INF),
}


@pytest.mark.parametrize("name, value", UNPLAYABLE_SETTINGS.values(), ids=UNPLAYABLE_SETTINGS.keys())
def test_unplayable_settings_are_refused_by_name(name, value):
    with pytest.raises(ValueError, match=rf"^config\.{name} must be "):
        psp.SelfPlayEngine(make_config(**{name: value}), 2, 2)


@pytest.mark.parametrize(
    "kind, search, refused",
    [
        # A search without noise needs the search constants only.
        ("match", True, {"sims_per_move", "c_base", "c_init"}),
        # The network's own choice needs none of them.
        ("random", False, set()),
        ("match", False, set()),
    ],
)
def test_only_the_settings_an_engine_uses_are_checked(kind, search, refused):
    for name, value in UNPLAYABLE_SETTINGS.values():
        config = make_config(**{name: value})
        if name in refused:
            with pytest.raises(ValueError, match=rf"^config\.{name} "):
                psp.SelfPlayEngine(config, 2, 2, kind=kind, search=search)
        else:
            games = play(psp.SelfPlayEngine(config, 2, 2, kind=kind, search=search, seed=1), RowNetwork(6))
            assert sorted(games) == [0, 1]


def test_the_refusal_shows_the_value_the_engine_would_keep():
    with pytest.raises(
        ValueError, match=r"^config\.c_base must be a finite number of at least 1\.1754944e-38 .*, not inf$"
    ):
        psp.SelfPlayEngine(make_config(c_base=1e308), 1, 1)
    with pytest.raises(ValueError, match=r"^config\.dirichlet_alpha must be above 0 .*, not 0$"):
        psp.SelfPlayEngine(make_config(dirichlet_alpha=1e-300), 1, 1)


# Games in flight that could never fit in memory: refused up front, before
# anything is allocated for them.
@pytest.mark.parametrize("games, parallel", [(2**64 - 1, 2**64 - 1), (2**40, 2**40), (2**64 - 1, 2**50)])
def test_games_in_flight_beyond_memory_are_refused(games, parallel):
    in_flight = min(games, parallel)
    with pytest.raises(MemoryError, match=rf"^parallel: {in_flight} games in flight need at least .* of memory, more "):
        psp.SelfPlayEngine(make_config(), games, parallel)


def test_endless_games_few_at_a_time():
    engine = psp.SelfPlayEngine(make_config(), 2**64 - 1, 3, kind="random", seed=1)
    planes, _ = engine.next_batch()
    assert memoryview(planes).shape == (3, 5, 6, 6) and (engine.started, engine.games) == (3, 2**64 - 1)


def test_an_unreadable_configuration_is_a_fatal_stop(capfd):
    with pytest.raises(BaseException) as info:
        psp.SelfPlayEngine(NoDim(), 1, 1)
    assert not isinstance(info.value, Exception) and type(info.value).__name__ == "FatalStop"
    assert "AttributeError" in info.value.args[0] and "dim" in info.value.args[0]
    assert capfd.readouterr().err.count("fatal stop") == 1


# Memory that runs out half way through filling a batch: the only stop a
# game can still come to once the settings are checked. The address-space
# limit leaves room for the batch buffers and for a few thousand games.
OUT_OF_MEMORY = """
import resource
import polycorn_self_play as psp
from fake_host import make_config

engine = psp.SelfPlayEngine(make_config(dim=6), 10**5, 10**5, kind="random", seed=1)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 200 * 2**20, hard))
try:
    engine.next_batch()
except BaseException as error:
    stop = error
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(type(stop).__name__, isinstance(stop, Exception), stop.args)
try:
    engine.next_batch()
except RuntimeError as error:
    print(error)
print(engine.take_finished())
"""


@pytest.mark.skipif(
    bool(os.environ.get("POLYCORN_SANITIZED")), reason="the address sanitizer needs more address space than any limit"
)
def test_a_fatal_stop_in_a_game_ends_the_engine(run_python):
    result = run_python(OUT_OF_MEMORY)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "FatalStop False ('out of memory',)",
        "this SelfPlayEngine stopped at a fatal error: out of memory",
        "[]",
    ]
    assert result.stderr.count("fatal stop") == 1
