"""The picture of a training loop's progress, ``progress.png``: per
generation the training losses, the gate score with its 95 % interval, and
the run's strength curve: the best network's payoff against three greedy and
three random players, seats rotated, with 95 % interval bands. Optionally the same
figures as TensorBoard scalars, when that package is installed."""

from __future__ import annotations

import math
import os
from pathlib import Path

EQUAL_SHARE = 0.25  # what an equal player scores among four


def plotting_available() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _series(history, *keys):
    xs, ys, errs = [], [], []
    for record in history:
        entry = record
        for key in keys:
            entry = entry.get(key) if isinstance(entry, dict) else None
        if isinstance(entry, dict) and entry.get("mean") is not None:
            xs.append(record["generation"])
            ys.append(entry["mean"])
            half = entry.get("half_width")
            errs.append(half if half is not None and math.isfinite(half) else 0.0)
    return xs, ys, errs


def draw_progress(history: list, path: Path) -> None:
    """Draws the three panels from the metrics records and writes the PNG
    whole (temporary file, rename)."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt
    from matplotlib.ticker import MaxNLocator

    fig, (losses, gate, random) = plt.subplots(3, 1, figsize=(7, 9), sharex=True)
    for name, style in (("policy", "-"), ("value", "--")):
        for split, colour in (("train", "tab:blue"), ("validation", "tab:orange")):
            points = [
                (r["generation"], r["losses"][split][name])
                for r in history
                if r.get("losses") and r["losses"].get(split)
            ]
            if points:
                losses.plot(*zip(*points), style, color=colour, marker=".", label=f"{name} ({split})")
    losses.set_ylabel("loss")
    losses.set_title("training losses (end of each generation's training)")
    if losses.lines:
        losses.legend(fontsize="small")

    xs, ys, errs = _series(history, "gate")
    if xs:
        gate.errorbar(xs, ys, yerr=errs, marker="o", capsize=3, label="mean, 95 % interval")
    gate.set_title("gate: candidate's mean payoff against the best network")
    for opponent, colour in (("greedy", "tab:red"), ("random", "tab:blue")):
        xs, ys, errs = _series(history, opponent)
        if xs:
            low = [y - e for y, e in zip(ys, errs)]
            high = [y + e for y, e in zip(ys, errs)]
            random.fill_between(xs, low, high, color=colour, alpha=0.2, linewidth=0)
            random.plot(xs, ys, marker="o", color=colour, label=f"against three {opponent} players")
    random.set_title("strength: best network with its search, in every seat in turn (95 % bands)")
    for ax in (gate, random):
        ax.axhline(EQUAL_SHARE, color="grey", linestyle=":", label="equal share 0.25")
        ax.set_ylabel("mean payoff")
        ax.legend(fontsize="small")
    promoted = [(r["generation"], r["gate"]["mean"]) for r in history if r.get("promoted") and r.get("gate")]
    if promoted:
        gate.plot(*zip(*promoted), "o", color="tab:green", markersize=8, zorder=3, label="promoted")
        gate.legend(fontsize="small")
    random.set_xlabel("generation")
    random.xaxis.set_major_locator(MaxNLocator(integer=True))
    fig.tight_layout()
    tmp = path.with_name(f".{path.name}.tmp{os.getpid()}")
    try:
        fig.savefig(tmp, format="png", dpi=90)
        os.replace(tmp, path)
    finally:
        plt.close(fig)
        if tmp.exists():
            tmp.unlink()


class TensorBoardLog:
    """Scalars per generation under ``run/tensorboard`` when the
    tensorboard package is installed; does nothing otherwise."""

    def __init__(self, run: Path):
        try:
            from torch.utils.tensorboard import SummaryWriter
        except Exception:  # the package is missing, or does not fit this torch
            self._writer = None
        else:
            self._writer = SummaryWriter(log_dir=str(run / "tensorboard"))

    def add(self, record: dict) -> None:
        if self._writer is None:
            return
        g = record["generation"]
        for split, losses in (record.get("losses") or {}).items():
            for name, value in (losses or {}).items():
                self._writer.add_scalar(f"loss/{name}_{split}", value, g)
        for key in ("gate", "greedy", "random"):
            entry = record.get(key)
            if entry and entry.get("mean") is not None:
                self._writer.add_scalar(f"{key}/mean_payoff", entry["mean"], g)
        self._writer.flush()

    def close(self) -> None:
        if self._writer is not None:
            self._writer.close()
