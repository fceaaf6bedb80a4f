#pragma once
// What a game's state machine reports after each step, and what a finished
// game leaves behind.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "game.h"

namespace self_play {

enum class GameStep {
    Evaluate,    // position() waits for the network's answer: call complete
    Busy,        // work that needed no answer; call advance again
    Waiting,     // the positions handed out so far wait for their answers
    TilePlayed,  // one tile was applied to the game
    Finished,    // the game is over
};

// (tile, visit fraction) for every child of a move's root, in the children's order.
using PolicyEntry = std::vector<std::pair<int32_t, float>>;

// Moves the tile just applied from the game's history into history: the
// searches copy the game once per simulation, and have no use for its past.
inline void keep_history_aside(polycorn::Game& game, std::vector<polycorn::HistoryEntry>& history) {
    history.insert(history.end(), game.history.begin(), game.history.end());
    game.history.clear();
}

struct GameRecord {
    std::vector<polycorn::HistoryEntry> history;  // (player, tile) per tile applied
    std::vector<PolicyEntry> policies;            // one per tile, self-play only
    std::array<float, polycorn::kPlayers> payoff{};

    friend bool operator==(const GameRecord&, const GameRecord&) = default;
};

}  // namespace self_play
