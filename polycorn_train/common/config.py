"""The settings handed to the module with every game, and the values each
of them may take; the two settings of the playout cap, which only the
engine's self-play reads, travel with them."""

from __future__ import annotations

import math
import numbers
import struct
from collections.abc import Callable
from dataclasses import asdict, dataclass
from types import ModuleType

_module: ModuleType | None
try:
    import polycorn_self_play as _module
except ImportError:  # the host package alone, e.g. to read a data set
    _module = None

# The board sides the module accepts: smaller boards cannot hold the pieces,
# and dim * dim must fit in a signed 32-bit integer. Taken from the module
# when it says so itself.
MIN_DIM = getattr(_module, "MIN_DIM", 4)
MAX_DIM = getattr(_module, "MAX_DIM", 46340)
# play_test_game always plays on a board of this side.
MATCH_DIM = getattr(_module, "MATCH_DIM", 20)
# Channels of the network input: the four players' squares, seen from the
# player to move, and the tiles it may lay next.
IN_CHANNELS = getattr(_module, "CHANNELS", 5)
# Value logits of the network output: one per player, from the player to move on.
VALUE_OUTPUTS = getattr(_module, "VALUE_OUTPUTS", 4)
# The module reads the whole-number settings as unsigned 64-bit integers.
_UNSIGNED_MAX = 2**64 - 1


def check_rep(rep: int) -> None:
    if rep not in (1, 2):
        raise ValueError(f"representation type must be 1 or 2, not {rep!r}")


def input_shape(rep: int, dim: int) -> tuple:
    """Shape of one position's encoding: planes first for rep 1, cells first
    for rep 2."""
    check_rep(rep)
    return (IN_CHANNELS, dim, dim) if rep == 1 else (dim, dim, IN_CHANNELS)


# A check of one setting: raises ValueError saying what the value must be.
FieldCheck = Callable[[object], None]


def _whole(low: int, high: int) -> FieldCheck:
    bounds = f"from {low} to {high}" if high < _UNSIGNED_MAX else f"at least {low} (and below 2^64)"

    def check(value: object) -> None:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise ValueError("must be a whole number")
        if not low <= int(value) <= high:
            raise ValueError(f"must be {bounds}")

    return check


def _one_of(*choices: int) -> FieldCheck:
    def check(value: object) -> None:
        if isinstance(value, bool) or value not in choices:
            raise ValueError(f"must be {' or '.join(map(str, choices))}")

    return check


def _real(what: str, low: float, high: float = math.inf, low_included: bool = True) -> FieldCheck:
    """A number within the bounds and finite as the 32-bit float the module
    keeps; ``what`` says so in words."""

    def check(value: object) -> None:
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise ValueError(f"must be {what}")
        try:
            # The value the module sees: 1e-50 is 0 there, 1e39 infinite.
            narrowed = struct.unpack("<f", struct.pack("<f", value))[0]
        except OverflowError:  # beyond the largest 32-bit float
            narrowed = math.inf
        above_low = narrowed >= low if low_included else narrowed > low
        if not (math.isfinite(narrowed) and above_low and narrowed <= high):
            raise ValueError(f"must be {what}")

    return check


# What each of the eight settings may be. Zero or a negative c_base makes
# the exploration scores NaN; a negative c_init turns exploration into
# avoidance; the noise needs a concentration above 0; the exploration
# fraction mixes noise into the priors, so it is a share.
FIELD_CHECKS: dict[str, FieldCheck] = {
    "dim": _whole(MIN_DIM, MAX_DIM),
    "rep": _one_of(1, 2),
    "sims_per_move": _whole(1, _UNSIGNED_MAX),
    "sample_moves": _whole(0, _UNSIGNED_MAX),
    "c_base": _real("a finite number above 0", 0.0, low_included=False),
    "c_init": _real("a finite number of at least 0", 0.0),
    "dirichlet_alpha": _real("a finite number above 0", 0.0, low_included=False),
    "exploration_fraction": _real("a number from 0 to 1", 0.0, 1.0),
}


def _optional(check: FieldCheck) -> FieldCheck:
    def check_unless_none(value: object) -> None:
        if value is not None:
            check(value)

    return check_unless_none


# The playout cap: past the sampled opening, a self-play move gets the full
# search and a policy target with this probability; the others a cheap
# search of ``cheap_sims`` simulations (None: a quarter of sims_per_move).
FIELD_CHECKS["full_search_share"] = _real("a number above 0 and at most 1", 0.0, 1.0, low_included=False)
FIELD_CHECKS["cheap_sims"] = _optional(_whole(1, _UNSIGNED_MAX))

# Settings that data sets and runs made before they existed lack, with the
# value those were played with.
ADDED_SETTINGS = {"full_search_share": 1.0, "cheap_sims": None}


def check_field(name: str, value: object) -> None:
    """Raises ValueError saying what the setting ``name`` must be, if it may
    not take ``value``."""
    FIELD_CHECKS[name](value)


@dataclass(frozen=True)
class GameConfig:
    """Any object with the first eight attributes serves as the module's
    config; the module's three functions read nothing else."""

    dim: int = 20
    rep: int = 1
    sims_per_move: int = 100
    sample_moves: int = 30
    c_base: float = 19652.0
    c_init: float = 1.25
    dirichlet_alpha: float = 0.3
    exploration_fraction: float = 0.25
    full_search_share: float = 1.0
    cheap_sims: int | None = None

    def __post_init__(self):
        for name, value in asdict(self).items():
            try:
                check_field(name, value)
            except ValueError as exc:
                raise ValueError(f"{name} {exc}, not {value!r}") from None
        if self.cheap_sims is not None and self.cheap_sims > self.sims_per_move:
            raise ValueError(
                f"cheap_sims must be at most sims_per_move ({self.sims_per_move}), not {self.cheap_sims!r}"
            )

    def playout_cap(self) -> dict:
        """The engine's keyword arguments of the cap, for self-play games."""
        return {"full_search_share": self.full_search_share, "cheap_sims": self.cheap_sims}

    def as_dict(self) -> dict:
        return asdict(self)
