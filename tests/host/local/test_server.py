import time
from multiprocessing.connection import wait

import numpy as np
import pytest
import torch

from polycorn_train.common.channels import (
    MalformedReply,
    ReplyPipe,
    RequestQueue,
    encode_reply,
    spawn_context,
    split_request,
)
from polycorn_train.local.server import ServerSettings, dim_of
from polycorn_train.local.server_handle import InferenceServer
from polycorn_train.net.network import load_network


def position(dim, rep, seed):
    rng = np.random.default_rng(seed)
    planes = rng.random((5, dim, dim)) < 0.3
    return planes if rep == 1 else planes.transpose(1, 2, 0)


# A 30 x 30 request is larger than one atomic pipe write and takes the lock.
@pytest.mark.parametrize("rep, dim", [(1, 7), (2, 7), (1, 20), (2, 10), (1, 30)])
def test_request_packs_the_nested_lists_in_their_nesting_order(rep, dim):
    queue = RequestQueue()
    planes = position(dim, rep, seed=dim)
    queue.sender.put((-5, planes.tolist()))
    worker_id, packed = split_request(queue.reader.recv_bytes())
    assert worker_id == -5
    assert packed == planes.astype(np.uint8).tobytes()


def test_reply_pipe_returns_lists_and_refuses_a_reply_of_the_wrong_size():
    receiver, sender = spawn_context().Pipe(duplex=False)
    pipe = ReplyPipe(receiver, policy_size=9)
    policy = np.arange(9, dtype=np.float32) / 8
    value = np.array([0.5, -1.0, 2.0, 0.25], dtype=np.float32)
    sender.send_bytes(encode_reply(policy, value))
    got_policy, got_value = pipe.recv()
    assert type(got_policy) is list and got_policy == policy.tolist()
    assert got_value == value.tolist()
    for wrong in (b"", encode_reply(policy[:8], value)):
        sender.send_bytes(wrong)
        with pytest.raises(MalformedReply):
            pipe.recv()


@pytest.mark.parametrize("size, dim", [(5 * 49, 7), (2000, 20), (0, None), (5 * 49 + 5, None), (49, None)])
def test_board_side_from_request_size(size, dim):
    assert dim_of(size) == dim


class Rig:
    """A real server process serving hand-made requests of fake workers."""

    def __init__(self, models, rep=1, workers=3, **settings):
        ctx = spawn_context()
        self.queues = [RequestQueue(ctx) for _ in models]
        pipes = [ctx.Pipe(duplex=False) for _ in range(workers)]
        self.pipes = [receiver for receiver, _ in pipes]
        senders = {i: sender for i, (_, sender) in enumerate(pipes)}
        self.server = InferenceServer(
            ServerSettings(models=tuple(models), rep=rep, threads=1, **settings),
            [q.reader for q in self.queues],
            senders,
        )
        self.server.start()
        for sender in senders.values():
            sender.close()

    def ask(self, queue, worker_id, planes):
        self.queues[queue].sender.put((worker_id, planes.tolist()))

    def replies(self, count, timeout=20):
        got = {}
        deadline = time.monotonic() + timeout
        while len(got) < count:
            ready = wait(self.pipes, deadline - time.monotonic())
            assert ready, "the server did not answer"
            for conn in ready:
                got[self.pipes.index(conn)] = conn.recv_bytes()
        return got

    def stop(self):
        return self.server.stop()


def expected_reply(net, planes):
    with torch.inference_mode():
        policy, value = net(torch.from_numpy(planes.astype(np.uint8))[None])
    return policy[0].numpy(), value[0].numpy()


def decode(raw, dim):
    floats = np.frombuffer(raw, dtype=np.float32)
    assert len(floats) == dim * dim + 4
    return floats[:-4], floats[-4:]


@pytest.mark.parametrize("rep", [1, 2])
def test_a_full_batch_is_one_forward_pass_and_each_worker_gets_its_own_reply(tiny_checkpoint, rep):
    dim = 8
    rig = Rig([tiny_checkpoint], rep=rep, workers=3, batch_size=3, max_wait=30.0)
    try:
        asked = {worker: position(dim, rep, seed=worker) for worker in (2, 0, 1)}
        for worker, planes in asked.items():
            rig.ask(0, worker, planes)
        replies = rig.replies(3)
    finally:
        stats = rig.stop()
    net = load_network(tiny_checkpoint, rep).eval()
    for worker, planes in asked.items():
        policy, value = decode(replies[worker], dim)
        want_policy, want_value = expected_reply(net, planes)
        np.testing.assert_allclose(policy, want_policy, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(value, want_value, rtol=1e-5, atol=1e-6)
    # The long wait was never needed: the batch was full.
    assert stats.batches == 1 and stats.batch_sizes == {3: 1} and stats.evaluations == 3


def test_a_partial_batch_goes_after_the_wait(tiny_checkpoint):
    rig = Rig([tiny_checkpoint], workers=3, batch_size=3, max_wait=0.05)
    try:
        rig.ask(0, 1, position(7, 1, seed=1))
        assert set(rig.replies(1)) == {1}
        # Timing the network alone happens between batches; serving goes on.
        assert rig.server.time_forward(7, 3, 0.05) > 0
        rig.ask(0, 0, position(7, 1, seed=2))
        rig.ask(0, 2, position(7, 1, seed=3))
        assert set(rig.replies(2)) == {0, 2}
    finally:
        stats = rig.stop()
    assert stats.evaluations == 3 and stats.batch_sizes.get(1) >= 1


def test_two_queues_are_served_by_their_own_networks(tiny_checkpoint):
    dim = 7
    rig = Rig([tiny_checkpoint, None], workers=2, batch_size=2, max_wait=30.0)
    planes = position(dim, 1, seed=4)
    try:
        rig.ask(0, 0, planes)
        rig.ask(1, 1, planes)
        replies = rig.replies(2)
    finally:
        rig.stop()
    for worker, model in ((0, tiny_checkpoint), (1, None)):
        policy, value = decode(replies[worker], dim)
        want_policy, want_value = expected_reply(load_network(model).eval(), planes)
        np.testing.assert_allclose(policy, want_policy, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(value, want_value, rtol=1e-5, atol=1e-6)


def test_a_request_of_the_wrong_size_gets_an_empty_reply_and_the_server_goes_on(tiny_checkpoint):
    rig = Rig([tiny_checkpoint], workers=2, batch_size=2, max_wait=30.0)
    try:
        rig.ask(0, 0, np.zeros((5, 7, 6), dtype=bool))
        rig.ask(0, 1, position(7, 1, seed=5))
        replies = rig.replies(2)
        assert replies[0] == b""
        decode(replies[1], 7)
    finally:
        stats = rig.stop()
    assert stats.bad_requests == 1 and stats.evaluations == 1


def test_a_server_that_cannot_load_its_network_says_why(tmp_path):
    from polycorn_train.local.server_handle import ServerStartError

    missing = str(tmp_path / "missing.pt")
    with pytest.raises(ServerStartError, match=r"missing\.pt"):
        Rig([missing], workers=1)
