"""The objects the host hands to the module: evaluation queues, reply pipes,
and the result queue.

Requests travel as raw bytes, not pickles. The module calls
``put((id, planes))`` with the position as nested lists of booleans; the
queue packs the booleans into one byte each, prefixes the worker id, and
writes that message to a pipe shared by all workers. The server reads the
bytes straight into an array without building a Python object per entry.

Replies travel the other way as the float32 bytes of the policy logits
followed by the four value logits; the worker's pipe turns them back into two
plain lists of floats, which the module reads fastest.

Nothing here imports numpy or torch: the workers need only the standard
library and the module.
"""

from __future__ import annotations

import array
import multiprocessing as mp
import pickle
import select
import struct
from multiprocessing.connection import Connection

from .config import VALUE_OUTPUTS

_ID = struct.Struct("<i")
ID_BYTES = _ID.size
# Connection.send_bytes writes its 4-byte length header and the message in
# one write() while the message stays under 16 KiB.
_HEADER = 4
ATOMIC_WRITE = select.PIPE_BUF


def spawn_context():
    # Workers must not inherit the parent's threads or torch state, and they
    # start faster without importing torch at all.
    return mp.get_context("spawn")


class RequestSender:
    """The workers' side of the evaluation queue: what the module's ``put``
    reaches. Passed to spawned processes like the multiprocessing objects it
    is made of."""

    def __init__(self, writer: Connection, lock):
        self._writer = writer
        self._lock = lock

    def put(self, request) -> None:
        worker_id, planes = request
        # One byte per boolean in the nesting order of the encoding, which is
        # the C order of the array the server rebuilds.
        message = _ID.pack(worker_id) + b"".join([bytes(row) for block in planes for row in block])
        if len(message) + _HEADER <= ATOMIC_WRITE:
            # One write of at most PIPE_BUF bytes is never interleaved with
            # another writer's, so boards up to 28 x 28 need no lock (which
            # would make the workers queue up for it after every batch).
            self._writer.send_bytes(message)
        else:
            with self._lock:
                self._writer.send_bytes(message)

    def close(self) -> None:
        self._writer.close()


class RequestQueue:
    """One evaluation queue: many writers (``sender``, handed to every
    worker), one reader (``reader``, the inference server's)."""

    def __init__(self, ctx=None):
        ctx = ctx or spawn_context()
        self.reader, writer = ctx.Pipe(duplex=False)
        self.sender = RequestSender(writer, ctx.Lock())


def split_request(message: bytes) -> tuple[int, bytes]:
    """(worker id, packed planes) of a request message read from the queue."""
    return _ID.unpack_from(message)[0], message[ID_BYTES:]


class MalformedReply(Exception):
    """The bytes on a worker's pipe are not a reply of the expected size."""


class ReplyPipe:
    """The worker's end of its reply pipe: ``recv`` returns
    ``(policy_logits, value_logits)`` as lists of floats."""

    def __init__(self, conn: Connection, policy_size: int):
        self._conn = conn
        self.policy_size = policy_size
        self._expected = 4 * (policy_size + VALUE_OUTPUTS)

    def recv(self):
        raw = self._conn.recv_bytes()
        if len(raw) != self._expected:
            raise MalformedReply(
                f"reply of {len(raw)} bytes, expected {self._expected} "
                f"({self.policy_size} policy and {VALUE_OUTPUTS} value logits as float32)"
            )
        floats = array.array("f", raw).tolist()
        return floats[: self.policy_size], floats[self.policy_size :]


def encode_reply(policy_row, value_row) -> bytes:
    """Reply bytes from one row of float32 policy logits and one of value
    logits (numpy arrays, or anything with ``tobytes``)."""
    return policy_row.tobytes() + value_row.tobytes()


class MessageSender:
    """The workers' side of the result queue: pickles and writes one message
    per ``put``."""

    def __init__(self, writer: Connection, lock):
        self._writer = writer
        self._lock = lock

    def put(self, item) -> None:
        data = pickle.dumps(item, protocol=pickle.HIGHEST_PROTOCOL)
        with self._lock:
            self._writer.send_bytes(data)

    def close(self) -> None:
        self._writer.close()


class MessageQueue:
    """The queue from the workers to the parent, built on one pipe and a lock
    like the evaluation queue, so that the parent can wait on ``reader``
    together with the workers' sentinels."""

    def __init__(self, ctx=None):
        ctx = ctx or spawn_context()
        self.reader, writer = ctx.Pipe(duplex=False)
        self.sender = MessageSender(writer, ctx.Lock())

    def poll(self, timeout: float = 0.0) -> bool:
        return self.reader.poll(timeout)

    def get(self):
        return pickle.loads(self.reader.recv_bytes())


class TaggedQueue:
    """What the module puts on it arrives on ``queue`` as ``(tag, item)``, so
    the module's results and the workers' own reports share one queue."""

    def __init__(self, queue, tag: str):
        self._queue = queue
        self._tag = tag

    def put(self, item) -> None:
        self._queue.put((self._tag, item))
