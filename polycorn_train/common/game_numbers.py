"""Which games a run plays, by number: runs of consecutive numbers.

A fresh run plays 0, 1, 2, ...; a resumed one the numbers its data set
still lacks, which after a kill need not be consecutive. The workers hand
out positions 0, 1, 2, ... in this list from a shared counter; a chunk of
positions never crosses from one run to the next, so that each chunk is a
block of consecutive game numbers (one engine)."""

from __future__ import annotations

import bisect
from collections.abc import Iterable, Iterator
from dataclasses import dataclass


@dataclass(frozen=True)
class GameNumbers:
    # (first number, count) in increasing order, disjoint; count None: every
    # number from first on (a run until stopped, only as the last run).
    runs: tuple[tuple[int, int | None], ...]

    @classmethod
    def span(cls, first: int, games: int | None) -> GameNumbers:
        return cls(((first, games),) if games is None or games > 0 else ())

    @classmethod
    def of(cls, numbers: Iterable[int]) -> GameNumbers:
        """The runs of an iterable of distinct game numbers."""
        runs: list[list[int]] = []
        for n in sorted(set(numbers)):
            if runs and runs[-1][0] + runs[-1][1] == n:
                runs[-1][1] += 1
            else:
                runs.append([n, 1])
        return cls(tuple((first, count) for first, count in runs))

    @property
    def total(self) -> int | None:
        """How many numbers (None: without end)."""
        if self.runs and self.runs[-1][1] is None:
            return None
        return sum(count or 0 for _, count in self.runs)  # only the last run can be endless

    def _starts(self) -> list[int]:
        starts, position = [], 0
        for _, count in self.runs:
            starts.append(position)
            position += count or 0
        return starts

    def number(self, position: int) -> int:
        """The game number at ``position`` of the list."""
        starts = self._starts()
        k = bisect.bisect_right(starts, position) - 1
        first, count = self.runs[k]
        if k < 0 or (count is not None and position - starts[k] >= count):
            raise IndexError(f"no game at position {position}")
        return first + position - starts[k]

    def chunk(self, position: int, size: int) -> tuple[int, int] | None:
        """(first number, games) of at most ``size`` games from
        ``position`` on, within one run; None past the end."""
        starts = self._starts()
        k = bisect.bisect_right(starts, position) - 1
        if k < 0:
            return None
        first, count = self.runs[k]
        offset = position - starts[k]
        left = size if count is None else min(size, count - offset)
        if left <= 0:
            return None
        return first + offset, left

    def __iter__(self) -> Iterator[int]:
        for first, count in self.runs:
            if count is None:
                raise ValueError("an endless list of games")
            yield from range(first, first + count)


# Every game from 0 on: a run until stopped.
UNBOUNDED = GameNumbers(((0, None),))
