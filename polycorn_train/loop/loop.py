"""The self-improvement loop: generation after generation, self-play with
the best network, training on the recent generations' games, promotion of
the trained network (the candidate) to best network (with ``gate_games``,
only when it wins a gate against the best network), and a measure of the
best network's strength: with its search against three greedy and three
random players, in every seat in turn.

One network is trained through the whole run: each generation's training
goes on from the previous generation's candidate, its weights and its
optimizer's state, whichever network the gate chose. The gate decides only
which network plays the self-play games; a candidate that is not promoted
is not lost but trained on. Each generation takes as many steps as read
every new position ``sample_reuse`` times on average over the generations
it stays in the window, so the network never learns the games by heart.

Every step leaves the run directory consistent: ``loop.json`` is rewritten
whole after every batch of finished games of a gate or a measure, after each chunk
of training steps and after each phase, so a stopped loop started again with
the same command goes on from there. An interrupted self-play phase is
resumed from its data set's manifest, an interrupted training from the
candidate's checkpoint (which continues bit for bit), an interrupted gate or
evaluation from the games recorded in the state.

The next generation's self-play runs beside the training, gate and measure
(see ``Loop``), unless the host asks for one phase after another.
"""

from __future__ import annotations

import contextlib
import math
import os
import shutil
import signal
import sys
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path

from tqdm import tqdm

from ..backend import backend_for
from ..common.config import ADDED_SETTINGS, GameConfig
from ..common.interrupts import InterruptGuard
from ..common.stats import lower_bound, mean_confidence
from ..data.resume import game_config
from ..local.selfplay import SelfPlayJob
from ..local.session import HostSettings
from ..local.workers import available_cores
from ..play.strength import summary_of as strength_summary
from .interrupt_hook import InterruptHook
from .plot import TensorBoardLog, draw_progress, plotting_available
from .state import (
    DEFAULT,
    DONE,
    GATE,
    LOCK,
    PLOT,
    RANDOM,
    SELFPLAY,
    STATE,
    TRAIN,
    LoopError,
    RunLock,
    begin_generation,
    generation_dir,
    load_state,
    new_state,
    save_state,
    write_metrics,
)

EQUAL_SHARE = 0.25
# Settings added since the first runs, as the runs before them played.
LOOP_ADDED_SETTINGS = {"score_target": 0.0}
# The reference players the best network is measured against, each in the
# three other seats, every generation.
STRENGTH_OPPONENTS = ("greedy", "random")
# The learning-rate schedule of the run's one network (see TrainSettings).
WARMUP_STEPS = 200
DECAY_AFTER = 3000
# Training runs in chunks of at most this many steps; the candidate's
# checkpoint is written after each, and an interrupt waits for the chunk.
TRAIN_CHUNK = 50
# Names the phase in which the loop interrupts itself once, after the
# phase's first piece of work in generation 1 (see interrupt_hook): a
# deterministic Ctrl-C for tests.
INTERRUPT_ENV = "POLYCORN_LOOP_INTERRUPT_IN"
# How often a waiting track looks again (it is also woken at every change).
WAIT_TICK = 0.25


@dataclass(frozen=True)
class LoopSettings:
    """What shapes a run; a run goes on only with the settings it began with
    (the number of generations aside). Each is named as the ``loop`` option
    that gives it, the game settings among them as in CONFIG_OPTIONS."""

    games_per_generation: int
    dim: int = 20
    rep: int = 1
    sims: int = 100
    sample_moves: int = 30
    train_steps: int = 0  # 0: as many as sample_reuse asks
    batch_size: int = 256
    lr: float = 1e-3
    window_generations: int = 4
    gate_games: int = 0  # 0: no gate, every candidate plays the next self-play
    gate_confidence: float = 0.5
    random_games: int = 64  # games of each strength measure (against greedy and against random players)
    opening_tiles: int = 12
    init: str = "default"  # the network of generation 0: a checkpoint, or the default network
    sample_reuse: float = 3.0
    aux_targets: bool = True  # the final owners and squares as training targets
    # The playout cap of the self-play games (see GameConfig).
    full_search_share: float = 1.0
    cheap_sims: int | None = None
    score_target: float = 0.5  # the share of the value target from the final squares' soft win

    def game_config(self) -> GameConfig:
        """The self-play games' settings; the loop keeps the search's
        constants at their defaults."""
        return game_config(self)

    def differences(self, stored: dict) -> list:
        asked = asdict(self)
        stored = {**ADDED_SETTINGS, **LOOP_ADDED_SETTINGS, **stored}
        return [
            f"{key} {stored.get(key)!r} (asked {value!r})" for key, value in asked.items() if stored.get(key) != value
        ]


@dataclass(frozen=True)
class LoopHost:
    """How the loop runs, which does not change its results."""

    workers: int | None = None  # self-play worker processes (None: see core_split)
    threads: int | None = None  # torch threads of training, gate and measure (None: see core_split)
    progress: bool = True
    ray: str | None = None  # a Ray cluster's address: self-play, gate and matches are played there
    budget: float | None = None  # seconds after which the loop stops itself as Ctrl-C would
    overlap: bool = True  # self-play of the next generation beside training, gate and measure

    def split(self) -> tuple[int, int]:
        """(self-play workers, torch threads), each as asked or fitted."""
        workers, threads = core_split(available_cores(), self.overlap)
        return self.workers or workers, self.threads or threads


def core_split(cores: int, overlap: bool) -> tuple[int, int]:
    """The cores of the process shared out when not asked. Overlapped,
    training and the games of gate and measure, three quarters of a
    generation's work on a small board, keep all but a quarter of them, at
    most four (a small network's batches gain little from more threads, and
    the engine that plays those games searches on one); self-play has the
    rest and one more, so that the cores of a track that waits or finds
    little to do in parallel go to the other (sharing so ran a generation
    faster than a split without a core in common). One after another, each
    phase has them all (torch at most four)."""
    if not overlap:
        return cores, max(1, min(4, cores))
    threads = max(1, min(4, cores - max(1, cores // 4)))
    return cores - threads + 1, threads


# Boards up to this side are small: fewer simulations per tile by default.
SMALL_BOARD = 10
# The generations of a loop given no number: it runs until stopped.
UNLIMITED = 10**9


def default_sims(dim: int) -> int:
    """Search simulations per tile when not asked: a small board has few
    legal tiles at each step (about four at 7 x 7), which 32 simulations
    tell apart, and three times the games in the same time teach more."""
    return 32 if dim <= SMALL_BOARD else 100


def default_sample_moves(dim: int) -> int:
    """Self-play tiles sampled by visit count when not asked: a quarter of the
    cells, at most 30, so that a small board's games are not sampled whole."""
    return min(30, dim * dim // 4)


class Interrupted(Exception):
    pass


def summary_of(values) -> dict:
    mean, half = mean_confidence(values)
    finite = len(values) > 1 and math.isfinite(half)
    return {
        "mean": None if not values else mean,
        "half_width": half if finite else None,
        "low": mean - half if finite else None,
        "high": mean + half if finite else None,
        "games": len(values),
    }


def say(text: str) -> None:
    # Written above the other track's progress bar, which is drawn again.
    tqdm.write(text, file=sys.stderr)


class Loop:
    """Runs a loop on two tracks: the self-play of one generation after
    another, and the training, gate and measure of each generation once its
    data set is complete. Overlapped, the self-play runs in the main thread
    (where Ctrl-C and SIGTERM arrive, and where its own handlers stop its
    processes cleanly) one generation ahead of the other track, which runs
    in a thread of its own and stops at the next point where its work is
    saved once the main thread tells it to. Every change of the shared state
    and every save of ``loop.json`` is made under one lock."""

    def __init__(self, run, generations: int, settings: LoopSettings, host: LoopHost = LoopHost()):
        if generations < 1:
            raise ValueError(f"at least one generation is needed, not {generations}")
        self.run = Path(run)
        self.generations = generations
        self.settings = settings
        self.host = host
        self.workers, self.threads = host.split()
        self.backend = backend_for(host.ray)  # the games of every phase but training
        self.config = settings.game_config()
        self._hook = InterruptHook(os.environ.get(INTERRUPT_ENV))
        self._plot_note = False
        self._changed = threading.Condition(threading.RLock())  # the state's lock; notified at every change
        self._stop = threading.Event()  # the track beside the main thread is to stop
        self._failure: BaseException | None = None  # what ended that track, to raise here
        self._learning_over = False

    # ----- the run as a whole -------------------------------------------
    def start(self) -> dict:
        """The state to go on from: the stored one, checked against the
        settings, or a new one. Refuses a directory that holds anything
        but a loop, and changes nothing on disk."""
        if self.run.exists() and not self.run.is_dir():
            raise LoopError(f"--run {self.run}: not a directory")
        state = load_state(self.run) if self.run.is_dir() else None
        if state is None:
            if self.run.is_dir() and any(p.name != LOCK for p in self.run.iterdir()):
                raise LoopError(f"--run {self.run}: the directory holds other files and no loop state (loop.json)")
            if self.settings.init != DEFAULT:
                self._check_init(self.settings.init)
            state = new_state(asdict(self.settings))
            if self.settings.init != DEFAULT:
                state["best"] = os.path.abspath(self.settings.init)
            return state
        differences = self.settings.differences(state["settings"])
        if differences:
            raise LoopError(f"{self.run} was started with other settings: {', '.join(differences)}")
        return state

    def _check_init(self, init: str) -> None:
        """Loads the starting network once, so that one that cannot be
        played is refused before the run directory is made."""
        from ..net.checkpoint import load_start
        from ..net.network import CheckpointError

        if not os.path.isfile(init):
            raise LoopError(f"--init {init}: no network checkpoint there")
        try:
            load_start(init, self.settings.rep)
        except (CheckpointError, ValueError) as exc:  # the text names the file
            raise LoopError(str(exc)) from None
        except OSError as exc:
            raise LoopError(f"--init {init}: {exc.strerror or exc}") from None

    def execute(self) -> bool:
        """Runs the loop to its last generation. Returns False when it was
        interrupted (the state is saved and the same call goes on)."""
        self.start()  # refuses what it can before anything is written
        created = not self.run.exists()
        self.run.mkdir(parents=True, exist_ok=True)
        try:
            with RunLock(self.run), InterruptGuard() as guard:
                self.guard = guard
                state = self.start()  # read again under the lock
                with self._budget_timer():
                    return self._execute(state)
        except LoopError:
            if created and not (self.run / STATE).exists():
                shutil.rmtree(self.run, ignore_errors=True)
            raise

    @contextlib.contextmanager
    def _budget_timer(self):
        """With a budget, interrupts the loop once it is spent, exactly as a
        Ctrl-C would, so that it stops with everything saved."""
        self._budget_spent = False
        if self.host.budget is None:
            yield
            return

        def spend():
            self._budget_spent = True
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(self.host.budget, spend)
        timer.daemon = True
        timer.start()
        try:
            yield
        finally:
            timer.cancel()

    def _execute(self, state: dict) -> bool:
        self.tensorboard: TensorBoardLog | None = None
        try:
            # In here: a budget spent at once still stops with its line.
            with self._changed:
                state.setdefault("selfplays", {})
            self.tensorboard = TensorBoardLog(self.run)
            if self.host.overlap:
                self._overlapped(state)
            else:
                self._learn(state)
        except (KeyboardInterrupt, Interrupted):
            if self._failure is not None:
                raise self._failure from None
            if self._budget_spent:
                minutes = (self.host.budget or 0.0) / 60
                say(
                    f"loop stopped: the budget of {minutes:g} minutes is spent, in generation "
                    f"{self._where(state)}; run the same command again to go on"
                )
                return True
            say(f"loop interrupted in generation {self._where(state)}; run the same command again to go on")
            return False
        finally:
            with self._critical():
                save_state(self.run, state)
            if self.tensorboard is not None:
                self.tensorboard.close()
        return True

    def _where(self, state: dict) -> str:
        """``G (phase)``, and the self-play running ahead of it, if any."""
        where = f"{state['generation']} ({state['phase']})"
        ahead = [int(k) for k, entry in state.get("selfplays", {}).items() if not entry["complete"]]
        ahead = [k for k in ahead if k != state["generation"]]
        return where + (f", self-play of generation {ahead[0]}" if ahead else "")

    @contextlib.contextmanager
    def _critical(self):
        """A change of the state and its save, made whole: under the lock the
        tracks share and, in the main thread, where no interrupt cuts it."""
        with self._whole(), self._changed:
            yield
            self._changed.notify_all()

    def _whole(self):
        """A piece of work that an interrupt in the main thread waits for
        (beside it, the track stops only where it looks)."""
        main = threading.current_thread() is threading.main_thread()
        return self.guard.critical() if main else contextlib.nullcontext()

    def _match_workers(self) -> int:
        """The processes that play a gate or a measure on this machine:
        overlapped, the cores of the training side, one process per torch
        thread it has; one after another, the self-play workers' cores."""
        return self.threads if self.host.overlap else self.workers

    def _cluster_share(self, phase: str) -> dict:
        """On a cluster with the overlap, the share of every node's CPUs that
        the games of ``phase`` take, as this machine's cores are split."""
        if self.host.ray is None or not self.host.overlap:
            return {}
        part = self.workers if phase == SELFPLAY else self.threads
        return {"cpu_share": part / (self.workers + self.threads)}

    def _check_stop(self) -> None:
        if self._stop.is_set():
            raise Interrupted

    def _reached(self, phase: str, generation: int) -> None:
        if self._hook.reached(phase, generation, self._stop.wait):
            raise Interrupted

    # ----- the two tracks ------------------------------------------------
    def _overlapped(self, state: dict) -> None:
        learner = threading.Thread(target=self._learn_beside, args=(state,), name="loop-learn", daemon=True)
        learner.start()
        try:
            self._selfplay_track(state)
            while learner.is_alive():
                learner.join(WAIT_TICK)
        finally:
            self._stop.set()
            try:
                with self.guard.critical():  # a second Ctrl-C does not cut the wait
                    learner.join()
            except KeyboardInterrupt:
                pass
        if self._failure is not None:
            raise self._failure

    def _learn_beside(self, state: dict) -> None:
        try:
            self._learn(state)
        except (Interrupted, KeyboardInterrupt):
            pass  # stopped by the main thread, with its work saved
        except BaseException as exc:
            self._failure = exc
            self._stop.set()  # the self-play stops at its next game, with its games saved
        finally:
            with self._changed:
                self._learning_over = True
                self._changed.notify_all()

    def _selfplay_track(self, state: dict) -> None:
        """One generation's self-play after another, each as soon as it may
        begin, until the last generation's is complete."""
        while True:
            with self._changed:
                while True:
                    if self._stop.is_set() or self._learning_over:
                        return
                    k = self._next_selfplay(state)
                    if k > self.generations:
                        return
                    if self._may_start(state, k):
                        break
                    self._changed.wait(WAIT_TICK)
            self._play_generation(state, k)

    def _next_selfplay(self, state: dict) -> int:
        """The first generation whose self-play is still to play."""
        g = state["generation"]
        k = g if state["phase"] == SELFPLAY else g + 1
        while state["selfplays"].get(str(k), {}).get("complete"):
            k += 1
        return k

    def _may_start(self, state: dict, k: int) -> bool:
        """Generation k's self-play begins once the gate of generation k - 2
        has decided: it plays the best network of that moment, at most one
        generation ahead of training. One begun goes on."""
        if str(k) in state["selfplays"]:
            return True
        g, decided = state["generation"], k - 2
        return decided < 1 or g > decided or (g == decided and state["phase"] in (RANDOM, DONE))

    def _learn(self, state: dict) -> None:
        """Generation after generation: its self-play (played here without
        the overlap, else waited for), training, gate, measure, metrics.
        The gates and measures play on match workers kept from one to the
        next, which end with this track."""
        with self.backend.kept_match_workers(self._match_workers()):
            self._generations(state)

    def _generations(self, state: dict) -> None:
        while True:
            with self._critical():
                if state["phase"] == DONE:
                    if state["generation"] >= self.generations:
                        return
                    begin_generation(state, state["generation"] + 1)
                    save_state(self.run, state)
            phase = state["phase"]
            started = time.monotonic()
            try:
                getattr(self, f"_{phase}")(state)
            finally:
                if phase != SELFPLAY:  # self-play keeps its own time
                    with self._changed:
                        state["seconds"][phase] = state["seconds"].get(phase, 0.0) + time.monotonic() - started
            with self._critical():
                if phase == SELFPLAY:
                    self._take_selfplay(state)
                state["phase"] = {SELFPLAY: TRAIN, TRAIN: GATE, GATE: RANDOM, RANDOM: DONE}[phase]
                if phase == RANDOM:
                    self._report(state)
                save_state(self.run, state)

    def _path(self, name: str) -> str | None:
        """A network named in the state as a file to load (None: default)."""
        return None if name == DEFAULT else str(self.run / name)  # an absolute name stays as it is

    def _gen(self, state: dict) -> Path:
        return generation_dir(self.run, state["generation"])

    def _candidate(self, state: dict) -> Path:
        return self._gen(state) / "candidate.pt"

    def _torch_threads(self) -> None:
        import torch

        torch.set_num_threads(self.threads)

    # ----- phases --------------------------------------------------------
    def _selfplay(self, state: dict) -> None:
        """The learning track's self-play phase: without the overlap it plays
        the generation's games itself; with it, it waits until the main
        thread's self-play has every game of the generation in."""
        g = state["generation"]
        if not self.host.overlap:
            self._play_generation(state, g)
            return
        with self._changed:
            while not state["selfplays"].get(str(g), {}).get("complete"):
                self._check_stop()
                self._changed.wait(WAIT_TICK)

    def _take_selfplay(self, state: dict) -> None:
        """The complete self-play of the generation becomes part of its record."""
        entry = state["selfplays"].pop(str(state["generation"]))
        state["selfplay"] = {"evaluations": entry["evaluations"], "seconds": entry["seconds"]}
        state["seconds"][SELFPLAY] = entry["wall"]

    def _selfplay_entry(self, state: dict, k: int) -> dict:
        """The record of generation k's self-play: the network that plays it,
        fixed when it begins, and what its runs have done so far."""
        entry = state["selfplays"].get(str(k))
        if entry is None:
            entry = {"best": state["best"], "best_generation": state["best_generation"]}
            entry.update(evaluations=0, seconds=0.0, wall=0.0, complete=False)
            if k == state["generation"] and state["phase"] == SELFPLAY:  # begun by a loop that kept no record
                entry.update(state["selfplay"], wall=state["seconds"].get(SELFPLAY, 0.0))
            state["selfplays"][str(k)] = entry
        return entry

    def _play_generation(self, state: dict, k: int) -> None:
        """Plays (or resumes) the self-play of generation k with the network
        its record names, and marks it complete once every game is in."""
        data = generation_dir(self.run, k) / "data"
        with self._critical():
            entry = self._selfplay_entry(state, k)
            save_state(self.run, state)
        resume = (data / "manifest.json").exists()
        # A data set complete already was stopped after its last game was
        # written, before its record said so.
        if not (resume and self._complete(data)):
            say(
                f"loop generation {k}: self-play of {self.settings.games_per_generation} games "
                f"with {entry['best']}{' (resumed)' if resume else ''}"
            )
            self._selfplay_games(state, k, entry, data, resume)
        with self._critical():
            entry["complete"] = True
            save_state(self.run, state)

    def _selfplay_games(self, state: dict, k: int, entry: dict, data: Path, resume: bool) -> None:
        # The loop's torch threads are its own and the server's: each engine
        # worker that evaluates in-process keeps one, or they would share the
        # cores many times over.
        host = HostSettings(workers=self.workers)

        def on_record(*record):
            self._check_stop()  # the other track failed: stop, the games so far kept
            self._reached(SELFPLAY, k)

        job = SelfPlayJob(
            self.config,
            self.settings.games_per_generation,
            data,
            model=self._path(entry["best"]),
            host=host,
            progress=self.host.progress,
            on_record=on_record,
            resume=resume,
            network_version=entry["best_generation"],
        )
        started, outcome = time.monotonic(), None
        try:
            outcome = self.backend.selfplay(job, **self._cluster_share(SELFPLAY))
        finally:
            with self._critical():
                entry["wall"] += time.monotonic() - started
                if outcome is not None:
                    entry["evaluations"] += outcome.run.evaluations
                    entry["seconds"] += outcome.run.seconds
                save_state(self.run, state)
        run = outcome.run
        if run.interrupted:
            raise Interrupted
        if not run.ok:
            problems = run.failures or [f"{run.abandoned} games abandoned"]
            raise LoopError(f"self-play of generation {k} failed: {problems[0]}")

    def _complete(self, data: Path) -> bool:
        """Whether the data set holds every game of the generation."""
        from ..data.dataset import read_manifest

        try:
            manifest = read_manifest(data)
        except (OSError, ValueError):
            return False  # the resume says what is wrong with it
        return (
            manifest.get("complete") is True and manifest.get("requested_games") == self.settings.games_per_generation
        )

    def _trained_from(self, state: dict) -> str:
        """The network this generation's training goes on from: the last
        generation's candidate, or the run's first network."""
        g = state["generation"]
        if g > 1:
            return str(generation_dir(self.run, g - 1) / "candidate.pt")
        return self._path(state["best"]) or DEFAULT  # generation 1 is trained before its gate

    def _steps(self, new_positions: int) -> int:
        if self.settings.train_steps:
            return self.settings.train_steps
        return max(1, math.ceil(self.settings.sample_reuse * new_positions / self.settings.batch_size))

    def _train(self, state: dict) -> None:
        from ..data.stream import open_datasets, training_positions
        from ..net.checkpoint import load_start
        from ..train.training import TrainSettings, train

        self._torch_threads()
        g = state["generation"]
        first = max(1, g - self.settings.window_generations + 1)
        data = [generation_dir(self.run, k) / "data" for k in range(first, g + 1)]
        data = [d for d in data if (d / "manifest.json").exists()]
        for d in data:  # the next generation's, still being written, lies outside the window
            if not self._complete(d):
                raise LoopError(f"generation {g}: the data set {d} is not complete; it cannot be trained on")
        datasets = open_datasets(data)
        window = max(1, sum(ds.positions for ds in datasets))
        new = training_positions(datasets[-1])
        candidate = self._candidate(state)
        start = self._trained_from(state)
        start_steps = load_start(None if start == DEFAULT else start, self.settings.rep)[1].step
        done = load_start(str(candidate), self.settings.rep)[1].step - start_steps if candidate.exists() else 0
        steps = self._steps(new)
        say(
            f"loop generation {g}: training {steps} steps from {start} on generations {first}-{g} "
            f"({window} positions){f', {done} done' if done else ''}"
        )
        while done < steps:
            chunk = min(TRAIN_CHUNK, steps - done)
            settings = TrainSettings(
                steps=chunk,
                batch_size=self.settings.batch_size,
                lr=self.settings.lr,
                window=window,
                report_every=chunk,
                warmup=WARMUP_STEPS,
                decay_after=DECAY_AFTER,
                aux_targets=self.settings.aux_targets,
                score_target=self.settings.score_target,
            )
            init = str(candidate) if done else start
            with self._whole():  # the chunk's steps are all written, or none were taken
                result = train(data, candidate, init=init, settings=settings)
                with self._critical():
                    done += chunk
                    state["losses"] = {
                        "train": asdict(result.train) if result.train else None,
                        "validation": asdict(result.validation) if result.validation else None,
                    }
                    save_state(self.run, state)
            self._reached(TRAIN, g)
            self._check_stop()

    def _networks(self, *names):
        from ..net.network import load_network

        return [load_network(name, self.settings.rep) for name in names]

    def _gate(self, state: dict) -> None:
        from ..play.matches import MatchPlan

        if any(d["generation"] == state["generation"] for d in state["decisions"]):
            return  # decided just before an interrupt
        if not self.settings.gate_games:  # no gate: every candidate plays the next self-play
            self._decide(state, [])
            return
        self._torch_threads()
        candidate, best = self._networks(str(self._candidate(state)), self._path(state["best"]))
        plan = MatchPlan.remaining(self.settings.gate_games, [seat for seat, _ in state["gate"]])
        say(
            f"loop generation {state['generation']}: gate of the candidate against {state['best']}, "
            f"{len(plan.seats)} games"
        )
        names = (f"the candidate {self._candidate(state)}", f"the best network {state['best']}")
        self._play(state, "gate", (candidate, best), names, plan, GATE, lambda seat, payoff: [seat, payoff])
        payoffs = [payoff for _, payoff in state["gate"]]
        self._decide(state, payoffs)

    def _decide(self, state: dict, payoffs: list) -> None:
        """Records the generation's decision: promoted when its gate's
        payoffs clear an equal share at the gate's confidence, or with no
        gate (no payoffs) always."""
        bound = lower_bound(payoffs, self.settings.gate_confidence) if payoffs else None
        promoted = bound is None or bound > EQUAL_SHARE
        decision = {
            "generation": state["generation"],
            **summary_of(payoffs),
            "bound": bound,
            "confidence": self.settings.gate_confidence,
            "promoted": promoted,
        }
        with self._critical():
            if promoted:
                state["best"] = str(self._candidate(state).relative_to(self.run))
                state["best_generation"] = state["generation"]
            decision["best"] = state["best"]
            state["decisions"].append(decision)
            save_state(self.run, state)

    def _random(self, state: dict) -> None:
        """The strength measure, part of the generation's last phase: the
        best network with its search against three greedy, then three
        random players, seats rotated; a resumed measure plays the seats
        its recorded games leave."""
        from ..play.matches import MatchPlan

        self._torch_threads()
        (best,) = self._networks(self._path(state["best"]))
        names = (f"the best network {state['best']}",)
        for opponent in STRENGTH_OPPONENTS:
            # A state written before the seats rotated holds bare payoffs
            # of seat 0: those games are played again.
            done = [entry for entry in state.get(opponent, []) if isinstance(entry, list)]
            with self._changed:
                state[opponent] = done
            plan = MatchPlan.remaining(self.settings.random_games, [seat for seat, _ in done], opponent)
            self._play(state, opponent, (best,), names, plan, RANDOM, lambda seat, payoff: [seat, payoff])

    def _play(self, state, key, networks, names, plan, phase, entry) -> None:
        from ..net.inference import NonFiniteOutput

        def on_games(results):
            with self._critical():
                state[key].extend(entry(seat, payoff) for seat, payoff, _ in results)
                save_state(self.run, state)
            self._reached(phase, state["generation"])

        opening = self.settings.opening_tiles if phase == GATE else 0
        try:
            self.backend.matches(
                self.config,
                networks,
                plan,
                on_games,
                opening_tiles=opening,
                search=True,
                names=names,
                threads=self.threads,
                workers=self._match_workers(),
                stop=self._stop.is_set,
                **self._cluster_share(phase),
            )
        except NonFiniteOutput as exc:
            raise LoopError(f"generation {state['generation']}, {phase}: {exc}") from None
        self._check_stop()  # stopped between its games: the games played are kept, the rest wait

    # ----- metrics -------------------------------------------------------
    def _report(self, state: dict) -> None:
        g = state["generation"]
        record = {"generation": g, "best": state["best"]}
        decision = next((d for d in state["decisions"] if d["generation"] == g), None)
        record["promoted"] = decision["promoted"] if decision else None
        record["losses"] = state.get("losses")
        record["gate"] = (
            {k: decision[k] for k in ("mean", "half_width", "low", "high", "games", "bound", "confidence")}
            if decision and decision["games"]
            else None
        )
        for opponent in STRENGTH_OPPONENTS:
            record[opponent] = strength_summary([tuple(entry) for entry in state.get(opponent, [])])
        data = self._gen(state) / "data" / "manifest.json"
        if g and data.exists():
            import json

            manifest = json.loads(data.read_text())
            record["games"], record["positions"] = manifest.get("games"), manifest.get("positions")
        else:
            record["games"], record["positions"] = 0, 0
        sp = state["selfplay"]
        record["evaluations_per_second"] = sp["evaluations"] / sp["seconds"] if sp["seconds"] > 0 else None
        record["seconds"] = dict(state["seconds"])
        state["history"].append(record)
        write_metrics(self.run, state["history"])
        if self.tensorboard is not None:
            self.tensorboard.add(record)
        if plotting_available():
            draw_progress(state["history"], self.run / PLOT)
        elif not self._plot_note:
            self._plot_note = True
            say("loop: progress.png is not drawn: matplotlib is missing (install the plot extra)")
        print(describe(record), flush=True)


def _interval(entry) -> str:
    if not entry or entry.get("mean") is None:
        return "n/a"
    half = entry.get("half_width")
    return f"{entry['mean']:.3f} ± {half:.3f}" if half is not None else f"{entry['mean']:.3f}"


def describe(record: dict) -> str:
    """One line per generation for the terminal."""
    parts = [f"generation {record['generation']}"]
    losses = record.get("losses") or {}
    if losses.get("train"):
        t = losses["train"]
        parts.append(f"train loss policy {t['policy']:.3f} value {t['value']:.3f}")
    if record.get("gate"):
        verdict = "promoted" if record["promoted"] else "kept the best"
        parts.append(f"gate {_interval(record['gate'])} over {record['gate']['games']} games, {verdict}")
    parts.append(
        f"best {record['best']} against greedy players {_interval(record.get('greedy'))}, "
        f"against random players {_interval(record['random'])}"
    )
    return "loop " + "; ".join(parts)
