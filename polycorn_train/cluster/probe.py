"""Whether a Ray cluster's control service answers at an address, found in
a few seconds with one plain socket: Ray's own client would retry a wrong
port for many seconds, logging each attempt.

Every port of a Ray node speaks gRPC, so an answer in HTTP/2 is not
enough: the probe calls one harmless method of the control service (the
cluster's id). The control service answers with a reply, or refuses the
call (it may want a token); every other gRPC service of Ray answers that it
has no such method (status UNIMPLEMENTED).
"""

from __future__ import annotations

import re
import socket
import struct
import time

_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
_DATA, _HEADERS, _RST_STREAM, _SETTINGS, _GOAWAY = 0, 1, 3, 4, 7
_END_STREAM, _ACK, _END_HEADERS = 0x1, 0x1, 0x4
_STREAM = 1
_METHOD = "/ray.rpc.NodeInfoGcsService/GetClusterId"
_UNIMPLEMENTED = b"12"
# The status of a reply, as gRPC servers write it: a literal header field
# (new name, not Huffman-coded), its value one to three digits.
_STATUS = re.compile(rb"\x0bgrpc-status([\x01-\x03])")

# What ``probe`` found at an address.
CONTROL = "control"  # the control service of a cluster
OTHER_RAY = "other gRPC"  # a gRPC service, not the control service
NOT_GRPC = "not gRPC"  # something that does not speak HTTP/2


def _frame(kind: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes((kind, flags)) + struct.pack(">I", stream) + payload


def _literal(name: str, value: str) -> bytes:
    """A header field as an HPACK literal without indexing (names and
    values short enough for one length byte)."""
    name_bytes, value_bytes = name.encode(), value.encode()
    return b"\x00" + bytes((len(name_bytes),)) + name_bytes + bytes((len(value_bytes),)) + value_bytes


def _request(authority: str) -> bytes:
    headers = b"".join(
        (
            b"\x83",  # :method POST (static table)
            b"\x86",  # :scheme http (static table)
            _literal(":path", _METHOD),
            _literal(":authority", authority),
            _literal("content-type", "application/grpc"),
            _literal("te", "trailers"),
        )
    )
    message = b"\x00" + struct.pack(">I", 0)  # an empty request, uncompressed
    return (
        _PREFACE
        + _frame(_SETTINGS, 0, 0)
        + _frame(_HEADERS, _END_HEADERS, _STREAM, headers)
        + _frame(_DATA, _END_STREAM, _STREAM, message)
    )


class _Reader:
    def __init__(self, conn: socket.socket, deadline: float):
        self.conn = conn
        self.deadline = deadline
        self.buffer = b""

    def take(self, size: int) -> bytes | None:
        while len(self.buffer) < size:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("timed out")
            self.conn.settimeout(left)
            chunk = self.conn.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


def probe(host: str, port: int, timeout: float) -> str:
    """CONTROL, OTHER_RAY or NOT_GRPC for what answers at ``host:port``
    within ``timeout`` seconds; OSError (TimeoutError included) when
    nothing does."""
    deadline = time.monotonic() + timeout
    with socket.create_connection((host, port), timeout=timeout) as conn:
        conn.sendall(_request(f"{host}:{port}"))
        reader = _Reader(conn, deadline)
        first = True
        while True:
            head = reader.take(9)
            if head is None or len(head) < 9:
                return NOT_GRPC if first else OTHER_RAY
            length = int.from_bytes(head[:3], "big")
            kind, flags = head[3], head[4]
            stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
            if first and (kind != _SETTINGS or length > 1 << 14):
                return NOT_GRPC
            first = False
            payload = reader.take(length) if length else b""
            if payload is None:
                return OTHER_RAY
            if kind == _SETTINGS and not flags & _ACK:
                conn.sendall(_frame(_SETTINGS, _ACK, 0))
            elif stream == _STREAM and kind == _DATA and length:
                return CONTROL  # the reply's message: the method exists
            elif stream == _STREAM and kind == _HEADERS and flags & _END_STREAM:
                return OTHER_RAY if _status(payload) == _UNIMPLEMENTED else CONTROL
            elif (stream == _STREAM and kind == _RST_STREAM) or kind == _GOAWAY:
                return OTHER_RAY


def _status(headers: bytes) -> bytes | None:
    """The grpc-status of a block of response headers, None when it is
    not written as a plain literal."""
    found = _STATUS.search(headers)
    if found is None:
        return None
    start = found.end()
    return headers[start : start + found.group(1)[0]]
