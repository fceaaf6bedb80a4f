import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from fake_host import Stdout


@pytest.fixture
def stdout(monkeypatch):
    """sys.stdout replaced by a recorder of every write."""
    recorder = Stdout()
    monkeypatch.setattr(sys, "stdout", recorder)
    return recorder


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
