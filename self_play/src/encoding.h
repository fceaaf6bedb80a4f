#pragma once
// The network input of a position written straight into a batch row, in the
// encoding of Game::get_game_state: channels 0..3 the squares of the player
// to move and of the next three players, channel 4 the tiles it may lay next.

#include <cstdint>

#include "game.h"
#include "state_tensor.h"

namespace self_play {

inline constexpr uint64_t kChannels = 5;
inline constexpr uint64_t kValueOutputs = 4;

// Bytes of one position: kChannels * dim * dim.
inline constexpr uint64_t position_bytes(polycorn::Dim dim) { return kChannels * dim * dim; }

// Writes the position (0 or 1 per entry) into out, which holds
// position_bytes(dim) bytes in the given layout.
void write_position(const polycorn::Game& game, polycorn::Layout layout, uint8_t* out);

}  // namespace self_play
