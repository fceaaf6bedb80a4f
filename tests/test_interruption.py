"""A call that is running when the process is told to stop: the interpreter
exiting under games on daemon threads, and Ctrl-C during long stretches of
work that make no Python call. Each case runs in a fresh interpreter."""

import os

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
