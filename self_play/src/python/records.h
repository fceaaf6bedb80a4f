#pragma once
// A finished game's record as Python objects.

#include "game_step.h"
#include "py_ref.h"

namespace self_play {

// [(player, tile), ...]
PyRef history_list(const GameRecord& record);
// [[(tile, fraction), ...], ...], one list per tile
PyRef policy_lists(const GameRecord& record);
// [four floats]
PyRef payoff_list(const GameRecord& record);

}  // namespace self_play
