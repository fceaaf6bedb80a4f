#pragma once
// One match: every seat is played by a network or by a reference player
// (reference_players.h). A network's tile is either the legal tile with the
// highest prior of one evaluation, or, with a search, the most visited child
// of a search without noise, whose tree is kept from move to move while the
// same network is to move.

#include <array>
#include <cstdint>
#include <optional>

#include "game_step.h"
#include "move_choice.h"
#include "node.h"
#include "random.h"
#include "reference_players.h"
#include "search.h"
#include "tree_search.h"

namespace self_play {

// The board side of the candidate-against-baseline match of play_test_game.
inline constexpr polycorn::Dim kMatchDim = 20;

struct Seat {
    SeatPlayer player = SeatPlayer::Network;
    uint8_t network = 0;  // the network that plays it, for SeatPlayer::Network

    friend bool operator==(const Seat&, const Seat&) = default;
};

using Seats = std::array<Seat, polycorn::kPlayers>;

class MatchGame {
public:
    // search: the settings of the networks' searches, or none for the
    // greedy choice from one evaluation.
    // shared_scratch: see TreeSearch.
    MatchGame(polycorn::Dim dim, const Seats& seats, std::optional<SearchSettings> search,
              std::optional<Game>* shared_scratch = nullptr);
    MatchGame(const MatchGame&) = delete;
    MatchGame& operator=(const MatchGame&) = delete;

    GameStep advance(Rng& rng);
    // The position waiting for an answer, and the network that is to give it.
    const Game& position() const;
    std::span<const polycorn::Tile> pending_legal() const;
    uint8_t network() const { return network_; }
    // The search under way, for a caller that takes several of its leaves at once; none for a greedy choice.
    TreeSearch* active_search() { return searching_ ? &*search_ : nullptr; }
    // Takes the answer. False when it is the greedy choice's and no legal
    // tile received a prior above 0: the game cannot go on.
    bool complete(Logits answer, Rng& rng);

    // The position; its history is kept apart (history()).
    const Game& game() const { return game_; }
    const std::vector<polycorn::HistoryEntry>& history() const { return history_; }
    GameRecord take_record();

private:
    GameStep search_step(Rng& rng);
    // The next tile of a heuristic player's placement, chosen at its turn's start.
    polycorn::Tile planned_tile(SeatPlayer player, Rng& rng);
    void play(polycorn::Tile tile);

    Game game_;
    std::vector<polycorn::HistoryEntry> history_;
    Seats seats_;
    std::optional<TreeSearch> search_;
    Tree tree_;               // with a search: the tree of the current position
    int tree_network_ = -1;   // the network whose evaluations built it
    bool searching_ = false;  // a search is under way
    bool greedy_waiting_ = false;
    uint8_t network_ = 0;                // the network to move
    std::vector<polycorn::Tile> legal_;  // of the position of a greedy choice
    Tree greedy_;                        // the priors of a greedy choice, as the children of its root
    AnswerReader reader_;
    VisitDist visit_dist_;
    std::vector<polycorn::Tile> plan_;  // the squares of a heuristic player's placement
    uint64_t planned_ = 0;              // how many of them are laid
};

}  // namespace self_play
