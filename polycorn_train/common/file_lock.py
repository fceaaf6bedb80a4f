"""An advisory lock on a file for as long as one process works in a
directory: a second process is refused at once, told which process holds
it. The system releases the lock when the holder ends, however it ends."""

from __future__ import annotations

import errno
import fcntl
import os
from pathlib import Path
from typing import TextIO


class LockHeld(Exception):
    """The lock is held by another process: ``holder`` is its process id,
    or None when the lock file does not say."""

    def __init__(self, path: Path, holder: int | None):
        super().__init__(f"{path} is held by process {holder}")
        self.path = path
        self.holder = holder

    def by_whom(self) -> str:
        """`` (process N)`` or nothing, to end a message with."""
        return f" (process {self.holder})" if self.holder is not None else ""


class FileLock:
    """With ``remove``, the file is removed when the lock is released, so
    that nothing is left beside the files it guards; a process that took
    the lock on a file removed meanwhile sees that its file is no longer the
    one at the path and tries again."""

    def __init__(self, path: str | os.PathLike[str], remove: bool = False):
        self.path = Path(path)
        self.remove = remove
        self._file: TextIO | None = None

    def acquire(self) -> None:
        """Takes the lock and writes this process's id into the file;
        LockHeld if another process has it."""
        while True:
            f = open(self.path, "a+")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as exc:
                f.seek(0)
                holder = f.read().strip()
                f.close()
                if exc.errno in (errno.EAGAIN, errno.EACCES):
                    raise LockHeld(self.path, int(holder) if holder.isdigit() else None) from None
                raise
            if self._still_at_path(f):
                break
            f.close()  # removed by the holder that just let go of it
        f.seek(0)
        f.truncate()
        f.write(f"{os.getpid()}\n")
        f.flush()
        self._file = f

    def _still_at_path(self, f: TextIO) -> bool:
        try:
            return os.stat(self.path).st_ino == os.fstat(f.fileno()).st_ino
        except FileNotFoundError:
            return False

    @property
    def held(self) -> bool:
        return self._file is not None

    def release(self) -> None:
        if self._file is not None:
            if self.remove:
                self.path.unlink(missing_ok=True)  # still held: nobody else can have taken it
            self._file.close()  # closing releases the lock
            self._file = None
