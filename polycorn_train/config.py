"""The settings handed to the module with every game."""

from __future__ import annotations

from dataclasses import asdict, dataclass

# The candidate-against-baseline match always plays on a board of this side.
MATCH_DIM = 20
# Channels of the network input: the four players' squares, seen from the
# player to move, and the tiles it may lay next.
IN_CHANNELS = 5
# Value logits of the network output: one per player, from the player to move on.
VALUE_OUTPUTS = 4


def check_rep(rep: int) -> None:
    if rep not in (1, 2):
        raise ValueError(f"representation type must be 1 or 2, not {rep!r}")


def input_shape(rep: int, dim: int) -> tuple:
    """Shape of one position's encoding: planes first for rep 1, cells first
    for rep 2."""
    check_rep(rep)
    return (IN_CHANNELS, dim, dim) if rep == 1 else (dim, dim, IN_CHANNELS)


@dataclass(frozen=True)
class GameConfig:
    """Any object with these eight attributes serves as the module's config."""

    dim: int = 20
    rep: int = 1
    sims_per_move: int = 100
    sample_moves: int = 30
    c_base: float = 19652.0
    c_init: float = 1.25
    dirichlet_alpha: float = 0.3
    exploration_fraction: float = 0.25

    def __post_init__(self):
        if self.dim < 1:
            raise ValueError(f"dim must be at least 1, not {self.dim}")
        check_rep(self.rep)
        if self.sims_per_move < 1:
            raise ValueError(f"sims_per_move must be at least 1, not {self.sims_per_move}")
        if self.sample_moves < 0:
            raise ValueError(f"sample_moves must not be negative, not {self.sample_moves}")
        if self.dirichlet_alpha <= 0:
            raise ValueError(f"dirichlet_alpha must be above 0, not {self.dirichlet_alpha}")

    def as_dict(self) -> dict:
        return asdict(self)
