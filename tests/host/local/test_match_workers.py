"""Matches played on worker processes: every game of the plan exactly once
with its number and seat, the same games as in one process where nothing
is drawn from the policies, and no worker left behind however the match
ends."""

import math
import os
import re
import signal
import threading
from pathlib import Path

import numpy as np
import pytest
import torch
from host_processes import killing_the_first_worker, processes_where, wait_for

from polycorn_train.common.config import GameConfig
from polycorn_train.local.match_workers import MatchWorkerFailed, play_parallel
from polycorn_train.net.inference import NonFiniteOutput
from polycorn_train.net.network import default_network
from polycorn_train.play.matches import PARALLEL, MatchPlan, play_numbered

CONFIG = GameConfig(dim=6, sims_per_move=2)
PAYOFFS = {0.0, 0.25, float(np.float32(1 / 3)), 0.5, 1.0}


@pytest.fixture(scope="module")
def nets(tiny):
    torch.manual_seed(0)
    return default_network(arch=tiny), default_network(arch=tiny)


def workers_alive():
    """This process's children that multiprocessing spawned and still run."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if int(fields[1]) == os.getpid() and fields[0] != "Z" and b"spawn_main" in command:
            found.append(int(entry.name))
    return found


# (plan, networks used, opening tiles, workers); the plans without openings
# are compared with the same plan played in this process.
PLANS = {
    "gate": (MatchPlan.rotating(10), 2, 12, 2),
    "reference opponent": (MatchPlan.rotating(9, opponent="greedy"), 1, 0, 2),
    "random players": (MatchPlan.against_random(7), 1, 0, 2),
    "fewer games than workers": (MatchPlan.rotating(3, first=1, opponent="random"), 1, 0, 4),
    "resumed": (MatchPlan.remaining(12, [0, 0, 1, 3], opponent="lookahead"), 1, 0, 2),
}


@pytest.mark.parametrize("plan, count, opening, workers", PLANS.values(), ids=PLANS.keys())
def test_every_game_of_the_plan_is_played_once_with_its_seat(nets, plan, count, opening, workers):
    batches = []
    play_parallel(CONFIG, nets[:count], plan, batches.append, workers, opening, search=True, seed=4)
    games = [game for batch in batches for game in batch]
    assert sorted(number for number, *_ in games) == list(range(len(plan.seats)))
    assert all(seat == plan.seats[number] for number, seat, _, _ in games)
    assert all(payoff in PAYOFFS for _, _, payoff, _ in games)
    if not opening:
        # A game's own draws come from the seed and its number in the plan,
        # whichever worker plays it: the games are those of one process.
        here = []
        play_numbered(CONFIG, nets[:count], plan, here.extend, search=True, seed=4)
        assert sorted(games, key=lambda g: g[0]) == sorted(here, key=lambda g: g[0])
    assert not workers_alive()


def test_a_seed_gives_the_same_gate_again_for_the_same_workers(nets):
    runs = []
    for _ in range(2):
        games = []
        play_parallel(CONFIG, nets, MatchPlan.rotating(8), games.extend, 2, 12, search=True, seed=9)
        runs.append(sorted(games, key=lambda g: g[0]))
    assert runs[0] == runs[1]
    assert len({tuple(map(tuple, history)) for *_, history in runs[0]}) > 4  # the openings still differ


def kill_the_workers(games):
    """Kills every worker at the first games reported: with more games than
    an engine keeps in flight, each still has games to play then."""
    for pid in workers_alive():
        os.kill(pid, signal.SIGKILL)


def interrupt(games):
    os.kill(os.getpid(), signal.SIGINT)


def diverged(tiny):
    net = default_network(arch=tiny)
    with torch.no_grad():
        net.value_fc[-1].bias.fill_(math.nan)
    return net


# (what happens at the first games, the networks, what the caller gets)
FAULTS = {
    "the workers killed": (
        kill_the_workers,
        None,
        MatchWorkerFailed,
        r"match worker \d killed by signal 9 \(SIGKILL\), ",
    ),
    "Ctrl-C": (interrupt, None, KeyboardInterrupt, None),
    "a network gone non-finite": (
        None,
        diverged,
        NonFiniteOutput,
        r"the candidate produced a non-finite output",
    ),
}


def faulting_on_first_games(fault, reported):
    """The games' callback of a fault test: records every batch, and runs
    ``fault`` (if any) on the first."""

    def on_games(games):
        if fault and not reported:
            fault(games)
        reported.extend(games)

    return on_games


def assert_one_failure(raised, error, plan, reported):
    """A worker's failure is one line that counts the games it left unplayed."""
    if error is MatchWorkerFailed:
        assert "\n" not in str(raised.value)
        unplayed = int(re.search(r"(\d+) of its games unplayed", str(raised.value))[1])
        assert 0 < unplayed <= len(plan.seats) - len(reported)
    wait_for(lambda: not workers_alive(), 10, f"workers outlived the match: {workers_alive()}")


@pytest.mark.parametrize("fault, network, error, message", FAULTS.values(), ids=FAULTS.keys())
def test_a_match_that_cannot_end_raises_one_error_and_leaves_no_worker(nets, tiny, fault, network, error, message):
    first = [] if network is None else [network(tiny)]
    reported = []
    on_games = faulting_on_first_games(fault, reported)
    plan = MatchPlan.rotating(2 * PARALLEL + 40)  # each worker more games than its engine keeps in flight
    with pytest.raises(error, match=message) as raised:
        play_parallel(CONFIG, [*first, *nets][:2], plan, on_games, 2, search=True, names=("the candidate", "best"))
    assert_one_failure(raised, error, plan, reported)


def kill_at_spawn(monkeypatch, nets):
    """Kills the first match worker the moment its process exists, before it
    has read anything of its start."""
    import multiprocessing.util

    monkeypatch.setattr(
        multiprocessing.util, "spawnv_passfds", killing_the_first_worker(multiprocessing.util.spawnv_passfds)
    )
    return nets


class DiesWhenLoaded(type(default_network())):
    """A network whose copy kills the worker process that loads it (the
    parent copies it as any other)."""

    def __setstate__(self, state):
        import multiprocessing

        if multiprocessing.parent_process() is not None:
            os.kill(os.getpid(), signal.SIGKILL)
        super().__setstate__(state)


def kill_while_loading(monkeypatch, nets):
    dying = default_network()
    dying.__class__ = DiesWhenLoaded
    return (dying,)


# Where a worker dies before its first message. The networks are as large
# as the default network's (more than a pipe holds), as in a real run.
START_KILLS = {"right after its spawn": kill_at_spawn, "while it loads the networks": kill_while_loading}


@pytest.mark.parametrize("kill", START_KILLS.values(), ids=START_KILLS.keys())
def test_a_worker_killed_during_its_start_ends_the_match_in_one_line(monkeypatch, kill):
    zombies = set(processes_where(lambda fields: int(fields[1]) == os.getpid() and fields[0] == "Z"))
    networks = kill(monkeypatch, (default_network(),))
    plan = MatchPlan.rotating(10, opponent="greedy")
    raised = []

    def play():
        try:
            play_parallel(CONFIG, networks, plan, lambda games: None, 2, search=True)
        except BaseException as exc:
            raised.append(exc)

    # A parent that misses the death waits for good: here only this thread.
    match = threading.Thread(target=play, daemon=True)
    match.start()
    match.join(120)
    assert not match.is_alive(), "the parent still waits for a worker killed during its start"
    assert len(raised) == 1 and isinstance(raised[0], MatchWorkerFailed), raised
    assert re.fullmatch(r"match worker \d killed by signal 9 \(SIGKILL\), 5 of its games unplayed", str(raised[0]))
    wait_for(lambda: not workers_alive(), 10, f"workers outlived the match: {workers_alive()}")
    unreaped = set(processes_where(lambda fields: int(fields[1]) == os.getpid() and fields[0] == "Z")) - zombies
    assert not unreaped, f"workers left unreaped: {unreaped}"


@pytest.mark.parametrize(
    "dim, sims, plan, workers",
    [
        (7, 32, MatchPlan.rotating(64, opponent="greedy"), 1),  # a loop's strength measure at 7 x 7: too small
        (7, 32, MatchPlan.against_random(64), 1),
        (7, 32, MatchPlan.rotating(64), 3),  # a gate: every seat searches
        (20, 100, MatchPlan.rotating(64, opponent="greedy"), 3),  # the same at 20 x 20
    ],
)
def test_only_a_match_worth_the_start_of_workers_is_spread(monkeypatch, dim, sims, plan, workers):
    from polycorn_train.backend.local import LocalBackend

    asked = []
    monkeypatch.setattr(
        "polycorn_train.local.match_workers.play_parallel", lambda *args, **options: asked.append(args[4])
    )
    config = GameConfig(dim=dim, sims_per_move=sims)
    LocalBackend().matches(config, [], plan, lambda games: None, workers=3, search=True)
    assert asked == [workers]


# ----- match workers kept from one match to the next ---------------------


def test_kept_workers_play_match_after_match_the_games_of_workers_started_for_each(nets):
    from polycorn_train.local.match_pool import KeptMatchWorkers

    matches = [(MatchPlan.rotating(8), nets, 12), (MatchPlan.rotating(9, opponent="greedy"), nets[:1], 0)]
    started = set()
    with KeptMatchWorkers(2) as kept:
        for plan, networks, opening in matches * 2:
            games, fresh = [], []
            kept.play(CONFIG, networks, plan, games.extend, opening, search=True, seed=9)
            play_parallel(CONFIG, networks, plan, fresh.extend, 2, opening, search=True, seed=9)
            assert sorted(games, key=lambda g: g[0]) == sorted(fresh, key=lambda g: g[0])
            started |= {p.pid for p in kept.processes}
    assert len(started) == 2  # the same two processes played every match
    wait_for(lambda: not workers_alive(), 10, f"workers outlived the pool: {workers_alive()}")


@pytest.mark.parametrize("fault, network, error, message", FAULTS.values(), ids=FAULTS.keys())
def test_a_kept_match_that_cannot_end_raises_as_one_on_workers_of_its_own(nets, tiny, fault, network, error, message):
    from polycorn_train.local.match_pool import KeptMatchWorkers

    first = [] if network is None else [network(tiny)]
    reported = []
    on_games = faulting_on_first_games(fault, reported)
    plan = MatchPlan.rotating(2 * PARALLEL + 40)
    with KeptMatchWorkers(2) as kept:
        kept.play(CONFIG, nets, MatchPlan.rotating(4), lambda games: None, search=True)  # the workers run
        with pytest.raises(error, match=message) as raised:
            kept.play(CONFIG, [*first, *nets][:2], plan, on_games, search=True, names=("the candidate", "best"))
        assert_one_failure(raised, error, plan, reported)
        # The next match starts them again.
        games = []
        kept.play(CONFIG, nets, MatchPlan.rotating(6), games.extend, search=True)
        assert sorted(number for number, *_ in games) == list(range(6))
    wait_for(lambda: not workers_alive(), 10, f"workers outlived the pool: {workers_alive()}")


def test_a_stopped_kept_match_returns_with_its_workers_stopped(nets):
    from polycorn_train.local.match_pool import KeptMatchWorkers

    games = []
    with KeptMatchWorkers(2) as kept:
        kept.play(
            CONFIG, nets, MatchPlan.rotating(2 * PARALLEL + 40), games.extend, search=True, stop=lambda: bool(games)
        )
        assert 0 < len(games) < 2 * PARALLEL + 40
        wait_for(lambda: not workers_alive(), 10, f"workers outlived the stopped match: {workers_alive()}")


@pytest.mark.parametrize("workers, kept", [(3, True), (2, False)])
def test_inside_kept_workers_every_match_of_their_count_plays_there_however_small(monkeypatch, workers, kept):
    from polycorn_train.backend.local import LocalBackend
    from polycorn_train.local.match_pool import KeptMatchWorkers

    asked = []
    monkeypatch.setattr(KeptMatchWorkers, "play", lambda self, *args, **options: asked.append("kept"))
    monkeypatch.setattr(
        "polycorn_train.local.match_workers.play_parallel", lambda *args, **options: asked.append(args[4])
    )
    backend = LocalBackend()
    plan = MatchPlan.rotating(64, opponent="greedy")  # a 7 x 7 measure: in this process without them
    with backend.kept_match_workers(3):
        backend.matches(GameConfig(dim=7, sims_per_move=32), [], plan, lambda games: None, workers=workers, search=True)
    assert asked == (["kept"] if kept else [1])
