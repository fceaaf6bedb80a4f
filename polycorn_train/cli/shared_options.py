"""The options that more than one command takes: each is parsed the same
way wherever it stands, while every command gives it its own help (and,
where they differ, its own default)."""

from __future__ import annotations

import argparse

from .kinds import _device, _fraction, _number, _positive, _positive_number, _setting, _threads, _whole_number

_SHARED: dict[str, dict] = {
    "--rep": {"type": int, "choices": (1, 2), "default": 1},
    "--sims": {"type": _setting("sims_per_move", _whole_number)},
    "--sample-moves": {"type": _setting("sample_moves", _whole_number)},
    "--full-search-share": {"type": _setting("full_search_share", _number), "default": 1.0, "metavar": "P"},
    "--cheap-sims": {"type": _setting("cheap_sims", _whole_number), "default": None, "metavar": "N"},
    "--workers": {"type": _positive},
    "--batch-size": {"type": _positive, "default": 256},
    "--lr": {"type": _positive_number, "default": 1e-3},
    "--device": {"type": _device, "default": "cpu"},
    "--threads": {"type": _threads, "default": None},
    "--init": {"default": "default", "metavar": "CKPT"},
    "--ray": {"metavar": "ADDRESS", "default": None},
    "--no-progress": {"action": "store_true"},
    "--score-target": {"type": _fraction, "default": 0.5, "metavar": "SHARE"},
}

SCORE_TARGET_HELP = (
    "share of the value target taken from a soft win of the final squares instead of the payoff "
    "(default 0.5; 0: the payoff alone)"
)

# The torch threads of a command that trains in this process.
TRAIN_THREADS_HELP = "torch threads (default: half the cores, at most 4)"


def add_shared(p: argparse.ArgumentParser, option: str, help: str, **given) -> None:
    """Adds ``option`` to ``p`` as every command parses it; ``given``
    overrides its default or adds a metavar."""
    p.add_argument(option, help=help, **{**_SHARED[option], **given})


def add_playout_cap(p: argparse.ArgumentParser) -> None:
    """Adds the options of the playout cap of the self-play games."""
    add_shared(
        p,
        "--full-search-share",
        "share of the self-play tiles past the sampled opening that get the full search and a policy "
        "target; the others get a cheap search and no policy target (default 1: every tile)",
    )
    add_shared(
        p,
        "--cheap-sims",
        "search simulations of a cheap search, at most --sims (default: a quarter of --sims, at least 1)",
    )


def check_cheap_sims(cheap_sims: int | None, sims: int) -> str | None:
    """Why --cheap-sims does not fit --sims, or None."""
    if cheap_sims is not None and cheap_sims > sims:
        return f"argument --cheap-sims: must be at most --sims ({sims}), not {cheap_sims}"
    return None
