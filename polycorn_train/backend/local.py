"""The backend of one machine: worker processes and inference servers here.

The functions are looked up in their modules at each call, so that a test
can stand in for one of them; a job reaches them as keywords, the way the
tests and the scripts call them too."""

from __future__ import annotations

import contextlib

from ..local import evaluation, match_pool, match_workers, selfplay
from ..local.workers import available_cores


class LocalBackend:
    def __init__(self):
        self._kept: match_pool.KeptMatchWorkers | None = None

    @contextlib.contextmanager
    def kept_match_workers(self, workers: int):
        # Inside, every match of ``workers`` processes is played on the same
        # processes, started at the first; none outlives the block.
        kept = match_pool.KeptMatchWorkers(workers)
        self._kept = kept
        try:
            yield
        finally:
            self._kept = None
            kept.close()

    def selfplay(self, job, cpu_share=None):
        # The processes take the workers asked for: there is no share to take.
        return selfplay.run_selfplay(**job.keywords())

    def evaluate(self, job):
        return evaluation.run_eval(**job.keywords())

    def matches(self, config, networks, plan, on_games, threads=None, workers=None, cpu_share=None, **options):
        # The games are played on one worker process per core this process
        # may run on (``workers`` if given), each network on one torch
        # thread there: on the kept workers inside ``kept_match_workers``,
        # whatever the match's size (they are started once, and then even a
        # small match is played faster there than here); else on workers
        # started for the match. With one worker, or for a match too small
        # to pay for starting its workers, in this process on the threads
        # it has set.
        def numbered(games):
            on_games([(seat, payoff, history) for _, seat, payoff, history in games])

        count = available_cores() if workers is None else workers
        if self._kept is not None and self._kept.workers == count:
            self._kept.play(config, networks, plan, numbered, **options)
            return
        if match_workers.evaluations_of(config, plan, options.get("search", False)) < (
            match_workers.LEAST_PARALLEL_EVALUATIONS
        ):
            count = 1
        match_workers.play_parallel(config, networks, plan, numbered, count, **options)
