"""The state of a training loop in its run directory: ``loop.json``,
rewritten whole after every step, and the lock that keeps a second loop
out of a directory while one runs.

``loop.json`` holds the settings the run was started with, the generation
in progress and its phase, the best network, what the phase has done so far
(gate games, games against greedy and random players, seconds), and per finished
generation its decision and its metrics record.
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Literal

from ..common.file_lock import FileLock, LockHeld

FORMAT = "polycorn-loop/1"
STATE = "loop.json"
LOCK = "loop.lock"
METRICS = "metrics.jsonl"
PLOT = "progress.png"

# The phases of a generation, in order; "done" once its metrics are out.
SELFPLAY, TRAIN, GATE, RANDOM, DONE = "selfplay", "train", "gate", "random", "done"
PHASES = (SELFPLAY, TRAIN, GATE, RANDOM)
DEFAULT = "default"


class LoopError(Exception):
    """The loop cannot run as asked; the text says why in one line."""


def generation_dir(run: Path, generation: int) -> Path:
    return run / f"gen_{generation:04d}"


def write_whole(path: Path, text: str) -> None:
    """Writes ``text`` to a temporary file beside ``path`` and renames it
    into place: a reader sees the old file or the new one, never a part."""
    tmp = path.with_name(f".{path.name}.tmp")
    try:
        with open(tmp, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()


def new_state(settings: dict) -> dict:
    """A run that has done nothing yet: generation 0 measures the starting
    network against greedy and random players, so that the curve has a
    first point."""
    state = {"format": FORMAT, "settings": settings, "best": DEFAULT, "best_generation": 0}
    state.update(decisions=[], history=[])
    begin_generation(state, 0, RANDOM)
    return state


def begin_generation(state: dict, generation: int, phase: str = SELFPLAY) -> None:
    state.update(
        generation=generation,
        phase=phase,
        gate=[],  # [candidate's seat, candidate's payoff] per finished gate game
        greedy=[],  # [best network's seat, its payoff] per finished game against greedy players
        random=[],  # [best network's seat, its payoff] per finished game against random players
        seconds={},
        selfplay={"evaluations": 0, "seconds": 0.0},
        losses=None,
    )


def save_state(run: Path, state: dict) -> None:
    write_whole(run / STATE, json.dumps(state, indent=1) + "\n")


def load_state(run: Path) -> dict | None:
    """The state in ``run``, or None when the run has not started."""
    path = run / STATE
    try:
        text = path.read_text()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise LoopError(f"{path}: {exc.strerror or exc}") from None
    try:
        state = json.loads(text)
    except ValueError as exc:
        raise LoopError(f"{path}: not a loop state file ({exc})") from None
    expected = ("settings", "generation", "phase", "best", "gate", "random", "decisions", "history")
    if not isinstance(state, dict) or state.get("format") != FORMAT or not all(k in state for k in expected):
        raise LoopError(f"{path}: not a loop state file of format {FORMAT}")
    if state["phase"] not in (*PHASES, DONE):
        raise LoopError(f"{path}: unknown phase {state['phase']!r}")
    return state


def write_metrics(run: Path, history: list) -> None:
    """metrics.jsonl: one JSON line per finished generation, rewritten
    whole from the state so that it never holds a line twice."""
    write_whole(run / METRICS, "".join(json.dumps(record) + "\n" for record in history))


class RunLock:
    """An exclusive lock on ``run/loop.lock`` for as long as the loop runs;
    the system releases it when the process ends, however it ends."""

    def __init__(self, run: Path):
        self.path = run / LOCK
        self._lock = FileLock(self.path)

    def __enter__(self) -> RunLock:
        try:
            self._lock.acquire()
        except LockHeld as exc:
            raise LoopError(f"{self.path.parent} is in use by another loop{exc.by_whom()}") from None
        return self

    def __exit__(self, *exc: object) -> Literal[False]:
        self._lock.release()
        return False
