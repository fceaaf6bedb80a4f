/*
 * Drives one game as a resumable state machine: each call of advance runs the current move's
 * search until it needs an answer, yields or is done. A finished search is turned into a policy
 * entry and a tile, the tile is applied to the game, and the tree is cut down to the played child
 * for the next search. The number of recorded policies doubles as the move counter, so exactly one
 * entry must be added per tile.
 */
#include "self_play_game.h"

#include "fatal.h"

namespace self_play {

namespace {

SearchSettings with_leaves(SearchSettings settings, uint32_t leaves) {
    settings.leaves = leaves;
    return settings;
}

}  // namespace

SelfPlayGame::SelfPlayGame(const Config& config, std::optional<Game>* shared_scratch, uint32_t leaves)
    : SelfPlayGame(config, PlayoutCap{}, shared_scratch, leaves) {}

SelfPlayGame::SelfPlayGame(const Config& config, PlayoutCap cap, std::optional<Game>* shared_scratch, uint32_t leaves)
    : game_(Game::reset(config.dim)),
      search_(with_leaves(search_settings(config, true), leaves), shared_scratch),
      full_search_share_(cap.full_search_share),
      sample_moves_(config.sample_moves) {
    if (cap.active()) {
        SearchSettings cheap = with_leaves(search_settings(config, false), leaves);
        cheap.simulations = cap.cheap_sims;
        // Both searches can share one scratch game because only the one in active_ runs at a time.
        cheap_search_.emplace(cheap, shared_scratch);
    }
}

bool SelfPlayGame::full_search_next(Rng& rng) const {
    if (!cheap_search_) return true;
    // The coming move has no policy entry yet, hence the + 1. With sample_moves_ = 10, moves 1 to
    // 9 are searched in full without a draw, and move 10 is the first to draw.
    const uint64_t move_number = policies_.size() + 1;
    if (move_number < sample_moves_) return true;
    return uniform_float(rng) < full_search_share_;
}

void SelfPlayGame::record_policy(bool full) {
    const std::span<const Node> children = tree_.children(tree_.root());
    PolicyEntry& entry = policies_.emplace_back();
    entry.reserve(children.size());
    if (!full) {
        for (const Node& child : children) entry.emplace_back(static_cast<int32_t>(child.tile), 0.0f);
        return;
    }
    // Dividing by the children's own sum makes the fractions add up to 1: visits of 30, 10 and 0
    // become 0.75, 0.25 and 0.
    uint32_t total = 0;
    for (const Node& child : children) total += child.visit_count;
    for (const Node& child : children) {
        entry.emplace_back(static_cast<int32_t>(child.tile),
                           static_cast<float>(child.visit_count) / static_cast<float>(total));
    }
}

GameStep SelfPlayGame::advance(Rng& rng) {
    if (!searching_) {
        if (game_.is_terminal()) return GameStep::Finished;
        // Decided once per move, since searching_ keeps later calls from drawing again. Without a
        // cheap search full_search_next returns true, so the empty optional is never dereferenced.
        active_ = full_search_next(rng) ? &search_ : &*cheap_search_;
        active_->begin(game_, tree_);
        searching_ = true;
    }
    switch (active_->advance(rng)) {
        case SearchStep::Evaluate: return GameStep::Evaluate;
        case SearchStep::Busy: return GameStep::Busy;
        case SearchStep::Waiting: return GameStep::Waiting;
        case SearchStep::Done: break;
    }
    searching_ = false;

    // Must come before choose_move, which takes the number of entries as the current move's
    // number, and before keep_subtree, which replaces the root whose visits are read here.
    record_policy(active_ == &search_);
    visit_distribution(tree_, visit_dist_);

    const polycorn::Tile tile = choose_move(visit_dist_, policies_.size(), sample_moves_, rng);
    game_.apply(tile);  // the children are legal tiles
    keep_history_aside(game_, history_);
    const std::optional<uint32_t> child = tree_.child(tree_.root(), tile);
    if (!child) stop("Child should have corresponding action");
    // The played child becomes the root; the rest of the old tree is dropped.
    tree_.keep_subtree(*child);
    return GameStep::TilePlayed;
}

// Both lists are moved out, so a game yields its record once.
GameRecord SelfPlayGame::take_record() {
    GameRecord record;
    record.payoff = game_.get_payoff();
    record.history = std::move(history_);
    record.policies = std::move(policies_);
    return record;
}

}  // namespace self_play
