#include "encoding.h"

#include <cstring>

namespace self_play {

void write_position(const polycorn::Game& game, polycorn::Layout layout, uint8_t* out) {
    const polycorn::Board& board = game.board;
    const uint64_t cells = board.cells();
    const uint8_t* grid = board.grid.data();
    // Channel k holds the squares of player (p + k) mod 4, whose owner bits
    // read that player's number plus one.
    uint8_t owner_bits[4];
    for (uint64_t k = 0; k < 4; ++k) owner_bits[k] = static_cast<uint8_t>((game.current_player + k) % 4 + 1);
    uint64_t channel_step;
    uint64_t tile_step;
    if (layout == polycorn::Layout::PlanesFirst) {
        // Plane by plane, each a compare over the whole grid (vectorised).
        for (uint64_t k = 0; k < 4; ++k) {
            uint8_t* plane = out + k * cells;
            const uint8_t want = owner_bits[k];
            for (uint64_t t = 0; t < cells; ++t) plane[t] = (grid[t] & polycorn::kOwnerBits) == want;
        }
        std::memset(out + 4 * cells, 0, cells);
        channel_step = cells;
        tile_step = 1;
    } else {
        for (uint64_t t = 0; t < cells; ++t) {
            const uint8_t bits = grid[t] & polycorn::kOwnerBits;
            uint8_t* cell = out + t * kChannels;
            for (uint64_t k = 0; k < 4; ++k) cell[k] = bits == owner_bits[k];
            cell[4] = 0;
        }
        channel_step = 1;
        tile_step = kChannels;
    }
    game.tile_moves.for_each_key([&](polycorn::Tile tile) { out[4 * channel_step + tile * tile_step] = 1; });
}

}  // namespace self_play
