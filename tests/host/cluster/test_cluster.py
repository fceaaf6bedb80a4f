"""Self-play and evaluation on a Ray cluster of two nodes on this machine,
started and stopped by the tests themselves, every service on the loopback
address."""

import json
import os
import signal
import socket
import threading
import time
from collections import Counter
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

ray = pytest.importorskip("ray", reason="Ray is not installed (the ray extra)")

from polycorn_train.cluster import driver as cluster_module  # noqa: E402
from polycorn_train.cluster.actor import MATCHES  # noqa: E402
from polycorn_train.cluster.driver import ClusterError, ClusterPlayers  # noqa: E402
from polycorn_train.cluster.runs import play_matches_cluster, run_eval_cluster, run_selfplay_cluster  # noqa: E402
from polycorn_train.data.dataset import read_dataset  # noqa: E402
from polycorn_train.local.selfplay import run_selfplay  # noqa: E402
from polycorn_train.local.session import HostSettings  # noqa: E402
from polycorn_train.local.workers import SELFPLAY  # noqa: E402
from polycorn_train.net.network import default_network  # noqa: E402
from polycorn_train.play.matches import MatchPlan  # noqa: E402

LOOPBACK = {"node_ip_address": "127.0.0.1", "num_cpus": 1}
HOST = HostSettings(threads=1)
# The cluster fixture and the grouping of these tests: conftest.py.


def test_selfplay_over_both_nodes_writes_what_a_local_run_writes(
    cluster, tmp_path, tiny_checkpoint, small_config, assert_replays
):
    records, games = [], []
    outcome = run_selfplay_cluster(
        cluster.address,
        small_config,
        games=6,
        out=tmp_path / "cluster",
        model=tiny_checkpoint,
        host=HOST,
        games_per_shard=4,
        progress=False,
        on_record=lambda *record: records.append(record),
        network_version=3,
        on_game=games.append,
    )
    assert outcome.run.ok and outcome.run.games == 6 and outcome.run.evaluations > 0
    assert sorted(g.number for g in games) == list(range(6))
    assert len({g.node for g in games}) == 2
    manifest, arrays = read_dataset(tmp_path / "cluster")
    assert {g.version for g in games} == {3} and set(arrays["network"]) == {3}
    assert manifest["complete"] and manifest["games"] == 6
    assert [s["games"] for s in manifest["shards"]] == [4, 2]
    # Games arrive in any order; each record (seen just before its game) is stored under that game's number.
    for game, (history, policies, payoff) in zip(games, records, strict=True):
        rows = arrays["game"] == game.number
        assert_replays({k: v[rows] for k, v in arrays.items()}, history, policies, payoff, small_config.dim, 1)
    np.testing.assert_allclose(arrays["policy"].sum(axis=1), 1.0, rtol=1e-5)

    local = run_selfplay(
        small_config,
        games=1,
        out=tmp_path / "local",
        model=tiny_checkpoint,
        host=HostSettings(workers=2, threads=1),
        progress=False,
    )
    assert local.run.ok
    local_manifest, local_arrays = read_dataset(tmp_path / "local")
    assert set(local_arrays["network"]) == {0}
    assert manifest.keys() == local_manifest.keys()
    assert manifest["settings"] == local_manifest["settings"]  # two workers in both
    assert {k: (v.dtype, v.shape[1:]) for k, v in arrays.items()} == {
        k: (v.dtype, v.shape[1:]) for k, v in local_arrays.items()
    }


def test_a_node_removed_mid_run_still_gives_every_game_exactly_once(cluster, tmp_path, tiny_checkpoint, small_config):
    doomed = cluster.add_node(**LOOPBACK)
    doomed_id = doomed.node_id
    games = []

    def on_game(game):
        games.append(game)
        if game.node == doomed_id and doomed in cluster.list_all_nodes():
            cluster.remove_node(doomed)

    outcome = run_selfplay_cluster(
        cluster.address,
        small_config,
        games=9,
        out=tmp_path,
        model=tiny_checkpoint,
        # Per game, one round trip per position: slow enough that the node
        # is removed while its range still has games to play (the engine
        # finishes a range of small games at once).
        host=replace(HOST, per_game=True),
        progress=False,
        on_game=on_game,
    )
    assert doomed not in cluster.list_all_nodes()
    assert sorted(g.number for g in games) == list(range(9))
    manifest, arrays = read_dataset(tmp_path)
    assert manifest["complete"] and manifest["games"] == 9 and outcome.run.ok
    assert sorted(np.unique(arrays["game"])) == list(range(9))
    assert [line for line in manifest["recoveries"] if doomed_id[:12] in line]
    assert manifest["replayed_games"] == 3 - sum(g.node == doomed_id for g in games)


def test_a_run_whose_driver_stopped_is_finished_by_resume(cluster, tmp_path, tiny_checkpoint, small_config):
    seen = []

    def stop_after_two(game):  # as a Ctrl-C would, once two games are written
        seen.append(game.number)
        if len(seen) == 2:
            raise KeyboardInterrupt

    common = dict(out=tmp_path, model=tiny_checkpoint, host=HOST, games_per_shard=1, progress=False)
    first = run_selfplay_cluster(cluster.address, small_config, 6, on_game=stop_after_two, **common)
    stopped = read_dataset(tmp_path)[0]
    assert first.run.interrupted and not stopped["complete"]
    assert stopped["lost_games"] == first.run.lost > 0  # the games in flight when it stopped
    rest = []
    run_selfplay_cluster(cluster.address, small_config, 6, resume=True, on_game=rest.append, **common)
    manifest, arrays = read_dataset(tmp_path)
    assert manifest["complete"] and manifest["games"] == 6
    assert sorted(np.unique(arrays["game"])) == list(range(6))
    assert len(rest) == 6 - first.dataset_games


def test_new_weights_reach_every_actor_before_its_next_games(cluster, small_config):
    players = ClusterPlayers(ray, SELFPLAY, small_config, HOST)
    try:
        played = {}
        for generation, numbers in enumerate((range(0, 4), range(4, 8))):
            version = players.load([default_network(small_config.rep)])
            assert version == generation + 1
            games = []
            players.play(numbers, games.append)
            played[version] = games
        for version, games in played.items():
            assert {g.version for g in games} == {version}
            assert len({g.node for g in games}) == 2
    finally:
        players.close()


@pytest.mark.parametrize("random_opponents", [True, False], ids=["random", "baseline"])
def test_eval_over_both_nodes_gives_one_payoff_per_game(cluster, tiny_checkpoint, small_config, random_opponents):
    outcome = run_eval_cluster(
        cluster.address,
        tiny_checkpoint,
        4,
        baseline=None if random_opponents else tiny_checkpoint,
        random_opponents=random_opponents,
        config=small_config,
        host=HOST,
        progress=False,
    )
    assert outcome.run.ok and outcome.run.games == 4 and len(outcome.payoffs) == 4
    assert all(0.0 <= p <= 1.0 for p in outcome.payoffs)
    # The nodes' engine workers play the run's board, the candidate in every seat in turn.
    assert outcome.dim == small_config.dim
    assert sorted(outcome.seats) == ([0] * 4 if random_opponents else [0, 1, 2, 3])


def test_a_cluster_with_no_free_cpu_is_refused_in_one_line(cluster, small_config):
    @ray.remote(num_cpus=1)
    class Holder:
        def ready(self):
            return True

    holders = [Holder.remote() for _ in range(2)]
    try:
        ray.get([h.ready.remote() for h in holders], timeout=60)
        with pytest.raises(ClusterError, match="no free CPU"):
            run_eval_cluster(cluster.address, None, 1, random_opponents=True, config=small_config, progress=False)
    finally:
        for holder in holders:
            ray.kill(holder)
        deadline = time.monotonic() + 30
        while ray.available_resources().get("CPU", 0) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)  # the next tests need both CPUs free again


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def not_a_cluster():
    """A port that accepts connections and answers in another protocol."""
    server = socket.create_server(("127.0.0.1", 0))

    def answer():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")

    threading.Thread(target=answer, daemon=True).start()
    try:
        yield f"127.0.0.1:{server.getsockname()[1]}"
    finally:
        server.close()


@pytest.mark.parametrize(
    "where, message", [("closed", "no Ray cluster answers at"), ("other", "something else listens")]
)
def test_an_address_without_a_cluster_gives_one_line(refused, tmp_path, not_a_cluster, where, message):
    address = f"127.0.0.1:{_free_port()}" if where == "closed" else not_a_cluster
    code, line = refused(["selfplay", "--ray", address, "--games", "1", "--out", tmp_path / "data", "--no-progress"])
    assert code == 1 and message in line and address in line
    assert not (tmp_path / "data").exists()


def test_the_command_plays_on_the_cluster_and_says_so_in_its_summary(cluster, tmp_path, tiny_checkpoint, capsys):
    from polycorn_train.cli.commands import main

    argv = ["selfplay", "--ray", cluster.address, "--games", "2", "--dim", "7", "--sims", "3"]
    code = main([*argv, "--model", tiny_checkpoint, "--out", str(tmp_path), "--threads", "1", "--no-progress"])
    out = capsys.readouterr().out.splitlines()
    assert code == 0 and out[-1].startswith("selfplay finished 2 games (0 abandoned)")
    assert read_dataset(tmp_path)[0]["settings"]["workers"] == 2


@pytest.mark.parametrize(
    "plan",
    [MatchPlan.rotating(8), MatchPlan.against_random(6), MatchPlan.rotating(8, opponent="greedy")],
    ids=["gate", "random", "greedy"],
)
def test_matches_spread_over_both_nodes_keep_every_seat_once(cluster, small_config, plan):
    between_networks = plan.seats[0] is not None and plan.opponent is None
    networks = [default_network(small_config.rep) for _ in range(2 if between_networks else 1)]
    results = []
    account = play_matches_cluster(
        cluster.address, small_config, networks, plan, results.extend, opening_tiles=4, search=True, host=HOST
    )
    assert Counter(seat for seat, _, _ in results) == Counter(plan.seats)
    assert all(0.0 <= payoff <= 1.0 for _, payoff, _ in results)
    assert len(account.games_by_node) == 2 and account.evaluations > 0


def test_games_of_an_actor_killed_in_a_gate_are_played_elsewhere_in_their_seats(cluster, small_config, monkeypatch):
    players = ClusterPlayers(ray, MATCHES, small_config, HOST, options={"search": True})
    killed = []
    hand_out = ClusterPlayers._hand_out

    def hand_out_then_kill_the_first(self, outstanding):
        hand_out(self, outstanding)
        if not killed:  # before it can play any game of its range
            killed.append(self.actors[0].range)
            ray.kill(self.actors[0].handle)

    monkeypatch.setattr(ClusterPlayers, "_hand_out", hand_out_then_kill_the_first)
    plan = MatchPlan((0, 1, 2, 3, 3, 2, 1, 0))  # no repeat: a range given the wrong seats shows
    games = []
    try:
        players.load([default_network(small_config.rep) for _ in range(2)])
        account = players.play(range(8), games.append, seats=plan.seats)
    finally:
        players.close()
    games.sort(key=lambda g: g.number)
    assert [g.number for g in games] == list(range(8))
    assert tuple(g.result[0] for g in games) == plan.seats  # replayed games keep their seats
    assert account.replayed == killed[0][1] > 0 and len(account.recoveries) == 1


def test_the_loop_plays_self_play_gate_and_matches_on_the_cluster(cluster, tmp_path, tiny_checkpoint):
    from polycorn_train.cli.commands import main

    run = tmp_path / "run"
    options = {
        "--run": run,
        "--generations": 1,
        "--games-per-generation": 4,
        "--dim": 6,
        "--sims": 2,
        "--train-steps": 5,
        "--batch-size": 16,
        "--gate-games": 4,
        "--random-games": 2,
        "--threads": 1,
        "--init": tiny_checkpoint,
        "--ray": cluster.address,
    }
    assert main(["loop", *(str(x) for item in options.items() for x in item), "--no-progress"]) == 0
    (data,) = run.glob("*/data")
    manifest = read_dataset(data)[0]
    assert manifest["complete"] and manifest["games"] == 4
    assert manifest["settings"]["workers"] == 2  # one per node, not the loop's --workers
    state = json.loads((run / "loop.json").read_text())
    assert len(state["gate"]) == 4 and sorted(seat for seat, _ in state["gate"]) == [0, 1, 2, 3]
    assert len(state["random"]) == len(state["greedy"]) == 2
    assert sorted(seat for seat, _ in state["greedy"]) == [0, 1]
    assert set(read_dataset(data)[1]["network"]) == {0}  # played by the network the loop began with


def test_a_port_of_ray_that_is_not_the_control_service_gives_one_line(cluster, refused, tmp_path):
    node = next(n for n in ray.nodes() if n["Alive"])
    address = f"127.0.0.1:{node['NodeManagerPort']}"  # a node's own gRPC service
    code, line = refused(["selfplay", "--ray", address, "--games", "1", "--out", tmp_path / "data", "--no-progress"])
    assert code == 1 and "not the cluster's control service" in line and address in line
    assert not (tmp_path / "data").exists()


def test_nodes_that_lack_a_module_are_named_in_one_line(cluster, refused, tmp_path, monkeypatch):
    # A module only this process can import stands for the project missing
    # on the nodes: the actor's class cannot be loaded there.
    (tmp_path / "only_on_the_driver.py").write_text(
        "class Player:\n    def __init__(self, *args):\n        pass\n\n    def node(self):\n        return 0\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    from only_on_the_driver import Player

    monkeypatch.setattr(cluster_module, "GamePlayer", Player)
    code, line = refused(
        ["eval", "--ray", cluster.address, "--model", "default", "--random", "--games", "1", "--no-progress"]
    )
    assert code == 1 and "lacks the module 'only_on_the_driver'" in line and "within" not in line


def _descendants(pid: int) -> list:
    """This machine's processes below ``pid``, with their command lines."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append((int(entry.name), command))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def _actor_workers() -> list:
    """The worker processes of this test's GamePlayer actors."""
    actors = [pid for pid, command in _descendants(os.getpid()) if command.startswith("ray::GamePlayer")]
    return [pid for actor in actors for pid, command in _descendants(actor) if "spawn_main" in command]


def test_a_worker_killed_on_a_node_costs_its_games_not_the_run(cluster, tmp_path, tiny_checkpoint, small_config):
    killed = []

    def kill_the_first_worker():
        deadline = time.monotonic() + 60
        while not killed and time.monotonic() < deadline:
            workers = _actor_workers()
            if workers:
                os.kill(workers[0], signal.SIGKILL)
                killed.append(workers[0])
            time.sleep(0.05)

    killer = threading.Thread(target=kill_the_first_worker, daemon=True)
    killer.start()
    # Enough games that the workers still play when the killer, polling on
    # a loaded machine, first sees them.
    games = 32
    outcome = run_selfplay_cluster(
        cluster.address, small_config, games=games, out=tmp_path, model=tiny_checkpoint, host=HOST, progress=False
    )
    killer.join()
    assert killed and outcome.run.ok
    manifest, arrays = read_dataset(tmp_path)
    assert manifest["complete"] and sorted(np.unique(arrays["game"])) == list(range(games))
    assert any("killed by signal 9" in line for line in manifest["recoveries"]) and manifest["replayed_games"] > 0


def test_the_actors_checkpoint_folders_are_gone_after_a_run(cluster, small_config, tmp_path):
    players = ClusterPlayers(ray, SELFPLAY, small_config, HOST)
    folders = ray.get([a.handle.__ray_call__.remote(lambda self: self.dir) for a in players.actors])
    killed = players.actors[0]
    players.load([default_network(small_config.rep)])
    assert all(os.path.isdir(folder) for folder in folders)
    ray.kill(killed.handle)  # as a dead actor's: no chance to clean up after itself
    players.play(range(4), lambda game: None)
    players.close()
    assert not any(os.path.exists(folder) for folder in folders)


def test_eval_against_reference_players_on_the_cluster(cluster, capsys):
    from polycorn_train.cli.commands import main

    argv = ["eval", "--model", "default", "--opponents", "greedy", "--games", "8", "--dim", "6", "--sims", "2"]
    assert main([*argv, "--threads", "1", "--ray", cluster.address, "--no-progress"]) == 0
    head, mean, by_seat = capsys.readouterr().out.strip().splitlines()
    assert "against three greedy players on 6 x 6" in head and "8 of 8 games" in mean
    assert by_seat.count("(2)") == 4


def test_a_cluster_resume_plays_exactly_the_game_numbers_missing(cluster, tmp_path, tiny_checkpoint, small_config):
    """A driver killed after games 4, 1 and 5 were written (games arrive out
    of number order): the resume plays 0, 2 and 3, the very games a whole
    seeded run plays under those numbers."""
    from host.local.test_resume import keep_only

    whole, resumed = tmp_path / "whole", tmp_path / "resumed"
    common = dict(model=tiny_checkpoint, host=replace(HOST, seed=7, parallel=2), progress=False)
    assert run_selfplay_cluster(cluster.address, small_config, 6, whole, **common).run.ok
    keep_only(whole, resumed, [4, 1, 5])
    rest = []
    outcome = run_selfplay_cluster(
        cluster.address, small_config, 6, resumed, resume=True, on_game=rest.append, **common
    )
    assert outcome.run.ok and sorted(g.number for g in rest) == [0, 2, 3]
    (manifest, arrays), (_, expected) = read_dataset(resumed), read_dataset(whole)
    assert manifest["complete"] and manifest["games"] == 6
    games = arrays["game"]
    assert sorted(np.unique(games)) == list(range(6))
    for g in range(6):
        for name in ("planes", "policy", "value", "tile"):
            assert np.array_equal(arrays[name][games == g], expected[name][expected["game"] == g]), (g, name)
