"""The ``polycorn`` command: ``selfplay`` writes training data, ``eval``
measures a network."""

from __future__ import annotations

import argparse
import os
import sys

from .config import GameConfig

EXIT_OK = 0
EXIT_FAILED = 1  # games abandoned, a worker stopped, or the run could not start
EXIT_INTERRUPTED = 130


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _add_host_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--workers", type=_positive, default=4, help="worker processes (default 4)")
    p.add_argument(
        "--rep",
        type=int,
        choices=(1, 2),
        default=1,
        help="network input layout: 1 planes first, 2 cells first (default 1)",
    )
    p.add_argument(
        "--batch-size",
        type=_positive,
        default=None,
        help="largest batch the server evaluates at once (default: the number of workers)",
    )
    p.add_argument(
        "--max-wait-ms", type=float, default=1.0, help="how long the server waits to fill a batch (default 1 ms)"
    )
    p.add_argument("--device", default="cpu", help="torch device of the network, e.g. cuda (default cpu)")
    p.add_argument(
        "--threads",
        type=_positive,
        default=None,
        help="torch threads of the inference server (default: half the cores, at most 4)",
    )
    p.add_argument("--show-boards", action="store_true", help="let the workers print the module's board pictures")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="polycorn", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    sp = commands.add_parser("selfplay", help="play self-play games and write training shards")
    sp.add_argument("--games", type=_positive, required=True, help="number of games")
    sp.add_argument("--out", required=True, help="directory for the shards and the manifest")
    sp.add_argument("--model", default=None, help="network checkpoint (default: the built-in default network)")
    sp.add_argument("--dim", type=_positive, default=20, help="board side (default 20)")
    sp.add_argument("--sims", type=_positive, default=100, help="search simulations per tile (default 100)")
    sp.add_argument(
        "--sample-moves", type=int, default=30, help="tiles 1 .. N-1 of a game are sampled by visit count (default 30)"
    )
    sp.add_argument("--c-base", type=float, default=19652.0)
    sp.add_argument("--c-init", type=float, default=1.25)
    sp.add_argument("--dirichlet-alpha", type=float, default=0.3)
    sp.add_argument("--exploration-fraction", type=float, default=0.25)
    sp.add_argument("--games-per-shard", type=_positive, default=64, help="games per shard file (default 64)")
    _add_host_options(sp)

    ev = commands.add_parser("eval", help="player 0's mean payoff against a baseline or random players")
    ev.add_argument("--model", required=True, help='candidate checkpoint, or "default" for the default network')
    opponent = ev.add_mutually_exclusive_group()
    opponent.add_argument(
        "--baseline", default=None, help='baseline checkpoint, or "default" (the default when no opponent is named)'
    )
    opponent.add_argument("--random", action="store_true", help="play against three random players")
    ev.add_argument("--games", type=_positive, required=True, help="number of games")
    ev.add_argument(
        "--dim",
        type=_positive,
        default=20,
        help="board side against random players (the baseline match always plays on 20)",
    )
    _add_host_options(ev)
    return parser


def _model(name: str | None) -> str | None:
    if name is None or name == "default":
        return None
    if not os.path.isfile(name):
        raise FileNotFoundError(f"no network checkpoint at {name}")
    return name


def _host(args):
    from .session import HostSettings

    return HostSettings(
        workers=args.workers,
        batch_size=args.batch_size,
        max_wait=args.max_wait_ms / 1000.0,
        device=args.device,
        threads=args.threads,
        show_boards=args.show_boards,
    )


def _exit_code(run) -> int:
    if run.interrupted:
        return EXIT_INTERRUPTED
    return EXIT_OK if run.ok else EXIT_FAILED


def selfplay(args) -> int:
    from .selfplay import run_selfplay

    config = GameConfig(
        dim=args.dim,
        rep=args.rep,
        sims_per_move=args.sims,
        sample_moves=args.sample_moves,
        c_base=args.c_base,
        c_init=args.c_init,
        dirichlet_alpha=args.dirichlet_alpha,
        exploration_fraction=args.exploration_fraction,
    )
    outcome = run_selfplay(
        config,
        args.games,
        args.out,
        model=_model(args.model),
        host=_host(args),
        games_per_shard=args.games_per_shard,
        progress=not args.no_progress,
    )
    print(outcome.summary(), flush=True)
    return _exit_code(outcome.run)


def evaluate(args) -> int:
    from .evaluation import run_eval

    outcome = run_eval(
        _model(args.model),
        args.games,
        baseline=_model(args.baseline),
        random_opponents=args.random,
        config=GameConfig(dim=args.dim, rep=args.rep),
        host=_host(args),
        progress=not args.no_progress,
    )
    print(outcome.summary(), flush=True)
    return _exit_code(outcome.run)


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    from .data import DatasetExists
    from .server import ServerStartError

    try:
        return selfplay(args) if args.command == "selfplay" else evaluate(args)
    except (DatasetExists, ServerStartError, FileNotFoundError, ValueError) as exc:
        print(f"polycorn: error: {exc}", file=sys.stderr)
        return EXIT_FAILED
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
