"""Match workers kept from one match to the next: the processes start once
(each imports torch once), and every match hands its job (networks, their
graphs, how the games are played) and each worker's part of the plan to the
running workers, which load the networks, play and wait for the next.

A match is played as on workers started for it (see ``match_workers``):
the same parts, seeds, games and messages, and the same errors, one line
each. A worker reports ``("done", id)`` once its part is played. Whatever
ends a match early (a worker's failure or death, Ctrl-C, ``stop()``) stops
every worker; the next match starts them again. ``close`` stops them for
good; none outlives it.
"""

from __future__ import annotations

import pickle
from collections.abc import Callable, Sequence
from multiprocessing.connection import Connection, wait
from typing import TYPE_CHECKING

from ..common.channels import ChannelClosed, ResultChannel, ResultSender
from ..common.config import GameConfig
from ..net.inference import DEFAULT_PATH
from ..play.matches import MatchPlan, play_numbered
from .match_workers import (
    TICK,
    MatchPart,
    OnNumbered,
    hand_on,
    match_job,
    play_part,
    signals_held,
    split_plan,
    unplayed,
)
from .workers import detach_from_terminal, handover_pipe, start_child

if TYPE_CHECKING:
    from multiprocessing.process import BaseProcess

    from torch import nn


def kept_worker_main(worker_id: int, commands: Connection, results: ResultSender) -> None:
    """Process entry: plays one part after another, as the parent sends
    them, until the parent closes ``commands``."""
    from ..net.inference import keep_freed_memory

    detach_from_terminal(False)
    keep_freed_memory()
    import torch

    torch.set_num_threads(1)
    while True:
        try:
            data = commands.recv_bytes()
        except (EOFError, OSError):
            return  # no more matches
        job, part = pickle.loads(data)
        play_part(job, part, results)
        results.put(("done", worker_id))


class KeptMatchWorkers:
    """``workers`` match worker processes, started at the first match that
    needs them and kept until one ends early or ``close``."""

    def __init__(self, workers: int):
        if workers < 1:
            raise ValueError("at least one worker is needed")
        self.workers = workers
        self.processes: list[BaseProcess] = []
        self._commands: list[Connection] = []
        self._channels: list[ResultChannel] = []

    def __enter__(self) -> KeptMatchWorkers:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> None:
        """Starts the workers unless they run."""
        if self.processes:
            return
        from ..common.channels import spawn_context

        ctx = spawn_context()
        for worker_id in range(self.workers):
            child_end, parent_end = handover_pipe(ctx)
            channel = ResultChannel(ctx)
            process = ctx.Process(
                target=kept_worker_main,
                name=f"polycorn-match-{worker_id}",
                args=(worker_id, child_end, channel.sender),
                daemon=True,
            )
            # Kept before the start, so that close() closes them whatever happens.
            self._commands.append(parent_end)
            self._channels.append(channel)
            try:
                start_child(process)
            finally:
                child_end.close()
                channel.sender.close()
            self.processes.append(process)

    def close(self, grace: float = 5.0) -> None:
        """Stops every worker and reaps them all."""
        with signals_held():
            for conn in self._commands:
                conn.close()
            for process in self.processes:
                if process.is_alive():
                    process.terminate()
            for process in self.processes:
                process.join(grace)
                if process.is_alive():
                    process.kill()
                    process.join()
            for channel in self._channels:
                channel.close()
            self.processes, self._commands, self._channels = [], [], []

    def play(
        self,
        config: GameConfig,
        networks: Sequence[nn.Module],
        plan: MatchPlan,
        on_games: OnNumbered,
        opening_tiles: int = 0,
        search: bool = False,
        seed: int | None = None,
        names: Sequence[str] | None = None,
        path: str = DEFAULT_PATH,
        stop: Callable[[], bool] | None = None,
    ) -> None:
        """``match_workers.play_parallel`` on the kept workers (in this
        process for a plan of one part): the same games, the same errors."""
        parts = split_plan(plan, self.workers)
        if len(parts) <= 1:
            play_numbered(config, networks, plan, on_games, opening_tiles, search, seed, names, stop=stop)
            return
        job = match_job(config, networks, plan, opening_tiles, search, seed, names, path)
        ended = False
        try:
            self.start()
            for part in parts:
                try:
                    self._commands[part.worker_id].send_bytes(pickle.dumps((job, part)))
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a worker that died: its exit says so
            ended = self._follow(parts, on_games, stop)
        finally:
            if not ended:
                self.close()

    def _follow(self, parts: Sequence[MatchPart], on_games: OnNumbered, stop: Callable[[], bool] | None) -> bool:
        """Hands on the games until every part is played (True) or ``stop()``
        says so (False); raises for the first worker that could not."""
        left = {part.worker_id: len(part.seats) for part in parts}
        playing = set(left)
        while playing:
            if stop is not None and stop():
                return False
            readers = {self._channels[w].reader: w for w in playing if not self._channels[w].closed}
            sentinels = {self.processes[w].sentinel: w for w in playing}
            ready = wait([*readers, *sentinels], TICK)
            for handle in ready:
                if handle in readers:
                    self._read(readers[handle], left, playing, on_games, to_end=False)
            for handle in ready:
                if handle in sentinels and sentinels[handle] in playing:
                    w = sentinels[handle]
                    self.processes[w].join()
                    self._read(w, left, playing, on_games, to_end=True)  # what it wrote whole before its exit
                    if w in playing:
                        raise unplayed(w, self.processes[w].exitcode, left)
        return True

    def _read(self, w: int, left: dict, playing: set, on_games: OnNumbered, to_end: bool) -> None:
        channel = self._channels[w]
        while w in playing and (channel.poll() or (to_end and not channel.closed)):
            try:
                message = channel.get()
            except ChannelClosed:
                return
            kind, content = message[0], message[-1]
            if kind == "done":
                playing.discard(w)
            else:
                hand_on(kind, w, content, left, on_games)
