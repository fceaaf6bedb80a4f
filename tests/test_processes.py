"""Self-play in worker processes on real multiprocessing queues and pipes,
answered by a parent that routes each reply by the worker id in the request."""

import multiprocessing
import queue
import time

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
