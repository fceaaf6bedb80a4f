"""The folder of one cluster actor's checkpoints, in the temporary folder of
its machine, and the removal of those whose actor is gone.

Each folder holds a lock file that its actor keeps locked while it lives;
the lock goes with the process however it ends (a kill included), so a
folder whose lock can be taken belongs to no live actor and is removed.
"""

from __future__ import annotations

import fcntl
import glob
import os
import shutil
import tempfile

PREFIX = "polycorn-node-"
STARTING = ".polycorn-starting-"
LOCK = ".alive"


def _take_lock(path: str, create: bool = True):
    """The lock of the folder ``path`` as an open descriptor, or None when
    a live actor holds it (or the folder is going away). Without ``create``,
    a folder with no lock file is not taken: it was not made by an actor
    that locks its folder (an older version's, still in use perhaps)."""
    flags = os.O_RDWR | (os.O_CREAT if create else 0)
    try:
        fd = os.open(os.path.join(path, LOCK), flags, 0o600)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def remove_abandoned(parent: str | None = None) -> list:
    """Removes every actor folder in ``parent`` (the temporary folder) that
    no live actor holds; returns their paths."""
    removed = []
    for path in glob.glob(os.path.join(parent or tempfile.gettempdir(), PREFIX + "*")):
        if os.path.islink(path) or not os.path.isdir(path):
            continue
        fd = _take_lock(path, create=False)
        if fd is None:
            continue
        try:
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
        finally:
            os.close(fd)
    return removed


class NodeDir:
    """A new actor folder, locked until ``remove``; abandoned folders of
    earlier actors on this machine are removed first."""

    def __init__(self, parent: str | None = None):
        remove_abandoned(parent)
        # Locked under another name first, so that no sweep takes it for
        # an abandoned folder before its lock is held.
        starting = tempfile.mkdtemp(prefix=STARTING, dir=parent)
        self._fd = _take_lock(starting)
        self.path = os.path.join(os.path.dirname(starting), PREFIX + os.path.basename(starting)[len(STARTING) :])
        os.rename(starting, self.path)

    def remove(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        remove_abandoned(os.path.dirname(self.path))
