import time
import types

from polycorn_train.common.channels import split_request
from polycorn_train.local.server import BatchEvaluator
from polycorn_train.local.session import RunOutcome, tally
from polycorn_train.local.workers import SELFPLAY, PoolEvent, WorkerPool
from polycorn_train.net.network import load_network


def serve_until_done(pool, reply, timeout=60):
    """Acts as the inference server of a one-worker pool: answers every
    request with ``reply(request_number, packed_planes)`` and returns the
    pool's events once the worker has ended."""
    reader = pool.request_queues[0].reader
    events = []
    answered = 0
    deadline = time.monotonic() + timeout
    stream = pool.events(0.01)
    while not events or events[-1].exited is None:
        assert time.monotonic() < deadline, "the worker did not finish"
        if reader is not None and reader.poll(0.01):
            try:
                worker_id, payload = split_request(reader.recv_bytes())
            except EOFError:  # the worker has closed its end
                reader = None
                continue
            pool.reply_senders[worker_id].send_bytes(reply(answered, payload))
            answered += 1
        event = next(stream)
        if event is not None:
            events.append(event)
    return events


def test_a_malformed_reply_abandons_that_game_only_and_is_reported(tiny_checkpoint, small_config):
    evaluator = BatchEvaluator(load_network(tiny_checkpoint), "cpu", 1)

    def reply(number, payload):
        # The very first reply is garbage; every later one is the network's.
        return b"not a reply" if number == 0 else evaluator.evaluate([payload])[0]

    pool = WorkerPool(SELFPLAY, small_config, workers=1, games=2)
    pool.start()
    try:
        events = serve_until_done(pool, reply)
    finally:
        pool.close()
    reports = [e.message for e in events if e.message]
    assert [m[:5] for m in reports] == [("game", 0, 0, 1, None), ("game", 0, 1, 0, None)]
    # The abandoned game has no record; the finished one carries its own.
    assert reports[0][5] is None
    history, policies, payoff = reports[1][5]
    assert len(history) == len(policies) > 0 and len(payoff) == 4
    assert events[-1].exited == 0 and events[-1].exitcode == 0


def test_a_fatal_stop_of_the_module_is_reported_and_ends_the_worker(small_config):
    # A representation type the module refuses at its first evaluation.
    config = types.SimpleNamespace(**{**small_config.as_dict(), "rep": 3})
    pool = WorkerPool(SELFPLAY, config, workers=1, games=3)
    pool.start()
    try:
        events = serve_until_done(pool, lambda number, payload: b"")
    finally:
        pool.close()
    messages = [e.message for e in events if e.message]
    assert len(messages) == 1 and messages[0][:2] == ("fatal", 0)
    assert "Invalid representation type" in messages[0][2]
    assert events[-1].exitcode == 1
    assert pool.games_claimed() == 1


def test_abandoned_games_fatal_stops_and_dead_workers_are_counted_and_reported(capsys):
    outcome = RunOutcome()
    events = [
        PoolEvent(message=("game", 3, 7, 1, None, None)),
        PoolEvent(message=("game", 2, 8, 0, None, 0.5)),
        PoolEvent(message=("game", 1, 9, 1, '"Error running MCTS"', None)),
        PoolEvent(message=("fatal", 0, "StopError: index out of range")),
        PoolEvent(exited=0, exitcode=1),
        PoolEvent(exited=3, exitcode=-9),
        PoolEvent(exited=2, exitcode=0),
    ]
    passed = [tally(outcome, e) for e in events]
    assert passed == [e.message for e in events]
    assert (outcome.games, outcome.abandoned, outcome.ok) == (1, 2, False)
    assert outcome.failures == ["worker 0: StopError: index out of range", "worker 3 killed by signal 9 (SIGKILL)"]
    err = capsys.readouterr().err.splitlines()
    assert err == [
        "worker 3: game 7 abandoned (an evaluation failed)",
        'worker 1: game 9 abandoned ("Error running MCTS")',
        "worker 0 stopped: StopError: index out of range",
        "worker 0 exited with code 1",
        "worker 3 killed by signal 9 (SIGKILL)",
    ]


def test_the_games_claimed_are_read_even_when_a_dead_worker_left_the_counter_locked(small_config):
    # A worker stopped while it claimed games leaves the counter's lock taken;
    # the parent still has to count the games it handed out.
    import threading

    from polycorn_train.local.engine_workers import EnginePool

    # The counter holds a position in the run's game numbers: none handed out
    # yet, or the engine worker's first chunk of two.
    pools = [
        (WorkerPool(SELFPLAY, small_config, workers=1, games=4, first_game=2), 0),
        (EnginePool(SELFPLAY, small_config, workers=1, games=4, parallel=2, local=None, first_game=2), 2),
    ]
    pools[1][0].processes = {0: None}  # as if its worker had started
    for pool, claimed in pools:
        pool._counter.get_lock().acquire()
        counted = []
        reader = threading.Thread(target=lambda p=pool, c=counted: c.append(p.games_claimed()), daemon=True)
        reader.start()
        reader.join(10)
        assert counted, f"{type(pool).__name__}.games_claimed waits on a lock nobody will release"
        assert counted[0] == claimed
