"""``polycorn selfplay --resume DIR``: the command line of an interrupted
run rebuilt from its manifest. Options left out take the data set's values;
an option given with another value than the data set's is refused, by name."""

from __future__ import annotations

import argparse
import os

from ..common.config import ADDED_SETTINGS, GameConfig
from .dataset import ResumeRefused, read_manifest

# The options of the game settings, with the names of the settings (and of
# the manifest's entries). The loop's settings keep some of them under the
# same names.
CONFIG_OPTIONS = {
    "dim": "dim",
    "rep": "rep",
    "sims": "sims_per_move",
    "sample_moves": "sample_moves",
    "c_base": "c_base",
    "c_init": "c_init",
    "dirichlet_alpha": "dirichlet_alpha",
    "exploration_fraction": "exploration_fraction",
    "full_search_share": "full_search_share",
    "cheap_sims": "cheap_sims",
}


def game_config(source) -> GameConfig:
    """The game settings that ``source`` holds under the options' names: a
    parsed ``selfplay`` command line holds them all, the loop's settings only
    some, and the others keep GameConfig's defaults."""
    held = (dest for dest in CONFIG_OPTIONS if hasattr(source, dest))
    return GameConfig(**{CONFIG_OPTIONS[dest]: getattr(source, dest) for dest in held})


# The options that shape the data, with the names the manifest gives them.
DATA_OPTIONS = {**CONFIG_OPTIONS, "model": "model", "seed": "seed"}
# Options a data set may lack: made before the manifest kept them.
OPTIONAL = {"seed", *ADDED_SETTINGS}


def _option(dest: str) -> str:
    return "--" + dest.replace("_", "-")


def _actions(parser: argparse.ArgumentParser):
    for action in parser._actions:  # argparse keeps no public list of them
        yield action
        if isinstance(action, argparse._SubParsersAction):
            for sub in action.choices.values():
                yield from _actions(sub)


def given_options(parser: argparse.ArgumentParser, argv) -> set:
    """The destinations of the options that ``argv`` names, whatever their
    values: ``argv`` parsed again by ``parser`` (which this changes) with
    every default suppressed."""
    for action in _actions(parser):
        if action.option_strings:
            action.default = argparse.SUPPRESS
    return set(vars(parser.parse_args(argv)))


def _same_path(a, b) -> bool:
    return os.path.realpath(a) == os.path.realpath(b)


def resumed_arguments(args: argparse.Namespace, given: set) -> argparse.Namespace:
    """``args`` of ``selfplay --resume DIR`` with the data set's settings
    filled in; ResumeRefused names every given option that differs."""
    directory = args.resume
    try:
        manifest = read_manifest(directory)
    except FileNotFoundError:
        raise ResumeRefused(f"{directory} holds no data set to resume (no manifest.json)") from None
    except (OSError, ValueError) as exc:
        raise ResumeRefused(f"cannot resume {directory}: {exc}") from None
    settings = manifest.get("settings")
    if not isinstance(settings, dict):
        raise ResumeRefused(f"cannot resume {directory}: its manifest holds no settings")
    stored = {**ADDED_SETTINGS, **settings}
    stored["games"] = manifest.get("requested_games")
    unknown = [
        _option(dest)
        for dest in (*DATA_OPTIONS, "games")
        if dest not in OPTIONAL and stored.get(DATA_OPTIONS.get(dest, dest)) is None
    ]
    if unknown:
        raise ResumeRefused(f"cannot resume {directory}: its manifest does not say {', '.join(unknown)}")
    differences = []
    for dest in (*DATA_OPTIONS, "games"):
        value = stored.get(DATA_OPTIONS.get(dest, dest))
        if dest in given:
            asked = getattr(args, dest)
            if dest == "model":
                same = (asked in (None, "default")) == (value == "default") and (
                    value == "default" or _same_path(asked, value)
                )
            else:
                same = asked == value
            if not same:
                differences.append(f"{_option(dest)} {value} (asked {asked})")
        setattr(args, dest, value)
    if "out" in given and not _same_path(args.out, directory):
        differences.append(f"--out {directory} (asked {args.out})")
    if differences:
        raise ResumeRefused(f"{directory} was made with other settings: {', '.join(differences)}")
    if args.seed is not None and args.per_game:
        raise ResumeRefused(f"{directory} was played from --seed {args.seed}, which --per-game cannot play")
    args.out = directory
    return args
