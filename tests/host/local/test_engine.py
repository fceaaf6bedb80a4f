"""The host's side of the batched engine, in this process: the drive loop,
the evaluators, the batch server loop, the shares and seatings."""

import dataclasses
import threading
from multiprocessing import Pipe, Value

import numpy as np
import polycorn_self_play as module
import pytest

from polycorn_train.common.config import GameConfig
from polycorn_train.common.game_numbers import GameNumbers
from polycorn_train.data.dataset import record_arrays
from polycorn_train.local.batch_server import serve_batches
from polycorn_train.local.engine_workers import (
    EngineJob,
    chunk_size,
    claim_chunk,
    create_engine,
    first_chunks,
    game_result,
)
from polycorn_train.local.workers import MATCH, RANDOM, SELFPLAY
from polycorn_train.net.inference import EAGER, BatchNetwork, NonFiniteOutput
from polycorn_train.net.network import default_network
from polycorn_train.play.engine import (
    CANDIDATE_SEATINGS,
    LocalEvaluator,
    OpeningSampler,
    RemoteEvaluator,
    ServerRefused,
    drive,
    seatings_from,
)

CONFIG = GameConfig(dim=6, rep=1, sims_per_move=4, sample_moves=6)


@pytest.fixture(scope="module")
def network(tiny):
    # Heads of two channels: the untrained network's priors then differ from
    # position to position, so its games last different lengths and a chunk
    # of games does not end all at once (the wide heads' priors are all but
    # flat, and every game of a chunk ended on the same batch).
    arch = dataclasses.replace(tiny, head_channels=2)
    return BatchNetwork(default_network(arch=arch), 1, path=EAGER, example_dim=CONFIG.dim)


class Recording:
    """Stands in for a BatchNetwork: fixed logits, and the number of rows
    of every batch it was given."""

    def __init__(self, fill=0.0):
        self.fill = fill
        self.rows = []

    def evaluate(self, planes, dim):
        n = np.frombuffer(planes, np.uint8).size // (5 * dim * dim)
        self.rows.append(n)
        return np.full((n, dim * dim), self.fill, np.float32), np.full((n, 4), self.fill, np.float32)


def play(kind, evaluate, games=6, chunk=4, seed=7):
    """Plays ``games`` games through drive, claimed ``chunk`` at a time:
    (the engines, the drive's stats, the finished games)."""
    numbers = games if isinstance(games, GameNumbers) else GameNumbers.span(0, games)
    job = EngineJob(kind, 0, CONFIG, chunk, None, numbers, seed)
    counter = Value("q", 0)
    engines, finished = [], []

    def make(first, count):
        engines.append(create_engine(module, job, first, count))
        return engines[-1]

    stats = drive(
        lambda: claim_chunk(counter, numbers, chunk), make, evaluate, lambda *game: finished.append(game), chunk
    )
    return engines, stats, finished


@pytest.mark.parametrize("kind", [SELFPLAY, RANDOM, MATCH])
def test_drive_plays_every_game_once_with_whole_batches(network, kind, assert_replays):
    networks = [network] * (2 if kind == MATCH else 1)
    engines, stats, finished = play(kind, LocalEvaluator(networks, CONFIG.dim), games=10, chunk=4)
    assert sorted(number for number, _ in finished) == list(range(10))
    assert [e.games for e in engines] == [4, 4, 2] and all(e.done for e in engines)
    assert stats.evaluations == sum(e.evaluations for e in engines) > 0
    # The next chunk joins before the last one ends: batches of the games of
    # both, never twice the target.
    assert 4 < stats.largest_batch < 8 and stats.batches < stats.evaluations
    for _, record in finished:
        if kind == SELFPLAY:
            history, policies, payoff = record
            arrays = record_arrays(history, policies, payoff, CONFIG.dim, 1)
            assert_replays(arrays, history, policies, payoff, CONFIG.dim, 1)
            np.testing.assert_allclose(arrays["policy"].sum(axis=1), 1.0, rtol=1e-5)
        else:
            history, payoff = record
            assert len(payoff) == 4 and max(payoff) > 0 and len(history) > 0


def test_each_network_gets_exactly_its_rows():
    candidate, baseline = Recording(), Recording()
    seen = []

    class Evaluator(LocalEvaluator):
        def __call__(self, planes, networks):
            index = np.frombuffer(networks, np.uint8)
            seen.append(((index == 0).sum(), (index == 1).sum()))
            return super().__call__(planes, networks)

    play(MATCH, Evaluator([candidate, baseline], CONFIG.dim))
    want_candidate = [c for c, _ in seen if c]
    want_baseline = [b for _, b in seen if b]
    assert candidate.rows == want_candidate and baseline.rows == want_baseline
    assert sum(want_candidate) and sum(want_baseline)


def diverged(tiny, fill):
    net = default_network(arch=tiny)
    net.policy_head[-1].bias.data.fill_(fill)
    return BatchNetwork(net, 1, path=EAGER, example_dim=CONFIG.dim, name="network x.pt (the model)")


@pytest.mark.parametrize("fill, fault", [(np.nan, "NaN in the policy logits"), (np.inf, "infinity in the policy")])
def test_a_non_finite_answer_stops_the_drive_naming_the_network(tiny, fill, fault):
    evaluate = LocalEvaluator([diverged(tiny, fill)], CONFIG.dim)
    with pytest.raises(NonFiniteOutput, match=rf"network x.pt \(the model\) produced a non-finite output \({fault}"):
        play(SELFPLAY, evaluate)


def test_seatings_put_game_n_candidate_at_seat_n_mod_4():
    assert all(s.count(0) == 1 for s in CANDIDATE_SEATINGS)
    for first in range(6):
        seatings = seatings_from(first)
        for g in range(9):
            assert seatings[g % 4].index(0) == (first + g) % 4


@pytest.mark.parametrize(
    "kind, number, record, result",
    [
        (RANDOM, 5, ([], [0.5, 0.5, 0.0, 0.0]), 0.5),
        (MATCH, 5, ([], [0.0, 1.0, 0.0, 0.0]), 1.0),
        (MATCH, 7, ([], [0.0, 1.0, 0.0, 0.25]), 0.25),
        (SELFPLAY, 1, ([(0, 1)], [[(1, 1.0)]], [1.0, 0, 0, 0]), ([(0, 1)], [[(1, 1.0)]], [1.0, 0, 0, 0])),
    ],
)
def test_game_result_is_the_candidates_payoff_or_the_record(kind, number, record, result):
    assert game_result(kind, number, record) == result


@pytest.mark.parametrize(
    "games, workers, parallel, chunk",
    [(None, 4, 128, 128), (1000, 4, 128, 128), (16, 2, 128, 8), (17, 2, 128, 9), (3, 8, 128, 1)],
)
def test_a_short_run_is_claimed_in_chunks_that_give_every_worker_games(games, workers, parallel, chunk):
    assert chunk_size(games, workers, parallel) == chunk


@pytest.mark.parametrize(
    "numbers, workers, chunks, rest",
    [
        (GameNumbers.span(0, 16), 2, [(0, 4), (4, 4)], 8),
        (GameNumbers.span(5, 10), 3, [(5, 4), (9, 4), (13, 2)], 10),
        (GameNumbers.span(0, 5), 4, [(0, 2), (2, 2), (4, 1), None], 5),
        (GameNumbers.span(2, None), 2, [(2, 4), (6, 4)], 8),
        # A resume's missing numbers: no chunk reaches over a game already played.
        (GameNumbers.of([1, 2, 3, 7, 9, 10]), 3, [(1, 2), (3, 1), (7, 1)], 4),
    ],
)
def test_every_worker_starts_on_a_chunk_of_its_own(numbers, workers, chunks, rest):
    size = chunk_size(numbers.total, workers, 4)
    assert first_chunks(numbers, workers, size) == (chunks, rest)


@pytest.mark.parametrize(
    "numbers, chunks",
    [
        (GameNumbers.span(3, 7), [(3, 4), (7, 3), None]),
        (GameNumbers.span(3, None), [(3, 4), (7, 4), (11, 4)]),
        (GameNumbers.of([0, 1, 2, 3, 4, 8, 12, 13]), [(0, 4), (4, 1), (8, 1), (12, 2), None]),
    ],
)
def test_chunks_are_handed_out_in_order_up_to_the_end(numbers, chunks):
    counter = Value("q", 0)
    assert [claim_chunk(counter, numbers, 4) for _ in chunks] == chunks


def fixed_answers(planes, networks):
    """The same logits for every position, so that a game depends on its
    random draws alone, not on the batches it shared."""
    n = memoryview(networks).nbytes  # one byte per row
    return np.zeros((n, CONFIG.dim**2), np.float32), np.zeros((n, 4), np.float32)


def records_by_number(finished):
    return {number: record for number, record in finished}


@pytest.mark.parametrize(
    "numbers, chunk",
    [(GameNumbers.span(0, 10), 3), (GameNumbers.of([2, 5, 6]), 4), (GameNumbers.of([0, 1, 3, 4, 7, 8, 9]), 2)],
    ids=["other chunks", "a resume's gaps", "the rest of them"],
)
def test_a_seeded_game_is_the_same_game_however_the_run_is_cut(numbers, chunk):
    """Game n draws from (seed, n): a resume that plays the missing numbers
    in other chunks, beside other games, plays the games the first run
    would have."""
    _, _, whole = play(SELFPLAY, fixed_answers, games=10, chunk=4)
    reference = records_by_number(whole)
    _, _, part = play(SELFPLAY, fixed_answers, games=numbers, chunk=chunk)
    assert sorted(number for number, _ in part) == list(numbers)
    assert all(record == reference[number] for number, record in part)
    assert len({str(record) for record in reference.values()}) == 10  # the games differ from each other


def serve_in_thread(conns, evaluators, batch_size=64):
    control, server_control = Pipe()
    done = {}
    thread = threading.Thread(
        target=lambda: done.update(
            result=serve_batches(conns, evaluators, CONFIG.dim, batch_size, 0.05, server_control, [0, 0])
        )
    )
    thread.start()
    return thread, control, done


def test_server_answers_whole_batches_of_several_workers(network):
    ends = [Pipe() for _ in range(3)]
    thread, control, done = serve_in_thread({i: server for i, (_, server) in enumerate(ends)}, [network, network])
    played = {}

    def worker(i, conn):
        played[i] = play(MATCH, RemoteEvaluator(conn, CONFIG.dim), games=5, chunk=3, seed=i)
        conn.close()

    threads = [threading.Thread(target=worker, args=(i, conn)) for i, (conn, _) in enumerate(ends)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    thread.join(30)
    stats, failure = done["result"]
    assert failure is None
    assert all(sorted(n for n, _ in finished) == list(range(5)) for _, _, finished in played.values())
    assert stats.evaluations == sum(s.evaluations for _, s, _ in played.values())
    # Batches of several workers go through the network together.
    assert stats.batches < sum(s.batches for _, s, _ in played.values())
    assert max(stats.batch_sizes) > 3


@pytest.mark.parametrize(
    "indices, planes",
    [(b"\x00\x00", bytes(5 * 36)), (b"\x00\x02", bytes(2 * 5 * 36)), (b"", b"")],
    ids=["short planes", "unknown network", "empty"],
)
def test_server_refuses_a_bad_batch_and_goes_on(network, indices, planes):
    worker, server = Pipe()
    thread, control, done = serve_in_thread({0: server}, [network, network])
    worker.send_bytes(indices)
    worker.send_bytes(planes)
    assert worker.recv_bytes() == b""
    evaluate = RemoteEvaluator(worker, CONFIG.dim)
    with pytest.raises(ServerRefused):
        evaluate(memoryview(bytes(5 * 36)), memoryview(b"\x05"))
    policy, value = evaluate(memoryview(bytes(2 * 5 * 36)), memoryview(b"\x00\x01"))
    assert policy.shape == (2, 36) and value.shape == (2, 4)
    worker.close()
    thread.join(30)
    stats, failure = done["result"]
    assert (stats.bad_requests, stats.evaluations, failure) == (2, 2, None)


def test_server_stops_at_a_non_finite_answer_without_answering(tiny):
    worker, server = Pipe()
    thread, control, done = serve_in_thread({0: server}, [diverged(tiny, np.nan)])
    worker.send_bytes(b"\x00")
    worker.send_bytes(bytes(5 * 36))
    thread.join(30)
    stats, failure = done["result"]
    assert "non-finite output (NaN in the policy logits)" in failure and stats.evaluations == 0
    assert not worker.poll()


def agreement(a, b) -> int:
    """How many first tiles two histories share."""
    return next((i for i, (x, y) in enumerate(zip(a, b)) if tuple(x) != tuple(y)), min(len(a), len(b)))


@pytest.mark.parametrize("opening_tiles", [0, 12])
def test_match_openings_drawn_from_the_policy_make_the_games_differ(network, opening_tiles):
    """Two networks that take their best tile play nearly one game per
    seating (only exact ties differ); sampled openings part the games of a
    seating within their first tiles."""
    evaluate = LocalEvaluator([network, network], CONFIG.dim)
    if opening_tiles:
        evaluate = OpeningSampler(evaluate, CONFIG.dim, 1, opening_tiles, seed=3)
    _, _, finished = play(MATCH, evaluate, games=8, chunk=8)
    histories = {number: record[0] for number, record in finished}
    shared = [agreement(histories[g], histories[g + 4]) for g in range(4)]
    assert all(n < 8 for n in shared) if opening_tiles else all(n >= 8 for n in shared), shared


@pytest.mark.parametrize("dim, rep", [(5, 1), (20, 2)])
def test_the_hosts_input_layout_is_the_modules(dim, rep):
    from polycorn_train.common.config import input_shape

    assert input_shape(rep, dim) == tuple(module.input_shape(dim, rep))
