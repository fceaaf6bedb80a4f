"""The objects the host hands to the module (evaluation queues, reply pipes,
the result queue) and the workers' result channels to the parent.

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


class ResultSender:
    """A worker's end of its result channel: pickles and writes one message
    per ``put``. The channel has no other writer, so it needs no lock."""

    def __init__(self, writer: Connection):
        self._writer = writer

    def put(self, item) -> None:
        self._writer.send_bytes(pickle.dumps(item, protocol=pickle.HIGHEST_PROTOCOL))

    def close(self) -> None:
        self._writer.close()


class ChannelClosed(Exception):
    """The writer of a result channel has gone; what it wrote last, if it
    died in the middle of a message, is dropped."""


class ResultChannel:
    """The messages of one worker to the parent, on a pipe of their own.

    A worker killed while writing (the out-of-memory killer does not wait for
    the end of a message) leaves only its own pipe with a fragment: the
    parent reads up to the end of the pipe, drops the fragment and closes
    the channel, while every other worker goes on writing to its own."""

    def __init__(self, ctx=None):
        ctx = ctx or spawn_context()
        self.reader, writer = ctx.Pipe(duplex=False)
        self.sender = ResultSender(writer)
        self.closed = False

    def poll(self, timeout: float = 0.0) -> bool:
        return not self.closed and self.reader.poll(timeout)

    def get(self):
        """The next message; blocks until it is whole. Raises ChannelClosed
        once the writer has gone and everything it wrote whole was read."""
        if self.closed:
            raise ChannelClosed
        try:
            data = self.reader.recv_bytes()
        except (EOFError, OSError):  # OSError: "got end of file during message"
            self.close()
            raise ChannelClosed from None
        return pickle.loads(data)

    def drain(self):
        """Every message left, once the writer has ended."""
        while not self.closed:
            try:
                yield self.get()
            except ChannelClosed:
                return

    def close(self) -> None:
        if not self.closed:
            self.closed = True
            self.reader.close()


class ResultSlot:
    """The result queue handed to the module: keeps the one object a game
    puts on it, so that the worker sends it with the game's report, in one
    message."""

    def __init__(self):
        self.item = None

    def put(self, item) -> None:
        self.item = item

    def take(self):
        item, self.item = self.item, None
        return item
