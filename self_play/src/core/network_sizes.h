#pragma once
// The sizes of the network's input and output as the module hands them out:
// a position is polycorn's game state (Game::write_game_state), its answer
// dim * dim policy logits and kValueOutputs value logits.

#include <cstdint>

#include "game.h"

namespace self_play {

inline constexpr uint64_t kChannels = polycorn::kGameStateChannels;
inline constexpr uint64_t kValueOutputs = 4;

}  // namespace self_play
