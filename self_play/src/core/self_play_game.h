#pragma once
// One self-play game: a search before every tile, the root's visit
// distribution recorded as the training policy, the tile sampled by visits in
// the opening and the most visited one later, and the played child's subtree
// kept as the next root.

#include <cstdint>
#include <optional>
#include <vector>

#include "config.h"
#include "game_step.h"
#include "move_choice.h"
#include "node.h"
#include "random.h"
#include "tree_search.h"

namespace self_play {

// Playout-cap randomisation: past the sampled opening, a move gets the full
// search (sims_per_move simulations with root noise) with probability
// full_search_share, and its visits become the policy target. Every other
// move gets a cheap search of cheap_sims simulations without noise, which
// only chooses the tile; its policy entry holds the legal tiles at fraction 0,
// a position with no policy target. A share of 1 searches every move in
// full and draws nothing, as a game without the cap.
struct PlayoutCap {
    float full_search_share = 1.0f;
    uint64_t cheap_sims = 0;

    bool active() const { return full_search_share < 1.0f; }
};

class SelfPlayGame {
public:
    // shared_scratch: see TreeSearch; leaves: SearchSettings::leaves.
    explicit SelfPlayGame(const Config& config, std::optional<Game>* shared_scratch = nullptr, uint32_t leaves = 1);
    SelfPlayGame(const Config& config, PlayoutCap cap, std::optional<Game>* shared_scratch = nullptr,
                 uint32_t leaves = 1);
    // The search keeps pointers into the game and the tree.
    SelfPlayGame(const SelfPlayGame&) = delete;
    SelfPlayGame& operator=(const SelfPlayGame&) = delete;

    GameStep advance(Rng& rng);
    const Game& position() const { return active_->position(); }
    std::span<const polycorn::Tile> pending_legal() const { return active_->pending_legal(); }
    void complete(Logits answer, Rng& rng) { active_->complete(answer, rng); }
    // The search of the move, for a caller that takes several of its leaves at once.
    TreeSearch& search() { return *active_; }

    // The position; its history is kept apart (history()).
    const Game& game() const { return game_; }
    const std::vector<polycorn::HistoryEntry>& history() const { return history_; }
    // The history, the policies and the payoff, taken over (once the game is finished).
    GameRecord take_record();

private:
    // Whether the next move gets the full search: always in the opening,
    // whose tiles are drawn from the visits, and without the cap.
    bool full_search_next(Rng& rng) const;
    void record_policy(bool full);

    Game game_;
    Tree tree_;
    TreeSearch search_;
    std::optional<TreeSearch> cheap_search_;  // only with the cap
    TreeSearch* active_ = &search_;
    float full_search_share_;
    bool searching_ = false;
    uint64_t sample_moves_;
    std::vector<polycorn::HistoryEntry> history_;
    std::vector<PolicyEntry> policies_;
    VisitDist visit_dist_;
};

}  // namespace self_play
