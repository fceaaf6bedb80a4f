"""``polycorn loop``: the options of the self-improvement loop and the
command that runs it."""

from __future__ import annotations

from dataclasses import fields
from typing import Any

from . import kinds
from .shared_options import SCORE_TARGET_HELP, add_playout_cap, add_shared


def add_loop_parser(commands) -> None:
    """The ``loop`` subcommand, its options checked by the same rules as
    those of the other commands."""
    lp = commands.add_parser("loop", help="self-play, train, gate and promote, generation after generation")
    lp.add_argument(
        "--run", type=kinds._directory, required=True, metavar="DIR", help="run directory: state, data, checkpoints"
    )
    lp.add_argument(
        "--generations",
        type=kinds._positive,
        default=None,
        metavar="G",
        help="generations to reach in all (default: no limit; --budget or Ctrl-C stops the loop)",
    )
    lp.add_argument(
        "--budget",
        type=kinds._positive_number,
        default=None,
        metavar="MINUTES",
        help="stop after this many minutes of this command, as Ctrl-C does (default: no limit)",
    )
    lp.add_argument(
        "--games-per-generation",
        type=kinds._positive,
        default=200,
        metavar="N",
        help="self-play games per generation (default 200)",
    )
    kinds._add_board_options(lp, "board side of every game of the run (default 20)")
    add_shared(lp, "--rep", "network input layout (default 1)")
    add_shared(lp, "--sims", "search simulations per tile (default 32 on boards up to 10 x 10, 100 on larger ones)")
    add_shared(
        lp,
        "--sample-moves",
        "self-play tiles 1 .. N-1 are sampled by visit count (default: a quarter of the cells, at most 30)",
    )
    add_playout_cap(lp)
    lp.add_argument(
        "--train-steps",
        type=kinds._positive,
        default=None,
        help="training steps per generation (default: as many as --sample-reuse asks)",
    )
    lp.add_argument(
        "--sample-reuse",
        type=kinds._positive_number,
        default=3.0,
        help="times each new position is read in training, on average over its generations in the window (default 3)",
    )
    add_shared(lp, "--batch-size", "positions per training step (default 256)")
    add_shared(lp, "--lr", "learning rate (default 0.001)")
    lp.add_argument(
        "--no-aux-targets",
        action="store_true",
        help="train without the finished game's final owners and squares as auxiliary targets",
    )
    add_shared(lp, "--score-target", SCORE_TARGET_HELP)
    lp.add_argument(
        "--window-generations",
        type=kinds._positive,
        default=4,
        help="train on the games of this many recent generations (default 4)",
    )
    lp.add_argument(
        "--gate-games",
        type=kinds._none_or_at_least(4),
        default=0,
        help="gate games per generation, at least 4: the candidate plays the next self-play only if it wins "
        "them (default 0: no gate, every candidate does)",
    )
    lp.add_argument(
        "--gate-confidence",
        type=kinds._share,
        default=0.5,
        help="promote when the one-sided interval of this confidence lies above 0.25 (default 0.5: a mean above 0.25)",
    )
    lp.add_argument(
        "--random-games",
        type=kinds._at_least(2),
        default=64,
        help="games of the best network against greedy players, and as many against random players, per "
        "generation, seats rotated (default 64)",
    )
    lp.add_argument(
        "--opening-tiles",
        type=kinds._at_least(0),
        default=12,
        help="tiles at the start of every gate game drawn from the mover's policy (default 12)",
    )
    add_shared(lp, "--init", 'network to start from: a checkpoint, or "default" (the default)')
    add_shared(
        lp,
        "--workers",
        "self-play worker processes (default: the cores that --threads leaves and one more, all of them "
        "with --no-overlap)",
        default=None,
    )
    add_shared(
        lp,
        "--threads",
        "torch threads of training, gate and measure (default: all but a quarter of the cores, at most 4; "
        "with --no-overlap all of them, at most 4)",
    )
    lp.add_argument(
        "--no-overlap",
        action="store_true",
        help="play each generation's self-play only after the last generation's training, gate and measure, "
        "not beside them",
    )
    add_shared(
        lp,
        "--ray",
        "play the self-play, gate and random games on the running Ray cluster at ADDRESS "
        "(HOST:PORT, or auto); training stays here",
    )
    add_shared(lp, "--no-progress", "no progress bars")


def loop_sims(args) -> int:
    """The loop's search simulations per tile: as asked, or fitted to the board."""
    from ..loop.loop import default_sims

    return args.sims if args.sims is not None else default_sims(args.dim)


def run_loop(args) -> bool:
    """Runs the loop of the parsed command line; False when interrupted."""
    from ..loop.loop import UNLIMITED, Loop, LoopHost, LoopSettings, default_sample_moves

    # The settings that the command fits or words otherwise; every other one
    # is the option of its name as given.
    fitted: dict[str, Any] = {
        "sims": loop_sims(args),
        "sample_moves": args.sample_moves if args.sample_moves is not None else default_sample_moves(args.dim),
        "train_steps": args.train_steps or 0,
        "aux_targets": not args.no_aux_targets,
    }
    given = {field.name: getattr(args, field.name) for field in fields(LoopSettings) if field.name not in fitted}
    settings = LoopSettings(**given, **fitted)
    host = LoopHost(
        workers=args.workers,
        threads=args.threads,
        progress=not args.no_progress,
        ray=args.ray,
        budget=None if args.budget is None else args.budget * 60,
        overlap=not args.no_overlap,
    )
    return Loop(args.run, args.generations or UNLIMITED, settings, host).execute()
