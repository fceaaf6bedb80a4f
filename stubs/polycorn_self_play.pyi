# Types of the extension module built from self_play/src/python/, for the
# type checker only: the module itself is C++ and ships no annotations.
from collections.abc import Sequence
from typing import Any, Protocol, final

from typing_extensions import Buffer, TypeAlias

__all__ = ["play_test_against_random", "play_test_game", "play_training_game"]

CHANNELS: int
VALUE_OUTPUTS: int
MIN_DIM: int
MAX_DIM: int
MATCH_DIM: int

class _Config(Protocol):
    """What the module reads of a configuration."""

    @property
    def dim(self) -> int: ...
    @property
    def rep(self) -> int: ...
    @property
    def sims_per_move(self) -> int: ...
    @property
    def sample_moves(self) -> int: ...
    @property
    def c_base(self) -> float: ...
    @property
    def c_init(self) -> float: ...
    @property
    def dirichlet_alpha(self) -> float: ...
    @property
    def exploration_fraction(self) -> float: ...

class _Queue(Protocol):
    def put(self, obj: Any, /) -> object: ...

class _Pipe(Protocol):
    def recv(self) -> Any: ...

# [(player, tile), ...], one per tile laid.
History: TypeAlias = list[tuple[int, int]]
# Per tile laid, [(tile, visit fraction), ...] of the search at that position.
Policies: TypeAlias = list[list[tuple[int, float]]]
# Four payoffs, seat 0 first.
Payoff: TypeAlias = list[float]
# (history, policies, payoff) of a self-play game; (history, payoff) of the others.
Record: TypeAlias = tuple[History, Policies, Payoff] | tuple[History, Payoff]
# A seat of a match: a network number (0 to 255) or "random", "greedy", "lookahead".
Seat: TypeAlias = int | str

def play_training_game(id: int, config: _Config, result_queue: _Queue, inference_queue: _Queue, pipe: _Pipe) -> int: ...
def play_test_against_random(
    id: int, config: _Config, result_queue: _Queue, inference_queue: _Queue, pipe: _Pipe
) -> int: ...
def play_test_game(
    id: int, config: _Config, result_queue: object, model_queue: _Queue, baseline_queue: _Queue, pipe: _Pipe
) -> float: ...
def input_shape(dim: int, rep: int) -> tuple[int, int, int]: ...

@final
class SelfPlayEngine:
    def __new__(
        cls,
        config: _Config,
        games: int,
        parallel: int,
        kind: str = "selfplay",
        seatings: Sequence[Sequence[Seat]] | None = None,
        search: bool | None = None,
        seed: int | None = None,
        first_game: int = 0,
        leaves_per_game: int = 1,
        full_search_share: float | None = None,
        cheap_sims: int | None = None,
    ) -> SelfPlayEngine: ...
    def next_batch(self) -> tuple[Buffer, Buffer]: ...
    def submit(self, policy: Buffer, values: Buffer) -> None: ...
    def take_finished(self) -> list[tuple[int, Record]]: ...
    @property
    def games(self) -> int: ...
    @property
    def started(self) -> int: ...
    @property
    def finished(self) -> int: ...
    @property
    def in_flight(self) -> int: ...
    @property
    def evaluations(self) -> int: ...
    @property
    def done(self) -> bool: ...
    @property
    def dim(self) -> int: ...
    @property
    def rep(self) -> int: ...
    @property
    def networks(self) -> int: ...
