"""Odd configurations and malformed replies, each run in a fresh interpreter so
that a crash would show as a failed case rather than end the test run; and
repeated calls, which must not leak."""

import json
import os

import pytest

RUNNER = """
import json, math, sys
import polycorn_self_play as psp
from fake_host import Host, ResultQueue, NullStdout, make_config, uniform_reply

config = make_config(**json.loads(sys.argv[1]))
dim = config.dim if isinstance(config.dim, int) and config.dim < 100 else 6
REPLIES = {
    "uniform": lambda r: uniform_reply(dim),
    "nan values": lambda r: ([0.0] * dim * dim, [math.nan] * 4),
    "short policy": lambda r: ([0.0] * 3, [0.0] * 4),
    "empty policy": lambda r: ([], [0.0] * 4),
    "no values": lambda r: ([0.0] * dim * dim, []),
    "one value": lambda r: ([0.0] * dim * dim, [0.0]),
    "three values": lambda r: ([0.0] * dim * dim, [0.0] * 3),
    "six values": lambda r: ([0.0] * dim * dim, [0.0] * 6),
    "generator policy": lambda r: ((0.0 for _ in range(dim * dim)), [0.0] * 4),
    "list cleared while read": lambda r: shrinking(),
}

def shrinking():
    policy = [0.0] * dim * dim
    class Clears:
        def __float__(self):
            policy.clear()
            return 0.0
    policy[0] = Clears()
    return (policy, [0.0] * 4)

host = Host(network=REPLIES[sys.argv[2]], keep="last")
sys.stdout = NullStdout()
try:
    outcome = "status %d" % psp.play_training_game(1, config, ResultQueue(), host.queue, host.pipe)
except BaseException as e:
    outcome = "%s: %s" % (type(e).__name__, e.args[0])
sys.stdout = sys.__stdout__
print(outcome)
"""

NO_ROOM = "FatalStop: Invalid board size"
NO_CHILD = "FatalStop: Child should exist for this action"
NO_INDEX = "FatalStop: index out of range"
FEW_VALUES = "FatalStop: The value output has {} entries, too few for player {} to move"

# (configuration changes, reply, outcomes the message may start with)
CASES = {
    "dim 0": (dict(dim=0), "uniform", [NO_ROOM]),
    "dim 3": (dict(dim=3), "uniform", [NO_ROOM]),
    "dim huge": (dict(dim=10**6), "uniform", [NO_ROOM]),
    "dim 2**64-1": (dict(dim=2**64 - 1), "uniform", [NO_ROOM]),
    "dim 4": (dict(dim=4), "uniform", ["status 0"]),
    "c_base 0": (dict(c_base=0.0), "uniform", ["status 0"]),
    "c_base nan": (dict(c_base=float("nan")), "uniform", [NO_CHILD]),
    "c_base negative": (dict(c_base=-1.0), "uniform", [NO_CHILD]),
    "c_init negative": (dict(c_init=-5.0), "uniform", ["status 0"]),
    "alpha infinite": (dict(dirichlet_alpha=float("inf")), "uniform", ["status 0"]),
    "alpha tiny": (dict(dirichlet_alpha=1e-38), "uniform", ["status 0"]),
    "fraction nan": (dict(exploration_fraction=float("nan")), "uniform", [NO_CHILD]),
    "fraction negative": (dict(exploration_fraction=-1.0), "uniform", ["status 0"]),
    "fraction above 1": (dict(exploration_fraction=3.0), "uniform", ["status 0"]),
    "no sims, endless sampling": (dict(sims_per_move=0, sample_moves=2**64 - 1), "uniform", ["status 0"]),
    "many sims": (dict(dim=5, sims_per_move=200), "uniform", ["status 0"]),
    "nan values": (dict(), "nan values", ["status 0", NO_CHILD]),
    "policy shorter than the legal tiles": (dict(), "short policy", [NO_INDEX]),
    "empty policy": (dict(), "empty policy", [NO_INDEX]),
    "no values": (dict(), "no values", [FEW_VALUES.format(0, 0)]),
    "one value": (dict(), "one value", [FEW_VALUES.format(1, 1)]),
    "three values": (dict(), "three values", [FEW_VALUES.format(3, 3)]),
    "six values": (dict(), "six values", ["status 0"]),
    "generator policy": (dict(), "generator policy", ["status 1"]),
    "list cleared while read": (dict(), "list cleared while read", [NO_INDEX]),
}


def run_case(run_python, script, *args):
    return run_python(f"import sys\nsys.argv[1:] = {list(args)!r}\n" + script)


@pytest.mark.parametrize("changes, reply, outcomes", CASES.values(), ids=CASES.keys())
def test_nothing_crashes_or_hangs(changes, reply, outcomes, run_python):
    result = run_case(run_python, RUNNER, json.dumps(changes), reply)
    assert result.returncode == 0, result.stderr
    outcome = result.stdout.strip()
    assert any(outcome.startswith(o) for o in outcomes), outcome
    # A fatal stop leaves exactly one diagnostic line.
    assert result.stderr.count("\n") == (1 if outcome.startswith("FatalStop") else 0), result.stderr


@pytest.mark.skipif(
    bool(os.environ.get("POLYCORN_SANITIZED")),
    reason="the address sanitizer keeps freed memory in quarantine, so the resident size grows by design",
)
def test_repeated_calls_do_not_grow_memory(run_python):
    result = run_python(
        """
        import gc, os, sys
        import polycorn_self_play as psp
        from fake_host import Host, ResultQueue, NullStdout, make_config, uniform_reply

        def rss_kb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

        def games(n):
            for i in range(n):
                host = Host(reply=uniform_reply(6), keep="last")
                psp.play_training_game(i, make_config(sims_per_move=8), ResultQueue(), host.queue, host.pipe)
                host = Host(reply=uniform_reply(6), keep="last")
                psp.play_test_against_random(i, make_config(), ResultQueue(), host.queue, host.pipe)
                try:
                    psp.play_training_game(i, make_config(rep=3), None, host.queue, host.pipe)
                except BaseException:
                    pass
            gc.collect()

        sys.stdout = NullStdout()
        games(20)
        objects, rss = len(gc.get_objects()), rss_kb()
        games(100)
        sys.stdout = sys.__stdout__
        print(len(gc.get_objects()) - objects, rss_kb() - rss)
        """,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    objects, rss_kb = map(int, result.stdout.split())
    assert objects <= 0 and rss_kb < 2048, (objects, rss_kb)


def test_without_sys_stdout_the_boards_go_to_the_process_output(run_python):
    result = run_python(
        """
        import sys
        import polycorn_self_play as psp
        from fake_host import Host, ResultQueue, make_config, ranked_reply

        host = Host(reply=ranked_reply(5))
        results = ResultQueue()
        sys.stdout = None
        status = psp.play_training_game(1, make_config(dim=5, sims_per_move=1), results, host.queue, host.pipe)
        sys.stdout = sys.__stdout__
        print("status", status, len(results.items[0][1][0]))
        """
    )
    assert result.returncode == 0, result.stderr
    *pictures, summary = result.stdout.split("\n\n")
    status, tiles = summary.split()[1:]
    assert status == "0" and len(pictures) == int(tiles)
    assert all(len(p.splitlines()) == 5 for p in pictures)
