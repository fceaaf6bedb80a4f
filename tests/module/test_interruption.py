"""A call that is running when the process is told to stop: the interpreter
exiting under games on daemon threads, and Ctrl-C during long stretches of
work that make no Python call. Each case runs in a fresh interpreter."""

import os
import signal
import subprocess
import time

import pytest

EXIT_UNDER_DAEMON_THREADS = """
import multiprocessing, queue, sys, threading, time
import polycorn_self_play as psp
from fake_host import Host, NullStdout, ResultQueue, make_config, uniform_reply

class SleepingPipe:
    # Gives up the interpreter lock in every recv, as a blocking read does.
    def __init__(self, host):
        self.host = host

    def recv(self):
        time.sleep(0.001)
        return self.host.pipe.recv()

def sleeping_host():
    host = Host(reply=uniform_reply(8), keep="last")
    return host.queue, SleepingPipe(host)

def real_pipe_host():
    requests = queue.Queue()
    ours, theirs = multiprocessing.Pipe()

    def serve():
        while True:
            requests.get()
            ours.send(uniform_reply(8))

    threading.Thread(target=serve, daemon=True).start()
    return requests, theirs

make_host = {"sleeping recv": sleeping_host, "real pipe": real_pipe_host}[sys.argv[1]]
sys.stdout = NullStdout()
for i in range(4):
    inference_queue, pipe = make_host()
    config = make_config(dim=8, sims_per_move=2000)
    threading.Thread(
        target=psp.play_training_game, args=(i, config, ResultQueue(), inference_queue, pipe), daemon=True
    ).start()
time.sleep(0.2)
"""


@pytest.mark.skipif(
    bool(os.environ.get("POLYCORN_SANITIZED")),
    reason="the address sanitizer unpoisons the stack for a throw but not for the forced unwind that ends a thread, "
    "so the cleanups on the way trip over the shadow of the frames already left",
)
@pytest.mark.parametrize("host", ["sleeping recv", "real pipe"])
def test_interpreter_exit_under_running_games_is_clean(host, run_python):
    # The threads are ended while they wait for the lock inside recv; each run
    # gives every one of them the chance to abort the process.
    for _ in range(3):
        result = run_python(f"import sys\nsys.argv[1:] = [{host!r}]\n" + EXIT_UNDER_DAEMON_THREADS)
        assert (result.returncode, result.stderr) == (0, "")


INTERRUPTED_SEARCH = """
import collections, itertools, signal, sys, types
import polycorn_self_play as psp
from fake_host import Host, NullStdout, ResultQueue, make_config, ranked_reply, uniform_reply

if sys.argv[1] == "host of builtins":
    # put and recv are C functions: no simulation runs a line of Python.
    inference_queue = types.SimpleNamespace(put=collections.deque(maxlen=1).append)
    pipe = types.SimpleNamespace(recv=itertools.repeat(uniform_reply(6)).__next__)
    dim = 6
else:
    # One child per node: after a few simulations the line of play reaches
    # the end of the game and no simulation asks the host any more.
    host = Host(reply=ranked_reply(5), keep="last")
    inference_queue, pipe = host.queue, host.pipe
    dim = 5
config = make_config(dim=dim, sims_per_move=10**15)
signal.alarm(600)  # an endless search must not outlive a test run that was killed
out, sys.stdout = sys.stdout, NullStdout()
try:
    print("started", file=out, flush=True)
    psp.play_training_game(1, config, ResultQueue(), inference_queue, pipe)
    print("returned", file=out)
except KeyboardInterrupt:
    print("KeyboardInterrupt", file=out)
"""


@pytest.mark.parametrize("case", ["host of builtins", "game over in the tree"])
def test_ctrl_c_ends_a_search_without_python_calls(case, start_python):
    process = start_python(f"import sys\nsys.argv[1:] = [{case!r}]\n" + INTERRUPTED_SEARCH)
    assert process.stdout.readline() == "started\n"
    time.sleep(0.3)  # well into the search
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("the search went on after Ctrl-C")
    assert (process.returncode, out, err) == (0, "KeyboardInterrupt\n", "")
