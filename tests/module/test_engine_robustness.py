"""SelfPlayEngine under stress: Ctrl-C during a long call, engines dropped
half way, and two threads at one engine. Each case that could bring the
process down runs in a fresh interpreter."""

import os
import select
import signal
import subprocess
import threading
import time

import numpy as np
import polycorn_self_play as psp
import pytest
from engine_helpers import RowNetwork, check_training_record, play
from fake_host import make_config

# One child per node (each logit 200 below the one before): after a few
# batches the tree is one line of play down to the end of the game, and every
# further simulation ends there without asking for an answer, so one
# next_batch call runs for as long as its simulations last.
LONG_CALL = """
import signal, sys, time
import numpy as np
import polycorn_self_play as psp
from fake_host import make_config

signal.alarm(600)  # an endless call must not outlive a test run that was killed
engine = psp.SelfPlayEngine(make_config(dim=5, sims_per_move=10**15), 1, 1, seed=1)
policy = -200.0 * np.arange(25, dtype=np.float32)[None, :]
values = np.zeros((1, 4), np.float32)
print("started", flush=True)
try:
    while True:
        engine.next_batch()
        engine.submit(policy, values)
except KeyboardInterrupt:
    interrupted = time.monotonic()
    # Still usable: the counters read, and the next call starts again where it stopped.
    print("KeyboardInterrupt", engine.started, engine.in_flight, engine.take_finished(), flush=True)
"""


def readline(process, what: str, timeout: float = 60) -> str:
    """The child's next line, or a failure naming what did not come."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    if not ready:
        pytest.fail(f"no line from the child within {timeout:g} s: {what}")
    return process.stdout.readline()


def test_ctrl_c_interrupts_a_long_call(start_python):
    process = start_python(LONG_CALL)
    assert readline(process, "the call did not start") == "started\n"
    time.sleep(0.5)  # long past the few answered batches, inside the endless one
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    line = readline(process, "the call went on after Ctrl-C")
    latency = time.monotonic() - sent
    try:
        out, err = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the call went on after Ctrl-C")
    assert (line, process.returncode, out, err) == ("KeyboardInterrupt 1 1 []\n", 0, "", "")
    assert latency < 2.0  # the engine looks for signals every few hundredths of a second


EXIT_UNDER_ENGINES = """
import threading, time
import numpy as np
import polycorn_self_play as psp
from fake_host import make_config

def run(seed):
    engine = psp.SelfPlayEngine(make_config(dim=5, sims_per_move=10**6), 2, 2, seed=seed)
    policy = np.tile(-200.0 * np.arange(25, dtype=np.float32), (2, 1))
    while True:
        planes, _ = engine.next_batch()
        n = len(memoryview(planes))
        engine.submit(policy[:n], np.zeros((n, 4), np.float32))

for seed in range(4):
    threading.Thread(target=run, args=(seed,), daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.skipif(
    bool(os.environ.get("POLYCORN_SANITIZED")),
    reason="the address sanitizer unpoisons the stack for a throw but not for the forced unwind that ends a thread",
)
def test_interpreter_exit_under_engines_on_daemon_threads(run_python):
    for _ in range(3):
        result = run_python(EXIT_UNDER_ENGINES)
        assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.skipif(
    bool(os.environ.get("POLYCORN_SANITIZED")),
    reason="the address sanitizer keeps freed memory in quarantine, so the resident size grows by design",
)
def test_engines_dropped_half_way_leave_nothing_behind(run_python):
    result = run_python(
        """
        import gc, os
        import numpy as np
        import polycorn_self_play as psp
        from engine_helpers import RowNetwork
        from fake_host import make_config

        def rss_kb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

        network = RowNetwork(9)

        def engines(n):
            for i in range(n):
                kind = ("selfplay", "random", "match")[i % 3]
                engine = psp.SelfPlayEngine(make_config(dim=9, sims_per_move=16), 50, 16, kind=kind, seed=i)
                for _ in range(40 + i % 7):
                    planes, networks = engine.next_batch()
                    held = np.asarray(planes)  # a batch still held when the engine goes
                    engine.submit(*network(held, np.asarray(networks)))
                engine.take_finished()
                engine.next_batch()
                del engine
            gc.collect()

        engines(6)
        objects, rss = len(gc.get_objects()), rss_kb()
        engines(30)
        print(len(gc.get_objects()) - objects, rss_kb() - rss)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    objects, rss_kb = map(int, result.stdout.split())
    assert objects <= 0 and rss_kb < 4096, (objects, rss_kb)


def test_two_threads_at_one_engine_never_crash():
    # Each long next_batch or submit call leaves the other thread a window in
    # which its calls must be refused; the games are played to their end all
    # the same, whichever thread answers them.
    dim = 5
    engine = psp.SelfPlayEngine(make_config(dim=dim, sims_per_move=300), 2, 2, seed=4)
    policy = np.tile(-200.0 * np.arange(dim * dim, dtype=np.float32), (2, 1))
    refusals, messages, errors, finished = [0], set(), [], {}
    stop = threading.Event()

    def attempt(call):
        try:
            call()
        except RuntimeError as error:
            refusals[0] += 1
            messages.add(str(error))
        except ValueError:
            pass  # no batch handed out, or one of another size: not in use just then
        except BaseException as error:
            errors.append(error)

    def take():
        finished.update(engine.take_finished())

    def answer():
        planes, _ = engine.next_batch()
        n = len(memoryview(planes))
        if n:
            engine.submit(policy[:n], np.zeros((n, 4), np.float32))

    def meddle():
        while not stop.is_set():
            for call in (engine.next_batch, lambda: engine.submit(policy, policy[:, :4]), answer, take):
                attempt(call)
                _ = (engine.started, engine.finished, engine.in_flight, engine.evaluations)

    meddler = threading.Thread(target=meddle)
    meddler.start()
    try:
        deadline = time.monotonic() + 120
        while not engine.done and time.monotonic() < deadline:
            attempt(answer)
            attempt(take)
    finally:
        stop.set()
        meddler.join()
    attempt(take)
    assert errors == [] and engine.done
    assert refusals[0] > 0 and messages == {"this SelfPlayEngine is in use by another thread"}
    assert sorted(finished) == [0, 1]
    for record in finished.values():
        check_training_record(record, dim, every_legal_tile=False)


def test_an_engine_on_another_thread_leaves_the_interpreter_free():
    # While a worker thread is inside next_batch, this thread runs Python.
    dim = 5
    engine = psp.SelfPlayEngine(make_config(dim=dim, sims_per_move=1500), 1, 1, seed=8)
    policy = -200.0 * np.arange(dim * dim, dtype=np.float32)[None, :]
    inside = threading.Event()

    def work():
        while not engine.done:
            planes, _ = engine.next_batch()
            if len(memoryview(planes)):
                inside.set()
                engine.submit(policy, np.zeros((1, 4), np.float32))

    worker = threading.Thread(target=work)
    start = time.monotonic()
    worker.start()
    inside.wait()
    ticks = 0
    while worker.is_alive():
        ticks += 1
        time.sleep(0.001)
    assert time.monotonic() - start > 0.05 and ticks > 10
    worker.join()
    ((number, record),) = engine.take_finished()
    check_training_record(record, dim, every_legal_tile=False)


def test_records_come_out_whole_after_many_batches():
    dim = 8
    games = play(psp.SelfPlayEngine(make_config(dim=dim, sims_per_move=12), 24, 10), RowNetwork(dim))
    assert sorted(games) == list(range(24))
    for record in list(games.values())[:4]:
        check_training_record(record, dim)


def test_room_for_many_games_costs_nothing_until_they_start(run_python):
    # A place for each game in flight is made as its game starts, and the
    # batch buffers take pages as their rows are written.
    result = run_python(
        """
        import resource
        import polycorn_self_play as psp
        from fake_host import make_config

        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        before = peak()
        engine = psp.SelfPlayEngine(make_config(dim=6), 10**5, 10**5, seed=1)
        made = peak()
        engine = psp.SelfPlayEngine(make_config(dim=6), 10**5, 2, kind="random", seed=1)
        engine.next_batch()
        print(made - before, peak() - before)
        """
    )
    assert result.returncode == 0, result.stderr
    made_kb, played_kb = map(int, result.stdout.split())
    assert made_kb < 16 * 1024 and played_kb < 16 * 1024, (made_kb, played_kb)
