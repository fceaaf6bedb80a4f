"""Running the ``polycorn`` command as a process of its own, and checking
that none of its processes outlives it."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DRIVER = Path(__file__).with_name("fault_driver.py")
COMMAND = [sys.executable, "-m", "polycorn_train.cli.commands"]


def killing_the_first_worker(spawn):
    """``multiprocessing.util.spawnv_passfds`` that kills the first worker
    it starts with SIGKILL the moment its process exists, before it has read
    anything of its start."""
    killed = []

    def spawn_and_kill(path, args, passfds):
        pid = spawn(path, args, passfds)
        if not killed and "spawn_main" in str(args):  # not the resource tracker
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
        return pid

    return spawn_and_kill


def small_selfplay(out, model, games, workers, *extra):
    """The command line of a self-play run of small games: 3 simulations per
    tile on 7 x 7, one torch thread a process."""
    return [
        *COMMAND,
        *("selfplay", "--games", str(games), "--workers", str(workers), "--sims", "3", "--dim", "7"),
        *("--out", str(out), "--model", model, "--threads", "1", *extra),
    ]


def start_command(args, fault=None, sent_log=None):
    """Starts ``polycorn ARGS`` (through the fault driver when a fault is
    named, logging the games sent to ``sent_log`` if given) in a session of
    its own, so that every process it starts can be found by its session
    id, which is the returned process's pid."""
    env = dict(os.environ)
    if sent_log:
        env["POLYCORN_SENT_LOG"] = str(sent_log)
    env["PYTHONPATH"] = os.pathsep.join([str(REPO), *filter(None, [env.get("PYTHONPATH")])])
    if fault:
        env["POLYCORN_FAULT"] = fault
        command = [sys.executable, str(DRIVER), *args]
    else:
        command = [*COMMAND, *args]
    return subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True
    )


def run_command(args, fault=None, sent_log=None, timeout=120):
    """Runs ``polycorn ARGS`` as ``start_command`` starts it, to its end, and
    checks that none of its processes outlives it: (exit code, stdout,
    stderr)."""
    parent = start_command(args, fault, sent_log)
    try:
        stdout, stderr = parent.communicate(timeout=timeout)
    finally:
        if parent.poll() is None:
            parent.kill()
    assert_no_process_left(parent.pid)
    return parent.returncode, stdout, stderr


def stat_fields(pid):
    # The fields after the parenthesised name: state, parent, group, session, ...
    return (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()


def processes_where(chosen):
    """The processes whose stat fields (see stat_fields) are ``chosen``."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = stat_fields(entry.name)
            except OSError:
                continue
            if chosen(fields):
                found.append(int(entry.name))
    return found


def session_processes(session):
    """The live (not zombie) processes of a session."""
    return processes_where(lambda fields: int(fields[3]) == session and fields[0] != "Z")


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def assert_no_process_left(session, timeout=10):
    wait_for(
        lambda: not session_processes(session), timeout, f"processes outlived the command: {session_processes(session)}"
    )


def kill_when(parent, ready, what):
    """Kills the command outright once ``ready()`` holds (failing with
    ``what`` if it does not within 90 s) and waits for its end."""
    try:
        wait_for(ready, 90, what)
        parent.send_signal(signal.SIGKILL)
        parent.wait(timeout=30)
    finally:
        if parent.poll() is None:
            parent.kill()
