import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
from fake_host import Stdout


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


@pytest.fixture
def run_python(tmp_path):
    """Runs a piece of Python in a fresh interpreter (for cases that could
    bring the process down), with tests/ on the path."""

    def run(code, timeout=60):
        script = tmp_path / "case.py"
        script.write_text(textwrap.dedent(code))
        env = dict(os.environ)
        path = [str(pathlib.Path(__file__).parent)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join(path)
        return subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=timeout, env=env)

    return run
