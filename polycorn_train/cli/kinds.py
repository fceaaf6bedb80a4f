"""The kinds of option values of the ``polycorn`` commands: each parses
one argument or refuses it with the line argparse shows."""

from __future__ import annotations

import argparse
import math
import os

from ..common.config import check_field
from ..local.workers import available_cores
from ..play.matches import REFERENCE_PLAYERS

# The largest board side played without --allow-large-board. The network's
# work per evaluation grows with the board's area and a game lays at most 356
# tiles whatever the side, so a game only takes longer: at the default 100
# simulations a worker needs about a minute for one on 20 x 20, 2 on 40 x 40,
# 13 on 100 x 100 and more than a day on 1000 x 1000 (where the server also
# holds 1 GB).
PRACTICAL_MAX_DIM = 40
# Every worker waits for its reply while a batch fills, so a longer wait only
# idles them.
MAX_WAIT_MS = 1000.0


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}") from None


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None


def _at_least(least: int, what: str | None = None):
    """The option of a whole number of at least ``least``; ``what`` says so
    in words where the plain "at least" does not."""
    bound = f"at least {least}" if what is None else what

    def convert(text: str) -> int:
        value = _whole_number(text)
        if value < least:
            raise argparse.ArgumentTypeError(f"must be {bound}, not {value}")
        return value

    return convert


_positive = _at_least(1)


def _setting(name: str, parse):
    """The option of the game setting ``name``, checked as GameConfig
    checks it."""

    def convert(text: str):
        value = parse(text)
        try:
            check_field(name, value)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(f"{exc}, not {text}") from None
        return value

    return convert


def _bounded(what: str, low: float, high: float = math.inf, *, low_included=False, high_included=False):
    """The option of a number between ``low`` and ``high``, each bound
    included or not (NaN is never within them); ``what`` says so in words."""

    def convert(text: str) -> float:
        value = _number(text)
        above = value >= low if low_included else value > low
        below = value <= high if high_included else value < high
        if not (above and below):
            raise argparse.ArgumentTypeError(f"must be {what}, not {text}")
        return value

    return convert


_max_wait_ms = _bounded(
    f"a number of milliseconds from 0 to {MAX_WAIT_MS:g}", 0.0, MAX_WAIT_MS, low_included=True, high_included=True
)
_seconds = _bounded("a positive number of seconds", 0.0)
_positive_number = _bounded("a finite number above 0", 0.0)
_decay = _bounded("a finite number of at least 0", 0.0, low_included=True)
_share = _bounded("a confidence from 0.5 to below 1", 0.5, 1.0, low_included=True)
_seed = _at_least(0, "a whole number of at least 0")
_fraction = _bounded("a number from 0 to 1", 0.0, 1.0, low_included=True, high_included=True)


def _none_or_at_least(least: int):
    """The option of a whole number that is 0 (none at all) or at least ``least``."""
    what = f"0 or at least {least}"

    def convert(text: str) -> int:
        value = _whole_number(text)
        if value != 0 and value < least:
            raise argparse.ArgumentTypeError(f"must be {what}, not {value}")
        return value

    return convert


def _threads(text: str) -> int:
    value = _positive(text)
    cores = available_cores()
    if value > cores:
        # More threads than cores only make every forward pass wait for the
        # slowest, and a few thousand stop torch altogether.
        raise argparse.ArgumentTypeError(f"must be at most the {cores} cores available, not {value}")
    return value


def _device(text: str) -> str:
    """A torch device this machine has; "cuda" without one is let through,
    as the commands fall back to the CPU and say so."""
    if text == "cpu":
        return text  # the default: no torch to load for it
    import torch

    try:
        device = torch.device(text)
        if device.type != "cuda":
            torch.zeros(1, device=device)
    except Exception:
        raise argparse.ArgumentTypeError(
            f"must be a torch device of this machine (cpu, cuda, ...), not {text!r}"
        ) from None
    return text


def _directory(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("must name a directory, not an empty string")
    return text


def _add_board_options(p: argparse.ArgumentParser, help_text: str) -> None:
    p.add_argument("--dim", type=_setting("dim", _whole_number), default=20, help=help_text)
    p.add_argument(
        "--allow-large-board",
        action="store_true",
        help=f"play on a board side above {PRACTICAL_MAX_DIM}, where a game takes hours",
    )


def _opponents(text: str) -> str:
    if text in (*REFERENCE_PLAYERS, "default") or os.path.isfile(text):
        return text
    what = "a directory" if os.path.isdir(text) else "no such file"
    raise argparse.ArgumentTypeError(
        f"must be {', '.join(REFERENCE_PLAYERS)}, default or a network checkpoint, not {text!r} ({what})"
    )
