import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading

import pytest
from fake_host import Stdout


@pytest.fixture(autouse=True)
def _ctrl_c_as_a_fresh_interpreter_has_it():
    """Every test starts with Ctrl-C as a fresh interpreter has it, whatever
    earlier tests in this worker process left: the Ctrl-C tests send SIGINT
    to this process or to children started from it, and a child inherits an
    ignored or blocked signal. (In one full run the Ctrl-C tests of the
    three workers that also held the Ray tests' clusters behaved as if
    SIGINT were ignored.)"""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    yield


@pytest.fixture
def stdout():
    """A recorder of every write that stands in for sys.stdout while the test
    runs (see pytest_runtest_call below)."""
    return Stdout()


@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_call(item):
    # Installed innermost, after pytest's own capture has put its stream in
    # place for the call, so that the module's writes reach the recorder.
    recorder = getattr(item, "funcargs", {}).get("stdout")
    if not isinstance(recorder, Stdout):
        return (yield)
    saved = sys.stdout
    sys.stdout = recorder
    try:
        return (yield)
    finally:
        sys.stdout = saved


def _python_command(tmp_path, code):
    """The command and environment that run a piece of Python in a fresh
    interpreter with tests/ on the path."""
    script = tmp_path / "case.py"
    script.write_text(textwrap.dedent(code))
    env = dict(os.environ)
    path = [str(pathlib.Path(__file__).parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(path)
    return [sys.executable, str(script)], env


@pytest.fixture
def run_python(tmp_path):
    """Runs a piece of Python in a fresh interpreter (for cases that could
    bring the process down), with tests/ on the path."""

    def run(code, timeout=60):
        command, env = _python_command(tmp_path, code)
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=env)

    return run


@pytest.fixture
def start_python(tmp_path):
    """Starts a piece of Python in a fresh interpreter, as run_python does,
    and hands back the running process (text pipes for its output); the
    process is killed at the end of the test if it is still running."""
    processes = []

    def start(code):
        command, env = _python_command(tmp_path, code)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        processes.append(process)
        return process

    yield start
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.communicate()
