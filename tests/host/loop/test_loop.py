import json
import math
from pathlib import Path

import pytest

from polycorn_train.cli.commands import EXIT_INTERRUPTED, main
from polycorn_train.common.stats import lower_bound, mean_confidence, t_quantile
from polycorn_train.data.dataset import read_dataset
from polycorn_train.loop.loop import INTERRUPT_ENV, LoopSettings
from polycorn_train.loop.state import RunLock, new_state, save_state
from polycorn_train.net.checkpoint import load_start
from polycorn_train.play.matches import MatchPlan

GAMES, STEPS, GATE, RANDOM = 3, 60, 8, 4


def loop_command(run, init, generations=2, **changes):
    options = {
        "--run": run,
        "--generations": generations,
        "--games-per-generation": GAMES,
        "--dim": 6,
        "--sims": 2,
        "--train-steps": STEPS,
        "--batch-size": 16,
        "--gate-games": GATE,
        "--random-games": RANDOM,
        "--workers": 1,
        "--threads": 1,
        "--init": init,
        **changes,
    }
    return ["loop", *(str(x) for item in options.items() for x in item), "--no-progress"]


def state_of(run):
    return json.loads((Path(run) / "loop.json").read_text())


def steps_of(path):
    return load_start(str(path), 1)[1].step


def games_in(data):
    return json.loads((Path(data) / "manifest.json").read_text())["games"]


def in_progress(state):
    """(phase, generation) of the training track, and of every self-play
    begun and not yet complete."""
    ahead = {("selfplay", int(k)) for k, entry in state.get("selfplays", {}).items() if not entry["complete"]}
    return {(state["phase"], state["generation"])} | ahead


@pytest.mark.parametrize("overlap", [True, False])
def test_generations_run_to_the_end_leaving_state_metrics_plot_and_checkpoints(tmp_path, tiny_checkpoint, overlap):
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=3) + ([] if overlap else ["--no-overlap"])
    assert main(command) == 0

    state = state_of(run)
    assert (state["generation"], state["phase"]) == (3, "done") and state["selfplays"] == {}
    assert [d["generation"] for d in state["decisions"]] == [1, 2, 3]
    metrics = [json.loads(line) for line in (run / "metrics.jsonl").read_text().splitlines()]
    assert [m["generation"] for m in metrics] == [0, 1, 2, 3]
    for record, decision in zip(metrics[1:], state["decisions"]):
        assert record["games"] == GAMES and record["positions"] > 0
        assert record["gate"]["games"] == GATE
        for opponent in ("greedy", "random"):
            strength = record[opponent]
            assert strength["games"] == RANDOM and strength["seat_games"] == [1, 1, 1, 1]
            assert strength["mean"] == pytest.approx(sum(strength["seats"]) / 4)
        assert record["promoted"] == decision["promoted"] == (decision["bound"] > 0.25)
        assert record["gate"]["low"] <= record["gate"]["mean"] <= record["gate"]["high"]
        assert record["losses"]["train"]["policy"] > 0 and record["evaluations_per_second"] > 0
        assert set(record["seconds"]) == {"selfplay", "train", "gate", "random"}
    assert (run / "progress.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    # One network is trained on through the run, whatever the gate decided.
    for g in (1, 2, 3):
        assert steps_of(run / f"gen_{g:04d}" / "candidate.pt") == g * STEPS
        assert games_in(run / f"gen_{g:04d}" / "data") == GAMES
    assert state["best"] == state["decisions"][-1]["best"]

    # Each generation's games are played by the best network once the gate
    # of the generation before (overlapped: of the one before that) spoke.
    best_after = [0]  # the best network's generation after each gate
    for decision in state["decisions"]:
        best_after.append(decision["generation"] if decision["promoted"] else best_after[-1])
    for g in (1, 2, 3):
        _, arrays = read_dataset(run / f"gen_{g:04d}" / "data")
        (version,) = set(arrays["network"].tolist())
        allowed = {best_after[max(0, g - 2)], best_after[g - 1]} if overlap else {best_after[g - 1]}
        assert version in allowed, (g, version, best_after)

    # The same command again has nothing left to do and changes nothing.
    before = (run / "loop.json").read_bytes()
    assert main(command) == 0
    assert (run / "loop.json").read_bytes() == before


def test_without_a_gate_every_candidate_plays_the_next_self_play(tmp_path, tiny_checkpoint):
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, **{"--gate-games": 0, "--score-target": 0.5}) + ["--no-overlap"]
    assert main(command) == 0
    state = state_of(run)
    assert state["settings"]["score_target"] == 0.5
    assert [(d["promoted"], d["games"], d["best"]) for d in state["decisions"]] == [
        (True, 0, "gen_0001/candidate.pt"),
        (True, 0, "gen_0002/candidate.pt"),
    ]
    metrics = [json.loads(line) for line in (run / "metrics.jsonl").read_text().splitlines()]
    assert [(m["promoted"], m["gate"]) for m in metrics[1:]] == [(True, None), (True, None)]
    assert metrics[2]["greedy"]["games"] == RANDOM
    _, arrays = read_dataset(run / "gen_0002" / "data")
    assert set(arrays["network"].tolist()) == {1}
    assert (run / "progress.png").exists()


def progress(run, point):
    """What the interrupted phase had finished: kept files and records."""
    phase, generation = point
    gen = Path(run) / f"gen_{generation:04d}"
    state = state_of(run)
    if phase == "selfplay":
        return {p.name: p.read_bytes() for p in (gen / "data").glob("shard_*.npz")}
    if phase == "train":
        return steps_of(gen / "candidate.pt")
    if phase == "random":  # the strength measure: greedy players, then random players
        return state["greedy"] + state["random"]
    return state[phase]


@pytest.mark.parametrize(
    "points, generations",
    [
        ([("selfplay", 1)], 1),
        ([("train", 1)], 1),
        ([("gate", 1)], 1),
        ([("random", 1)], 1),
        # Both tracks at once: a generation's gate or measure beside the
        # next generation's self-play.
        ([("gate", 1), ("selfplay", 2)], 2),
        ([("random", 0), ("selfplay", 1)], 1),
    ],
)
def test_an_interrupted_phase_goes_on_where_it_stopped(tmp_path, tiny_checkpoint, monkeypatch, points, generations):
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=generations)
    monkeypatch.setenv(INTERRUPT_ENV, "+".join(f"{phase}@{g}" for phase, g in points))
    assert main(command) == 130
    monkeypatch.delenv(INTERRUPT_ENV)
    state = state_of(run)
    assert set(points) <= in_progress(state), in_progress(state)
    kept = {point: progress(run, point) for point in points}
    assert all(kept.values()), "every phase had finished something before the interrupt"

    assert main(command) == 0
    state = state_of(run)
    assert (state["generation"], state["phase"]) == (generations, "done") and state["selfplays"] == {}
    for g in range(1, generations + 1):
        gen = run / f"gen_{g:04d}"
        _, arrays = read_dataset(gen / "data")
        assert games_in(gen / "data") == len(set(arrays["game"].tolist())) == GAMES  # none played twice
        assert steps_of(gen / "candidate.pt") == g * STEPS
    assert len(state["gate"]) == GATE and len(state["greedy"]) == len(state["random"]) == RANDOM
    assert sorted(seat for seat, _ in state["gate"]) == sorted(g % 4 for g in range(GATE))
    for opponent in ("greedy", "random"):
        assert sorted(seat for seat, _ in state[opponent]) == sorted(g % 4 for g in range(RANDOM))
    metrics = [json.loads(line) for line in (run / "metrics.jsonl").read_text().splitlines()]
    assert [m["generation"] for m in metrics] == list(range(generations + 1))
    assert [d["generation"] for d in state["decisions"]] == list(range(1, generations + 1))  # each decided once
    for (phase, g), before in kept.items():
        after = progress(run, (phase, g))
        if phase == "selfplay":
            assert all(after[name] == data for name, data in before.items())
        elif phase in ("gate", "random") and g == generations:
            assert after[: len(before)] == before
        if phase == "random" and g < generations:
            assert metrics[g]["greedy"]["games"] == metrics[g]["random"]["games"] == RANDOM


def test_a_measure_begun_before_the_seats_rotated_is_played_again_in_every_seat(tmp_path, tiny_checkpoint):
    """A state whose games against random players are bare payoffs of seat
    0 (and which has no games against greedy players) goes on with both
    measures in every seat."""
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=1)
    assert main(command) == 0
    state = state_of(run)
    state.update(phase="random", random=[1.0, 0.0], history=state["history"][:-1])
    del state["greedy"]
    save_state(run, state)

    assert main(command) == 0
    state = state_of(run)
    for opponent in ("greedy", "random"):
        assert sorted(seat for seat, _ in state[opponent]) == [0, 1, 2, 3]
    assert [m["generation"] for m in map(json.loads, (run / "metrics.jsonl").read_text().splitlines())] == [0, 1]


def test_a_second_loop_on_the_same_directory_is_refused(tmp_path, tiny_checkpoint, refused):
    run = tmp_path / "run"
    run.mkdir()
    with RunLock(run):
        code, line = refused(loop_command(run, tiny_checkpoint))
    assert code == 1 and "in use by another loop (process" in line
    assert sorted(p.name for p in run.iterdir()) == ["loop.lock"]


def stored_run(run, **settings):
    run.mkdir()
    save_state(run, new_state({**vars(LoopSettings(games_per_generation=GAMES)), **settings}))


@pytest.mark.parametrize(
    "prepare, changes, code, text",
    [
        (None, {"--generations": 0}, 2, "argument --generations: must be at least 1, not 0"),
        (None, {"--gate-games": 3}, 2, "argument --gate-games: must be 0 or at least 4, not 3"),
        (None, {"--score-target": 1.5}, 2, "argument --score-target: must be a number from 0 to 1"),
        (None, {"--gate-confidence": 1}, 2, "argument --gate-confidence: must be a confidence"),
        (None, {"--lr": "nan"}, 2, "argument --lr: must be a finite number above 0"),
        (None, {"--dim": 3}, 2, "argument --dim:"),
        (None, {"--init": "missing.pt"}, 1, "--init missing.pt: no network checkpoint there"),
        (lambda run: run.write_text("x"), {}, 1, "not a directory"),
        (lambda run: (run.mkdir(), (run / "notes").write_text("x")), {}, 1, "holds other files and no loop state"),
        (lambda run: (run.mkdir(), (run / "loop.json").write_text("{")), {}, 1, "not a loop state file"),
        (
            lambda run: stored_run(run, dim=7),
            {"--init": "default"},
            1,
            "was started with other settings: dim 7 (asked 6)",
        ),
        (
            lambda run: stored_run(run, full_search_share=0.25, cheap_sims=8),
            {"--init": "default"},
            1,
            "full_search_share 0.25 (asked 1.0), cheap_sims 8 (asked None)",
        ),
        (None, {"--cheap-sims": 0}, 2, "argument --cheap-sims: must be at least 1"),
    ],
)
def test_bad_input_is_refused_in_one_line_and_writes_nothing(
    tmp_path, tiny_checkpoint, refused, monkeypatch, prepare, changes, code, text
):
    monkeypatch.chdir(tmp_path)
    run = tmp_path / "run"
    if prepare:
        prepare(run)
    before = sorted((p.name, p.read_bytes()) for p in run.iterdir()) if run.is_dir() else None
    got_code, line = refused(loop_command(run, tiny_checkpoint, **changes))
    assert got_code == code and text in line
    after = sorted((p.name, p.read_bytes()) for p in run.iterdir()) if run.is_dir() else None
    assert after == before and run.exists() == (prepare is not None)


def test_the_playout_cap_reaches_the_self_play_games_and_the_training(tmp_path, tiny_checkpoint):
    """With a share below 1, some positions of the generation's data set have
    no policy target, every game is whole, and training reads only the
    positions with one."""
    from polycorn_train.data.stream import open_datasets, training_positions

    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=1, **{"--full-search-share": 0.4, "--cheap-sims": 1})
    assert main(command) == 0
    assert state_of(run)["settings"] | {"full_search_share": 0.4, "cheap_sims": 1} == state_of(run)["settings"]
    data = run / "gen_0001" / "data"
    manifest, arrays = read_dataset(data)
    assert (manifest["settings"]["full_search_share"], manifest["settings"]["cheap_sims"]) == (0.4, 1)
    targeted = arrays["policy"].any(axis=1)
    assert targeted.any() and not targeted.all()
    for game in set(arrays["game"].tolist()):  # whole games: every tile of the board laid once at most
        tiles = arrays["tile"][arrays["game"] == game]
        assert len(set(tiles.tolist())) == len(tiles) > 20
    read = (arrays["game"] % 10 != 0) & targeted
    assert training_positions(open_datasets([data])[0]) == int(read.sum())


def test_a_run_stored_before_the_playout_cap_goes_on_with_its_values():
    """A loop.json without the cap's settings was played with a share of 1."""
    plain = LoopSettings(games_per_generation=GAMES)
    old = {k: v for k, v in vars(plain).items() if k not in ("full_search_share", "cheap_sims")}
    assert plain.differences(old) == []
    capped = LoopSettings(games_per_generation=GAMES, full_search_share=0.25, cheap_sims=8)
    assert capped.differences(old) == ["full_search_share 1.0 (asked 0.25)", "cheap_sims None (asked 8)"]


def write_bad_checkpoint(path, kind, good):
    import collections

    import torch

    if kind == "empty":
        path.write_bytes(b"")
    elif kind == "truncated":
        whole = Path(good).read_bytes()
        path.write_bytes(whole[: len(whole) // 2])
    elif kind == "no network":
        torch.save({"weights": torch.zeros(3)}, path)
    else:  # an object that would run code when unpickled without weights_only
        torch.save(collections.Counter(a=1), path)


@pytest.mark.parametrize(
    "kind, why",
    [
        ("empty", "the file is empty"),
        ("truncated", ""),  # torch's own word for it
        ("no network", "not a polycorn network checkpoint"),
        ("pickled object", "not a polycorn network checkpoint"),
    ],
)
def test_a_bad_init_is_refused_before_anything_is_written(tmp_path, tiny_checkpoint, refused, monkeypatch, kind, why):
    run, init = tmp_path / "run", tmp_path / "init.pt"
    write_bad_checkpoint(init, kind, tiny_checkpoint)
    code, line = refused(loop_command(run, init, generations=1))
    assert (code, line.startswith(f"polycorn: error: init checkpoint {init}: {why}")) == (1, True), line
    assert not run.exists()
    # The command with a good checkpoint is not refused for the bad one's sake.
    monkeypatch.setenv(INTERRUPT_ENV, "selfplay")
    assert main(loop_command(run, tiny_checkpoint, generations=1)) == EXIT_INTERRUPTED


def test_a_loop_killed_once_its_data_set_was_complete_goes_on(tmp_path, tiny_checkpoint, monkeypatch):
    """Killed after the generation's last shard and manifest, before
    loop.json left the self-play phase: the complete data set is the phase
    done."""
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=1)
    monkeypatch.setenv(INTERRUPT_ENV, "train")
    assert main(command) == EXIT_INTERRUPTED
    monkeypatch.delenv(INTERRUPT_ENV)
    state = state_of(run)
    assert state["phase"] == "train"
    (run / "gen_0001" / "candidate.pt").unlink()  # what the kill left on disk
    state["phase"] = "selfplay"
    state["seconds"].pop("train", None)
    (run / "loop.json").write_text(json.dumps(state))
    data = run / "gen_0001" / "data" / "manifest.json"
    before = data.read_bytes()

    assert main(command) == 0
    assert state_of(run)["phase"] == "done"
    assert data.read_bytes() == before  # not played again
    assert steps_of(run / "gen_0001" / "candidate.pt") == STEPS


@pytest.mark.parametrize(
    "games, done, expected",
    [
        (8, [], [0, 0, 1, 1, 2, 2, 3, 3]),
        (8, [0, 1, 3], [0, 1, 2, 2, 3]),
        (6, [2, 0, 0], [1, 1, 3]),
        (4, [0, 1, 2, 3], []),
    ],
)
def test_a_resumed_gate_still_gives_every_seat_its_share(games, done, expected):
    left = MatchPlan.remaining(games, done).seats
    assert sorted(left) == expected
    assert sorted(done + list(left)) == sorted(g % 4 for g in range(games))


@pytest.mark.parametrize(
    "p, exact",
    [(0.95, {5: 2.015, 10: 1.812, 30: 1.697, 100: 1.660}), (0.9, {5: 1.476, 10: 1.372, 30: 1.310, 100: 1.290})],
)
def test_t_quantiles_of_the_one_sided_gate(p, exact):
    for df, value in exact.items():
        assert t_quantile(p, df) == pytest.approx(value, abs=2e-3)


def test_the_gate_bound_lies_below_the_mean_by_the_quantile():
    values = [1.0, 0.0, 0.5, 0.25] * 10
    mean, half = mean_confidence(values)
    assert lower_bound(values, 0.975) == pytest.approx(mean - half)
    assert mean - half < lower_bound(values, 0.95) < lower_bound(values, 0.8) < mean


def test_self_play_workers_keep_one_torch_thread_whatever_the_loop_uses(tmp_path, tiny_checkpoint, monkeypatch):
    """Torch threads for training and the gate must not multiply in every
    in-process worker: four workers of four threads on four cores run many
    times slower."""
    import polycorn_train.local.selfplay as selfplay

    hosts = []

    def stop_at_self_play(*args, host, **kwargs):
        hosts.append(host)
        raise KeyboardInterrupt

    monkeypatch.setattr(selfplay, "run_selfplay", stop_at_self_play)
    assert main(loop_command(tmp_path / "run", tiny_checkpoint, **{"--workers": 2, "--threads": 2})) == EXIT_INTERRUPTED
    (host,) = hosts
    assert host.workers == 2 and host.uses_local_networks() and host.threads is None


def test_without_train_steps_each_new_position_is_read_sample_reuse_times(tmp_path, tiny_checkpoint):
    run = tmp_path / "run"
    command = [x for x in loop_command(run, tiny_checkpoint, generations=1) if x not in ("--train-steps", str(STEPS))]
    assert main([*command, "--sample-reuse", "2", "--batch-size", "4"]) == 0
    _, arrays = read_dataset(run / "gen_0001" / "data")
    trained = int((arrays["game"] % 10 != 0).sum())  # every tenth game is held out, never read
    assert 0 < trained < len(arrays["game"])
    assert steps_of(run / "gen_0001" / "candidate.pt") == math.ceil(2 * trained / 4)


def test_a_spent_budget_stops_the_loop_with_everything_saved_and_the_command_goes_on(tmp_path, tiny_checkpoint, capsys):
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=1)
    assert main([*command, "--budget", "0.002"]) == 0  # 0.12 s: in generation 0 or 1
    assert "loop stopped: the budget of 0.002 minutes is spent, in generation" in capsys.readouterr().err
    state = state_of(run)
    assert (state["generation"], state["phase"]) != (1, "done")
    assert main(command) == 0
    assert (state_of(run)["generation"], state_of(run)["phase"]) == (1, "done")


def test_no_data_set_is_trained_on_before_it_is_complete(tmp_path, tiny_checkpoint, monkeypatch):
    """Each training waits (a while) for the next generation's self-play to
    begin, so that one data set is half written as the window is read."""
    import time

    import polycorn_train.train.training as training
    from polycorn_train.data.dataset import read_manifest

    run, real, seen = tmp_path / "run", training.train, []
    generations = 3

    def checked_train(data_dirs, out, **kwargs):
        g = int(Path(out).parent.name[4:])
        following = run / f"gen_{g + 1:04d}" / "data" / "manifest.json"
        deadline = time.monotonic() + 30
        while g < generations and not following.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        seen.append((g, [(Path(d).parent.name, read_manifest(d)["complete"]) for d in data_dirs]))
        return real(data_dirs, out, **kwargs)

    monkeypatch.setattr(training, "train", checked_train)
    assert main(loop_command(run, tiny_checkpoint, generations=generations)) == 0
    assert sorted({g for g, _ in seen}) == [1, 2, 3]
    for g, window in seen:
        assert window and all(complete for _, complete in window), (g, window)
        assert window[-1][0] == f"gen_{g:04d}"


def test_a_failure_beside_self_play_stops_both_in_one_line_and_the_run_goes_on(
    tmp_path, tiny_checkpoint, capsys, monkeypatch
):
    import polycorn_train.train.training as training
    from polycorn_train.loop.state import LoopError

    run, real = tmp_path / "run", training.train

    def failing_train(data_dirs, out, **kwargs):
        if Path(out).parent.name == "gen_0002":
            raise LoopError("the disk is full")
        return real(data_dirs, out, **kwargs)

    monkeypatch.setattr(training, "train", failing_train)
    command = loop_command(run, tiny_checkpoint, generations=3)
    assert main(command) == 1
    errors = [line for line in capsys.readouterr().err.splitlines() if line.startswith("polycorn: error:")]
    assert errors == ["polycorn: error: the disk is full"]
    state = state_of(run)
    assert (state["phase"], state["generation"]) == ("train", 2)

    monkeypatch.setattr(training, "train", real)
    assert main(command) == 0
    state = state_of(run)
    assert (state["generation"], state["phase"]) == (3, "done") and len(state["decisions"]) == 3
    for g in (1, 2, 3):
        _, arrays = read_dataset(run / f"gen_{g:04d}" / "data")
        assert len(set(arrays["game"].tolist())) == len(set(arrays["game"].tolist()) & set(range(GAMES))) == GAMES


@pytest.mark.parametrize("cores", [1, 2, 3, 4, 15])
@pytest.mark.parametrize("overlap", [True, False])
def test_unasked_workers_and_threads_share_the_cores_the_process_may_use(monkeypatch, cores, overlap):
    from polycorn_train.loop import loop

    monkeypatch.setattr(loop.os, "sched_getaffinity", lambda pid: set(range(cores)), raising=False)
    workers, threads = loop.LoopHost(overlap=overlap).split()
    assert workers >= 1 and threads >= 1
    if overlap:
        assert workers + threads == cores + 1  # each track its cores, one of them in common
    else:
        assert workers == cores and threads == min(4, cores)  # each phase runs alone
    assert loop.LoopHost(workers=5, threads=2, overlap=overlap).split() == (5, 2)


def spawned_children():
    """This process's live children that multiprocessing spawned."""
    import os

    from host_processes import processes_where

    def spawned(pid):
        try:
            return b"spawn_main" in Path(f"/proc/{pid}/cmdline").read_bytes()
        except OSError:
            return False

    children = processes_where(lambda fields: int(fields[1]) == os.getpid() and fields[0] != "Z")
    return [pid for pid in children if spawned(pid)]


@pytest.mark.parametrize("interrupt", [None, "gate@1", "random@2"])
def test_the_gates_and_measures_play_on_workers_started_once_that_end_with_the_loop(
    tmp_path, tiny_checkpoint, monkeypatch, interrupt
):
    from host_processes import wait_for

    from polycorn_train.local.match_pool import KeptMatchWorkers

    starts, start = [], KeptMatchWorkers.start

    def counted_start(self):
        starts.append(not self.processes)
        start(self)

    monkeypatch.setattr(KeptMatchWorkers, "start", counted_start)
    run = tmp_path / "run"
    command = loop_command(run, tiny_checkpoint, generations=2, **{"--threads": 2})  # two match workers
    if interrupt:
        monkeypatch.setenv(INTERRUPT_ENV, interrupt)
        assert main(command) == EXIT_INTERRUPTED
        wait_for(lambda: not spawned_children(), 10, f"workers outlived the loop: {spawned_children()}")
        monkeypatch.delenv(INTERRUPT_ENV)
    assert main(command) == 0
    wait_for(lambda: not spawned_children(), 10, f"workers outlived the loop: {spawned_children()}")
    # The first match of each loop command started them; a match cut by the
    # interrupt stopped them, and the next command started them again.
    assert starts.count(True) == (2 if interrupt else 1) and len(starts) > 2
    state = state_of(run)
    assert (state["generation"], state["phase"]) == (2, "done")
    assert len(state["gate"]) == GATE and len(state["greedy"]) == len(state["random"]) == RANDOM
