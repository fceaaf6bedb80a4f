"""Self-play in worker processes on real multiprocessing queues and pipes,
answered by a parent that routes each reply by the worker id in the request."""

import multiprocessing
import queue
import time

import pytest
from fake_host import ranked_reply, training_worker, uniform_reply


def test_workers_on_real_queues_and_pipes():
    context = multiprocessing.get_context("spawn")
    requests, results = context.Queue(), context.Queue()
    dim = 5
    # Each worker gets replies of its own kind, so a misrouted reply shows in its record.
    replies = {3: ranked_reply(dim), 8: uniform_reply(dim)}
    pipes = {wid: context.Pipe() for wid in replies}
    workers = [
        context.Process(
            target=training_worker, args=(wid, dict(dim=dim, sims_per_move=3), results, requests, pipes[wid][1])
        )
        for wid in replies
    ]
    for w in workers:
        w.start()
    records, statuses, asked = {}, {}, {wid: 0 for wid in replies}
    deadline = time.monotonic() + 60
    try:
        while len(statuses) < len(workers):
            assert time.monotonic() < deadline, "the workers did not finish"
            try:
                wid, planes = requests.get(timeout=0.05)
                asked[wid] += 1
                pipes[wid][0].send(replies[wid])
            except queue.Empty:
                pass
            while True:
                try:
                    item = results.get_nowait()
                except queue.Empty:
                    break
                if item[0] == "status":
                    statuses[item[1]] = item[2]
                else:
                    records[item[0]] = item[1]
            assert all(w.is_alive() or w.exitcode == 0 for w in workers)
    finally:
        for w in workers:
            w.join(timeout=30)
            if w.is_alive():
                w.kill()
    assert statuses == {3: 0, 8: 0} and [w.exitcode for w in workers] == [0, 0]
    assert set(records) == {3, 8} and all(asked.values())
    history, policies, payoff = records[3]
    assert all(len(p) == 1 for p in policies) and len(history) == asked[3]
    assert any(len(p) > 1 for p in records[8][1])


FATAL_STOP_FROM_A_WORKER = """
import concurrent.futures, multiprocessing, sys
from fake_host import Host, fatal_stop_worker, make_config

def main():
    if sys.argv[1] == "imported":
        import polycorn_self_play
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn) as pool:
        try:
            pool.submit(fatal_stop_worker).result()
        except BaseException as e:
            remote = e
    import polycorn_self_play
    try:
        polycorn_self_play.play_training_game(1, make_config(rep=3), None, Host(reply=None).queue, None)
    except BaseException as e:
        local = e
    print(type(remote) is type(local), type(remote).__module__, type(remote).__qualname__, remote.args)

if __name__ == "__main__":
    main()
"""


@pytest.mark.parametrize("parent", ["imported", "not imported"])
def test_a_fatal_stop_in_a_worker_reaches_the_parent(parent, run_python):
    # The parent rebuilds the very type, loading the module when it has not yet.
    result = run_python(f"import sys\nsys.argv[1:] = [{parent!r}]\n" + FATAL_STOP_FROM_A_WORKER)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True polycorn_self_play FatalStop ('Invalid representation type',)\n"
