"""Running the ``polycorn`` command as a process of its own, and checking
that none of its processes outlives it."""

import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DRIVER = Path(__file__).with_name("fault_driver.py")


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
        command = [sys.executable, "-m", "polycorn_train.cli", *args]
    return subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True
    )


def _stat_fields(pid):
    # The fields after the parenthesised name: state, parent, group, session, ...
    return (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()


def session_processes(session):
    """The live (not zombie) processes of a session."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = _stat_fields(entry.name)
            except OSError:
                continue
            if int(fields[3]) == session and fields[0] != "Z":
                found.append(int(entry.name))
    return found


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def assert_no_process_left(session, timeout=10):
    wait_for(
        lambda: not session_processes(session), timeout, f"processes outlived the command: {session_processes(session)}"
    )
