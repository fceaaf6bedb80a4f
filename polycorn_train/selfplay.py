"""A self-play run: games played by the worker pool, their records written
as training shards as they arrive."""

from __future__ import annotations

from dataclasses import dataclass

from tqdm import tqdm

from .config import GameConfig
from .data import ShardWriter
from .interrupts import InterruptGuard
from .session import HostSettings, RunOutcome, Session
from .workers import SELFPLAY


@dataclass
class SelfPlayOutcome:
    run: RunOutcome
    positions: int = 0
    shards: int = 0
    out: str = ""

    def summary(self) -> str:
        run, server = self.run, self.run.server
        batch = f", mean batch {server.mean_batch:.1f}" if server and server.batches else ""
        state = "interrupted after" if run.interrupted else "finished"
        return (
            f"selfplay {state} {run.games} games ({run.abandoned} abandoned): "
            f"{self.positions} positions in {self.shards} shard{'' if self.shards == 1 else 's'} in {self.out}; "
            f"{run.evaluations} evaluations in {run.seconds:.1f} s "
            f"({run.evaluations_per_second:.0f}/s{batch})"
        )


def run_selfplay(
    config: GameConfig,
    games: int,
    out,
    model: str | None = None,
    host: HostSettings = HostSettings(),
    games_per_shard: int = 64,
    progress: bool = True,
    on_record=None,
) -> SelfPlayOutcome:
    """Plays ``games`` self-play games and writes their records under
    ``out``. ``on_record(history, policies, payoff)`` sees every record as
    it is written. On Ctrl-C or SIGTERM the processes are stopped, the games
    received so far are written, and the outcome says ``interrupted``."""
    settings = {**config.as_dict(), "model": model or "default", "workers": host.workers}
    writer = ShardWriter(out, settings, games_per_shard)
    with InterruptGuard() as guard:
        session = Session(SELFPLAY, config, games, (model,), host)
        outcome = SelfPlayOutcome(run=session.outcome, out=str(out))
        bar = tqdm(total=games, unit="game", disable=not progress, dynamic_ncols=True, smoothing=0.1)

        def on_message(message):
            if message[0] != "game":
                return
            result = message[5]
            if result is not None:
                history, policies, payoff = result
                with guard.critical():  # a shard and the manifest are written whole
                    writer.add(history, policies, payoff)
                if on_record:
                    on_record(history, policies, payoff)
            bar.update(1)
            on_tick()

        def on_tick():
            bar.set_postfix(
                positions=writer.positions,
                evals_per_s=f"{session.evaluations_per_second():.0f}",
                refresh=False,
            )
            bar.refresh()

        def finish():
            if session.started:
                writer.note_abandoned(outcome.run.abandoned)
                writer.close(complete=outcome.run.ok)

        session.play(guard, bar, on_message, on_tick, finish)
        outcome.positions = writer.manifest["positions"]
        outcome.shards = len(writer.manifest["shards"])
    return outcome
