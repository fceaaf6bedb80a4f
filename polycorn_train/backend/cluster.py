"""The backend of a Ray cluster that the user started: the games are played
on its nodes, the records and outcomes come back here."""

from __future__ import annotations

import contextlib

from ..cluster import runs
from ..local.session import HostSettings


class ClusterBackend:
    def __init__(self, address: str):
        self.address = address  # HOST:PORT, or auto for this machine's cluster

    def selfplay(self, job, cpu_share=None):
        return runs.run_selfplay_cluster(self.address, **job.keywords(), cpu_share=cpu_share)

    def evaluate(self, job):
        return runs.run_eval_cluster(self.address, **job.keywords())

    def kept_match_workers(self, workers: int):
        return contextlib.nullcontext()  # the nodes' actors play every match

    def matches(self, config, networks, plan, on_games, threads=None, seed=None, workers=None, stop=None, **options):
        # Every node plays a share, with its own copy of the networks (and
        # draws its own games: a seed does not travel; each node plays its
        # share in its actor, whatever ``workers`` says).
        runs.play_matches_cluster(
            self.address,
            config,
            networks,
            plan,
            on_games,
            host=HostSettings(threads=threads),
            stop=stop or (lambda: False),
            **options,
        )
