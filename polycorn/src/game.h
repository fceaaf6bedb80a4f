#pragma once
// The whole state of one four-player game, played one tile at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "state_tensor.h"
#include "tile_moves.h"
#include "types.h"

namespace polycorn {

using HistoryEntry = std::pair<int32_t, int32_t>;  // (player, tile)

// The channels of a game state: the squares of the player to move and of the
// next three players, then the tiles the player to move may lay next.
inline constexpr uint64_t kGameStateChannels = kPlayers + 1;

// Bytes of one game state: kGameStateChannels * dim * dim.
constexpr uint64_t game_state_bytes(Dim dim) { return kGameStateChannels * dim * dim; }

struct Game {
    Board board;
    Player current_player{0};
    TileMoves tile_moves;  // the cache of current_player
    std::vector<HistoryEntry> history;
    std::array<int32_t, kPlayers> last_piece_sizes{};
    std::array<bool, kPlayers> finished{};
    // The table of each player's latest turn start, where its next one
    // begins; shared by the copies of the game as one block, so that a copy
    // pays for one shared pointer rather than four.
    using TurnTables = std::array<std::shared_ptr<const MoveTable>, kPlayers>;
    std::shared_ptr<const TurnTables> turn_tables;

    static Game reset(Dim dim);

    // Lays one square of the current player. Returns an error text when the
    // tile continues no legal placement (the game is then unchanged).
    std::optional<std::string> apply(Tile tile, std::optional<uint64_t> piece = std::nullopt);
    Player advance_player();
    std::vector<Tile> get_legal_tiles() const;  // ascending
    bool is_terminal() const;
    std::array<float, kPlayers> get_payoff() const;
    StateTensor get_game_state(Layout layout) const;
    // The same state (0 or 1 per entry) written into out, which holds
    // game_state_bytes(board.dim) bytes in the given layout.
    void write_game_state(Layout layout, uint8_t* out) const;

private:
    explicit Game(Dim dim);
    std::optional<std::string> lay(Tile tile, std::optional<uint64_t> piece);  // apply without its checks
};

}  // namespace polycorn
