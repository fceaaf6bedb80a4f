"""The backend of one machine: worker processes and inference servers here.

The functions are looked up in their modules at each call, so that a test
can stand in for one of them; a job reaches them as keywords, the way the
tests and the scripts call them too."""

from __future__ import annotations

from ..local import evaluation, selfplay
from ..play import matches


class LocalBackend:
    def selfplay(self, job):
        return selfplay.run_selfplay(**job.keywords())

    def evaluate(self, job):
        return evaluation.run_eval(**job.keywords())

    def matches(self, config, networks, plan, on_games, threads=None, **options):
        # The games are played in this process, on the threads it has set.
        matches.play(config, networks, plan, on_games, **options)
