#pragma once
// One self-play game: a search before every tile, the root's visit
// distribution recorded as the training policy, the tile sampled by visits in
// the opening and the most visited one later, and the played child's subtree
// kept as the next root.

#include <cstdint>
#include <vector>

#include "config.h"
#include "game_step.h"
#include "move_choice.h"
#include "node.h"
#include "random.h"
#include "tree_search.h"

namespace self_play {

class SelfPlayGame {
public:
    // shared_scratch: see TreeSearch; leaves: SearchSettings::leaves.
    explicit SelfPlayGame(const Config& config, std::optional<Game>* shared_scratch = nullptr, uint32_t leaves = 1);
    // The search keeps pointers into the game and the tree.
    SelfPlayGame(const SelfPlayGame&) = delete;
    SelfPlayGame& operator=(const SelfPlayGame&) = delete;

    GameStep advance(Rng& rng);
    const Game& position() const { return search_.position(); }
    std::span<const polycorn::Tile> pending_legal() const { return search_.pending_legal(); }
    void complete(Logits answer, Rng& rng) { search_.complete(answer, rng); }
    // The search, for a caller that takes several of its leaves at once.
    TreeSearch& search() { return search_; }

    // The position; its history is kept apart (history()).
    const Game& game() const { return game_; }
    const std::vector<polycorn::HistoryEntry>& history() const { return history_; }
    // The history, the policies and the payoff, taken over (once the game is finished).
    GameRecord take_record();

private:
    Game game_;
    Tree tree_;
    TreeSearch search_;
    bool searching_ = false;
    uint64_t sample_moves_;
    std::vector<polycorn::HistoryEntry> history_;
    std::vector<PolicyEntry> policies_;
    VisitDist visit_dist_;
};

}  // namespace self_play
