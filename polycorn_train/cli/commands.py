"""The ``polycorn`` command: ``selfplay`` writes training data, ``train``
trains a network on it, ``eval`` measures a network, ``show`` draws a game."""

from __future__ import annotations

import argparse
import errno
import os
import sys

from ..backend import backend_for
from ..common.config import GameConfig
from ..data.resume import game_config, given_options, resumed_arguments
from ..local.engine_workers import DEFAULT_PARALLEL, INFERENCE, INPROCESS
from ..local.evaluation import EvalJob
from ..local.selfplay import SelfPlayJob
from ..local.workers import available_cores
from ..net.inference import DEFAULT_PATH, PATHS
from ..play.matches import REFERENCE_PLAYERS
from .kinds import (
    MAX_WAIT_MS,
    PRACTICAL_MAX_DIM,
    _add_board_options,
    _decay,
    _directory,
    _max_wait_ms,
    _number,
    _opponents,
    _positive,
    _seconds,
    _seed,
    _setting,
    _whole_number,
)
from .loop import add_loop_parser, loop_sims, run_loop
from .shared_options import SCORE_TARGET_HELP, TRAIN_THREADS_HELP, add_playout_cap, add_shared, check_cheap_sims

EXIT_OK = 0
EXIT_FAILED = 1  # games abandoned, a worker stopped, a file failed, or the run could not start
EXIT_USAGE = 2  # the command line itself is wrong; nothing was started
EXIT_INTERRUPTED = 130

DEFAULT_MAX_WAIT_MS = 1.0
# The candidate's search against reference opponents: the loop's default.
OPPONENTS_SIMS = 100


class UsageError(Exception):
    """The command line is wrong in itself."""


class CommandError(Exception):
    """The command cannot run as asked (a missing file, an unusable --out)."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line in the command's error format instead of usage and error.
        raise UsageError(message)


def _add_host_options(p: argparse.ArgumentParser) -> None:
    add_shared(
        p,
        "--workers",
        "worker processes (default: one per core for engine workers that evaluate in-process, 4 beside a server)",
    )
    add_shared(p, "--rep", "network input layout: 1 planes first, 2 cells first (default 1)")
    add_shared(
        p,
        "--batch-size",
        "largest batch the server evaluates at once (default: one request per worker with --per-game, "
        "every pending batch with --inference server)",
        default=None,
    )
    p.add_argument(
        "--max-wait-ms",
        type=_max_wait_ms,
        default=None,
        help=f"how long the server waits to fill a batch, at most {MAX_WAIT_MS:g} (default 1 ms)",
    )
    add_shared(p, "--device", "torch device of the network, e.g. cuda (default cpu)")
    add_shared(
        p,
        "--threads",
        "torch threads of each engine worker that evaluates in-process (default 1), or of the inference "
        "server (default: with --inference server the cores the workers leave, at most 8; with --per-game "
        "half the cores, at most 4)",
    )
    p.add_argument(
        "--per-game",
        action="store_true",
        help="play one game per call of the module's functions in each worker, every position a round trip "
        "to the inference server, instead of many games per worker on the engine",
    )
    p.add_argument(
        "--inference",
        choices=INFERENCE,
        default=None,
        help="engine workers evaluate their batches with their own copy of the network (inprocess, the default) "
        "or send them to the inference server (server)",
    )
    p.add_argument(
        "--parallel",
        type=_positive,
        default=None,
        help=f"games in flight per engine worker (default {DEFAULT_PARALLEL})",
    )
    p.add_argument(
        "--forward",
        choices=PATHS,
        default=None,
        help="how the engine path runs the network: ONNX Runtime (onnx, the default; used where onnxruntime is "
        "installed and its outputs match the frozen trace's), frozen trace (freeze), torch.compile (compile) or "
        "eager; one that cannot be set up falls back (onnx and compile to freeze, freeze to eager) and says why",
    )
    p.add_argument(
        "--seed",
        type=_seed,
        default=None,
        help="engine games from this seed (game n from seed and n) instead of the operating system's",
    )
    p.add_argument(
        "--show-boards", action="store_true", help="let the workers print the module's board pictures (--per-game)"
    )
    add_shared(
        p,
        "--ray",
        "play the games on the running Ray cluster at ADDRESS (HOST:PORT, or auto for this machine's); "
        "one actor per node, with as many workers as the node has CPUs",
    )
    add_shared(p, "--no-progress", "no progress bar")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="polycorn", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    sp = commands.add_parser("selfplay", help="play self-play games and write training shards")
    # Both needed unless --resume (see parse_args).
    sp.add_argument("--games", type=_positive, help="number of games")
    sp.add_argument("--out", type=_directory, help="directory for the shards and the manifest")
    sp.add_argument(
        "--resume",
        type=_directory,
        metavar="DIR",
        help="continue the interrupted run in DIR with its settings, up to the number of games it asked for",
    )
    sp.add_argument("--model", default=None, help="network checkpoint (default: the built-in default network)")
    _add_board_options(sp, "board side (default 20)")
    add_shared(sp, "--sims", "search simulations per tile (default 100)", default=100)
    add_shared(sp, "--sample-moves", "tiles 1 .. N-1 of a game are sampled by visit count (default 30)", default=30)
    add_playout_cap(sp)
    sp.add_argument("--c-base", type=_setting("c_base", _number), default=19652.0)
    sp.add_argument("--c-init", type=_setting("c_init", _number), default=1.25)
    sp.add_argument("--dirichlet-alpha", type=_setting("dirichlet_alpha", _number), default=0.3)
    sp.add_argument("--exploration-fraction", type=_setting("exploration_fraction", _number), default=0.25)
    sp.add_argument("--games-per-shard", type=_positive, default=64, help="games per shard file (default 64)")
    sp.add_argument(
        "--flush-seconds",
        type=_seconds,
        default=60.0,
        help="write a shard at the latest this long after a game finished (default 60)",
    )
    _add_host_options(sp)

    ev = commands.add_parser("eval", help="player 0's mean payoff against a baseline or random players")
    ev.add_argument("--model", required=True, help='candidate checkpoint, or "default" for the default network')
    opponent = ev.add_mutually_exclusive_group()
    opponent.add_argument(
        "--baseline", default=None, help='baseline checkpoint, or "default" (the default when no opponent is named)'
    )
    opponent.add_argument("--random", action="store_true", help="play against three random players")
    opponent.add_argument(
        "--opponents",
        type=_opponents,
        default=None,
        metavar="KIND",
        help=f"the candidate with its search against three opponents of KIND: {', '.join(REFERENCE_PLAYERS)}, "
        'a checkpoint or "default", in every seat in turn (games a multiple of 4)',
    )
    ev.add_argument("--games", type=_positive, required=True, help="number of games")
    add_shared(ev, "--sims", f"search simulations per tile with --opponents (default {OPPONENTS_SIMS})")
    ev.add_argument(
        "--record",
        default=None,
        metavar="FILE",
        help="with --opponents, append the measure to FILE as one JSON line",
    )
    _add_board_options(ev, "board side against random players (the baseline match always plays on 20)")
    _add_host_options(ev)
    _add_train_parser(commands)
    _add_show_parser(commands)
    add_loop_parser(commands)
    return parser


def _add_train_parser(commands) -> None:
    tr = commands.add_parser("train", help="train the network on the positions of self-play data sets")
    tr.add_argument("--data", nargs="+", required=True, metavar="DIR", help="data sets, oldest first")
    tr.add_argument("--out", required=True, metavar="CKPT", help="checkpoint to write")
    add_shared(tr, "--init", 'checkpoint to start from, or "default" for the default network (default)')
    tr.add_argument("--steps", type=_positive, default=1000, metavar="N", help="optimizer steps (default 1000)")
    add_shared(tr, "--batch-size", "positions per step (default 256)", metavar="B")
    add_shared(tr, "--lr", "learning rate (default 0.001)", metavar="X")
    add_shared(tr, "--score-target", SCORE_TARGET_HELP)
    tr.add_argument("--weight-decay", type=_decay, default=1e-2, help="decoupled weight decay (default 0.01)")
    tr.add_argument(
        "--window",
        type=_positive,
        default=100_000,
        metavar="POSITIONS",
        help="train on the newest POSITIONS positions (default 100000)",
    )
    add_shared(tr, "--device", "torch device, e.g. cuda (default cpu)")
    tr.add_argument("--report-every", type=_positive, default=100, help="steps between progress lines (default 100)")
    add_shared(tr, "--threads", TRAIN_THREADS_HELP)


def _add_show_parser(commands) -> None:
    sh = commands.add_parser("show", help="draw a game of a data set as a picture")
    sh.add_argument("dir", metavar="DIR", help="data set")
    sh.add_argument(
        "--game", type=_whole_number, default=0, metavar="N", help="game number in the data set (default 0)"
    )
    sh.add_argument("--out", default=None, metavar="FILE.png", help="PNG file to write (default game_NNNNN.png here)")


def parse_args(argv=None):
    """The parsed command line; raises UsageError for a wrong one."""
    args = build_parser().parse_args(argv)
    if args.command == "selfplay" and args.resume is not None:
        args.given = given_options(build_parser(), argv)  # compared with the data set's settings
    elif args.command == "selfplay":
        missing = [option for option, value in (("--games", args.games), ("--out", args.out)) if value is None]
        if missing:
            raise UsageError(f"the following arguments are required: {', '.join(missing)}")
    if args.command == "eval":
        _check_opponents(args)
    if args.command in ("selfplay", "eval") and getattr(args, "opponents", None) is None:
        _check_paths(args)
    if args.command == "selfplay" and args.resume is None:
        why = check_cheap_sims(args.cheap_sims, args.sims)
        if why:
            raise UsageError(why)
    if args.command == "loop":
        why = check_cheap_sims(args.cheap_sims, loop_sims(args))
        if why:
            raise UsageError(why)
    # Every engine game plays on --dim; per game, the baseline match on 20.
    board_used = (
        args.command in ("selfplay", "loop")
        or getattr(args, "random", False)
        or getattr(args, "opponents", None) is not None
        or not getattr(args, "per_game", True)
    )
    if board_used and args.dim > PRACTICAL_MAX_DIM and not args.allow_large_board:
        work = (args.dim / 20) ** 2
        raise UsageError(
            f"argument --dim: {args.dim} is above {PRACTICAL_MAX_DIM}, the largest practical board side: "
            f"the network's work per evaluation grows with the board's area ({work:.0f} times that on 20 x 20) "
            f"while a game still lays at most 356 tiles; add --allow-large-board to play it anyway"
        )
    return args


# Options that only one way of playing uses, and the words that say which.
_ENGINE_ONLY = (
    ("inference", "--inference"),
    ("parallel", "--parallel"),
    ("forward", "--forward"),
    ("seed", "--seed"),
    ("cheap_sims", "--cheap-sims"),
)
_SERVER_ONLY = (("batch_size", "--batch-size"), ("max_wait_ms", "--max-wait-ms"))


# Options of the worker processes that the measure against --opponents,
# played on engine workers of its own (or by one actor per node), does not
# use.
_NOT_WITH_OPPONENTS = (
    ("batch_size", "--batch-size"),
    ("max_wait_ms", "--max-wait-ms"),
    ("inference", "--inference"),
    ("parallel", "--parallel"),
    ("forward", "--forward"),
)


def _check_opponents(args) -> None:
    """Refuses what the measure against --opponents would ignore, and the
    options only it uses without it."""
    if args.opponents is None:
        for dest, option in (("sims", "--sims"), ("record", "--record")):
            if getattr(args, dest) is not None:
                raise UsageError(f"argument {option}: only with --opponents")
        return
    for dest, option in _NOT_WITH_OPPONENTS:
        if getattr(args, dest) is not None:
            raise UsageError(f"argument {option}: not allowed with --opponents (the games are played in this process)")
    for flag, option in ((args.per_game, "--per-game"), (args.show_boards, "--show-boards")):
        if flag:
            raise UsageError(f"argument {option}: not allowed with --opponents (the games are played on the engine)")
    if args.device != "cpu":
        raise UsageError("argument --device: not allowed with --opponents (the network runs on the cpu)")
    if args.seed is not None and args.ray is not None:
        raise UsageError("argument --seed: not allowed with --ray and --opponents (each node draws its own games)")
    if args.games % 4:
        raise UsageError(
            f"argument --games: must be a multiple of 4 with --opponents, so that every seat gets as many games, "
            f"not {args.games}"
        )
    if args.record is not None:
        # Refused before the games rather than after them.
        folder = os.path.dirname(os.path.abspath(args.record))
        if os.path.isdir(args.record) or not os.path.isdir(folder):
            what = "a directory" if os.path.isdir(args.record) else f"no directory {folder}"
            raise UsageError(f"argument --record: {args.record} cannot be appended to ({what})")


def _check_paths(args) -> None:
    """Refuses options that the chosen way of playing would ignore."""
    if args.per_game:
        for dest, option in _ENGINE_ONLY:
            if getattr(args, dest, None) is not None:
                raise UsageError(f"argument {option}: not allowed with --per-game (it sets up the engine)")
        # A share of 1 is no cap, which one game per call plays as well.
        if getattr(args, "full_search_share", 1.0) < 1.0:
            raise UsageError("argument --full-search-share: not allowed with --per-game (it sets up the engine)")
        return
    if args.show_boards:
        raise UsageError("argument --show-boards: the engine prints no boards (the module does with --per-game)")
    if args.inference in (None, INPROCESS):
        for dest, option in _SERVER_ONLY:
            if getattr(args, dest) is not None:
                raise UsageError(
                    f"argument {option}: engine workers that evaluate in-process have no server "
                    f"(use --inference server or --per-game)"
                )


def _model(name: str | None, role: str) -> str | None:
    if name is None or name == "default":
        return None
    if not os.path.isfile(name):
        what = "a directory" if os.path.isdir(name) else "no such file"
        raise CommandError(f"{role} checkpoint {name}: no network checkpoint there ({what})")
    return name


def _host(args):
    from ..local.session import HostSettings

    wait_ms = DEFAULT_MAX_WAIT_MS if args.max_wait_ms is None else args.max_wait_ms
    return HostSettings(
        workers=args.workers,
        batch_size=args.batch_size,
        max_wait=wait_ms / 1000.0,
        device=args.device,
        threads=args.threads,
        show_boards=args.show_boards,
        per_game=args.per_game,
        inference=args.inference or INPROCESS,
        parallel=args.parallel or DEFAULT_PARALLEL,
        path=args.forward or DEFAULT_PATH,
        seed=args.seed,
    )


def _exit_code(run) -> int:
    if run.interrupted:
        return EXIT_INTERRUPTED
    return EXIT_OK if run.ok else EXIT_FAILED


def _missing_ancestor(path: str) -> str | None:
    """The outermost directory of ``path`` that does not exist yet."""
    missing = None
    path = os.path.abspath(path)
    while not os.path.lexists(path):
        missing, path = path, os.path.dirname(path)
    return missing


def _remove_empty_dirs(path: str, up_to: str) -> None:
    """Removes ``path`` and its parents up to ``up_to`` while they are empty."""
    path = os.path.abspath(path)
    while True:
        try:
            os.rmdir(path)
        except OSError:
            return
        if path == up_to:
            return
        path = os.path.dirname(path)


def selfplay(args) -> int:
    if args.resume is not None:
        args = resumed_arguments(args, args.given)
    if os.path.exists(args.out) and not os.path.isdir(args.out):
        raise CommandError(f"--out {args.out}: not a directory")
    config = game_config(args)
    model = _model(args.model, "model")
    created = _missing_ancestor(args.out)
    try:
        job = SelfPlayJob(
            config,
            args.games,
            args.out,
            model=model,
            host=_host(args),
            games_per_shard=args.games_per_shard,
            progress=not args.no_progress,
            flush_seconds=args.flush_seconds,
            resume=args.resume is not None,
        )
        outcome = backend_for(args.ray).selfplay(job)
    except Exception:
        if created:  # a run that could not start leaves no directory behind
            _remove_empty_dirs(args.out, created)
        raise
    print(outcome.summary(), flush=True)
    return _exit_code(outcome.run)


def evaluate(args) -> int:
    if args.opponents is not None:
        return measure_strength(args)
    job = EvalJob(
        _model(args.model, "model"),
        args.games,
        baseline=_model(args.baseline, "baseline"),
        random_opponents=args.random,
        config=GameConfig(dim=args.dim, rep=args.rep),
        host=_host(args),
        progress=not args.no_progress,
    )
    outcome = backend_for(args.ray).evaluate(job)
    print(outcome.summary(), flush=True)
    return _exit_code(outcome.run)


def measure_strength(args) -> int:
    import json

    from ..local.server import default_threads
    from ..net.inference import NonFiniteOutput
    from ..play.strength import run_strength

    opponent = None if args.opponents == "default" else args.opponents
    sims = OPPONENTS_SIMS if args.sims is None else args.sims
    try:
        outcome = run_strength(
            backend_for(args.ray),
            _model(args.model, "model"),
            opponent,
            args.games,
            GameConfig(dim=args.dim, rep=args.rep, sims_per_move=sims),
            torch_threads=args.threads or default_threads(),
            threads=args.threads,
            seed=args.seed,
            progress=not args.no_progress,
            workers=args.workers,
        )
    except NonFiniteOutput as exc:
        raise CommandError(str(exc)) from None
    print(outcome.summary(), flush=True)
    if args.record is not None:
        with open(args.record, "a") as f:
            f.write(json.dumps(outcome.record()) + "\n")
    if outcome.interrupted:
        return EXIT_INTERRUPTED
    return EXIT_OK if outcome.ok else EXIT_FAILED


def train(args) -> int:
    from ..local.server import default_threads
    from ..train.training import TrainSettings
    from ..train.training import train as run_training

    settings = TrainSettings(
        steps=args.steps,
        batch_size=args.batch_size,
        lr=args.lr,
        weight_decay=args.weight_decay,
        window=args.window,
        device=args.device,
        report_every=args.report_every,
        threads=args.threads or default_threads(),
        score_target=args.score_target,
    )

    def report(entry) -> None:
        print(entry.line(), file=sys.stderr, flush=True)

    from ..common.interrupts import InterruptGuard

    try:
        with InterruptGuard() as guard:
            result = run_training(args.data, args.out, init=args.init, settings=settings, report=report, guard=guard)
    except KeyboardInterrupt:  # while the data was read
        print(f"train interrupted before its first step: nothing written to {args.out}", flush=True)
        return EXIT_INTERRUPTED
    print(result.summary(), flush=True)
    return EXIT_INTERRUPTED if result.interrupted else EXIT_OK


def show(args) -> int:
    from .viewer import show_game

    print(f"show wrote game {args.game} of {args.dir} to {show_game(args.dir, args.game, args.out)}", flush=True)
    return EXIT_OK


def loop(args) -> int:
    return EXIT_OK if run_loop(args) else EXIT_INTERRUPTED


COMMANDS = {"selfplay": selfplay, "eval": evaluate, "train": train, "show": show, "loop": loop}


def describe_os_error(exc: OSError, args) -> str:
    if exc.errno in (errno.EMFILE, errno.ENFILE):
        import resource

        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        workers = getattr(args, "workers", None)
        if workers is None and args.command in ("selfplay", "eval"):  # train and show start none
            from ..local.session import SERVER_WORKERS

            local = not getattr(args, "per_game", False) and getattr(args, "inference", None) in (None, INPROCESS)
            workers = available_cores() if local else SERVER_WORKERS
        if workers is None:
            return f"too many open files: the limit of {limit} is too low (raise it with ulimit -n)"
        count = f"{workers} worker{'' if workers == 1 else 's'}"
        return f"too many open files: the limit of {limit} is too low for {count} (raise it with ulimit -n, or use fewer --workers)"
    text = exc.strerror or str(exc)
    if exc.filename:
        return f"{exc.filename}: {text}"
    if args.command == "selfplay":
        return f"writing the data set in {args.out}: {text}"
    return text


def _one_line(text) -> str:
    lines = [line for line in str(text).splitlines() if line.strip()]
    return lines[0].strip() if lines else type(text).__name__


def _fail(text, code: int) -> int:
    print(f"polycorn: error: {_one_line(text)}", file=sys.stderr)
    return code


def main(argv=None) -> int:
    try:
        args = parse_args(argv)
    except UsageError as exc:
        return _fail(exc, EXIT_USAGE)
    from ..cluster.driver import ClusterError
    from ..data.dataset import DatasetError, WriteFailed
    from ..local.match_workers import MatchWorkerFailed
    from ..local.server_handle import ServerFailed, ServerStartError
    from ..loop.state import LoopError

    try:
        return COMMANDS[args.command](args)
    except (
        CommandError,
        ClusterError,
        DatasetError,
        LoopError,
        MatchWorkerFailed,
        ServerStartError,
        ServerFailed,
        WriteFailed,
        ValueError,
    ) as exc:
        return _fail(exc, EXIT_FAILED)
    except OSError as exc:
        return _fail(describe_os_error(exc, args), EXIT_FAILED)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
